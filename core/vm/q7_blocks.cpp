// Block class registry. STAND-IN: the handler table and the accessors work; registration,
// instance building and function linking are being filled in and build nothing yet.
#include "core/vm/q7_blocks.h"

#include <atomic>
#include <mutex>

#include "core/vm/q7_database.h"

namespace {
std::atomic<Q7FbHandler> g_handlers[Q7FB_HANDLER_CAPACITY + 1];
std::atomic<uint32_t> g_handler_count{0};
std::mutex g_handler_lock;
const Q7FbSource* g_sources[Q7FB_SRC_COUNT];
}  // namespace

uint32_t Q7Fb_HandlerNumber(Q7FbHandler h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(g_handler_lock);
  uint32_t n = g_handler_count.load();
  for (uint32_t i = 1; i <= n; ++i)
    if (g_handlers[i].load() == h) return i;
  if (n >= Q7FB_HANDLER_CAPACITY) return 0;
  g_handlers[n + 1].store(h);
  g_handler_count.store(n + 1);
  return n + 1;
}

Q7FbHandler Q7Fb_HandlerByNumber(uint32_t n) {
  if (n == 0 || n > g_handler_count.load()) return nullptr;
  return g_handlers[n].load();
}

Q7FbClass* Q7Fb_GetClass(Q7Database* db, uint32_t n) { return nullptr; }
Q7FbInstance* Q7Fb_GetInstance(Q7Database* db, uint32_t n) { return nullptr; }
Q7CFunc* Q7Fb_GetCFunc(Q7Database* db, uint32_t n) { return nullptr; }
uint32_t Q7Fb_InstanceCount(Q7Database* db) { return 0; }
int Q7Fb_CallInstance(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                      const uint16_t* instr, uint32_t* answer) {
  if (answer) *answer = 0;
  return 0;
}
int Q7Fb_CallCFunc(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                   const uint16_t* instr, uint32_t* answer) {
  if (answer) *answer = 0;
  return 0;
}
void Q7Fb_SetSource(int id, const Q7FbSource* source) {
  if (id >= 0 && id < Q7FB_SRC_COUNT) g_sources[id] = source;
}
const Q7FbSource* Q7Fb_GetSource(int id) {
  return id >= 0 && id < Q7FB_SRC_COUNT ? g_sources[id] : nullptr;
}
const Q7FbBuiltinInfo* Q7Fb_BuiltinInfo(int i) { return nullptr; }
int Q7Fb_EnumClasses(int action, Q7FbEnumTarget* target, int builtin) { return 1; }
int Q7Fb_ClassAction(const char* name, Q7FbHandler handler, int action,
                     Q7FbEnumTarget* target) { return 0; }
void Q7Fb_LayoutSizes(const Q7CodeImage* image, uint64_t* class_count, uint64_t* class_data,
                      uint64_t* instance_data) {
  *class_count = *class_data = *instance_data = 0;
}
int Q7Fb_RegisterClasses(const Q7CodeImage* image, Q7Database* db) { return 0; }
int Q7Fb_BuildInstances(const Q7CodeImage* image, Q7Database* db, int init) { return 0; }
void Q7Fb_HotRestartInstances(Q7Database* db, uint32_t old_count) {}
void Q7Fb_ExitAll(Q7Database* db) {}
void Q7Fb_RunBackground(Q7Database* db) {}
int Q7Fb_LinkFunctions(const Q7CodeImage* image, Q7Database* db) { return 0; }
void Q7Fb_PreExitHook(Q7Database* db) {}
int Q7Fb_StartCold(const Q7CodeImage* image, Q7Database* db) { return 0; }
int Q7Fb_StartWarm(const Q7CodeImage* image, Q7Database* db, uint32_t old_count) { return 0; }
void Q7Fb_Stop(Q7Database* db) {}
uint32_t Q7Fb_MissingBlockHandler(int, Q7Database*, void*, void*, const uint16_t*,
                                  const uint16_t*) { return 0; }
uint32_t Q7Fb_MissingFunctionHandler(int command, Q7Database*, void*, void*, const uint16_t*,
                                     const uint16_t*) { return command == Q7FB_CHECK_ARGS; }
