// Block class registry and handler protocol.
//
// Every function block and C function an application calls is served by a handler that
// answers numbered commands (Q7FbCommand). Handlers come from three sources, walked in a
// fixed order: the kernel's built-in blocks, the maker's table of named blocks and
// functions, and the blocks of the user block libraries. Each source is a small table of
// functions (Q7FbSource) that its owner installs with Q7Fb_SetSource, so a new handler table
// needs no change here.
//
// The database is an image that "\q7.hot" saves, so it never holds a native pointer: the
// handler fields of tables 12, 13 and 16 hold a handler number indexing the process-wide
// handler table below, filled in registration order (the same function always gets the same
// number within one process run), and the class/instance data fields hold database offsets.
//
// What the registry builds: table 12 (classes), 13 (instances, with their slices of tables
// 14 and 15), 16 (C functions) and the missing names of table 22. Names that cannot be
// resolved get the stand-by handlers and flag 0x4000, so the application stops at its first
// cycle instead of calling nothing.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

// ---- handler protocol ----------------------------------------------------------------------

enum Q7FbCommand : int {
  Q7FB_RUN = 0,              // one call from the program
  Q7FB_CLASS_ID = 1,         // answer: the class's number (built-in class id)
  Q7FB_CLASS_SIZE = 2,       // answer: class data size in bytes
  Q7FB_INSTANCE_SIZE = 3,    // answer: instance data size in bytes
  Q7FB_CLASS_INIT = 4,       // once per start, for every registered class
  Q7FB_CLASS_EXIT = 5,
  Q7FB_INSTANCE_INIT = 6,    // cold start; new instances after a change
  Q7FB_INSTANCE_EXIT = 7,
  Q7FB_HOT_RESTART = 8,      // instance that existed before a warm start or on-line change
  Q7FB_CHECK_ARGS = 9,       // argument types supported? (instruction words passed)
  Q7FB_BACKGROUND = 10,      // background call right after each I/O exchange
  Q7FB_WANTS_BACKGROUND = 11 // does this instance want command 10?
};

// (command, database, class data, instance data, argument words, instruction words).
// The argument words are the 16-bit variable indexes behind the calling instruction; the
// instruction words start at the instruction's first operand word. Registration and
// lifecycle calls pass null for the last two; the size and id commands (1-3) may be asked
// with a null database while the layout is computed.
using Q7FbHandler = uint32_t (*)(int command, Q7Database* db, void* class_data,
                                 void* instance_data, const uint16_t* args,
                                 const uint16_t* instr);

// ---- process-wide handler table ------------------------------------------------------------

// Number of `handler` in the handler table, appending it when it is new. 0 for a null
// handler or a full table. Numbers start at 1; they are stable for the process's lifetime.
uint32_t Q7Fb_HandlerNumber(Q7FbHandler handler);
// Handler of a number, null for 0 or a number not handed out.
Q7FbHandler Q7Fb_HandlerByNumber(uint32_t number);
constexpr uint32_t Q7FB_HANDLER_CAPACITY = 4096;

// ---- records in the database ---------------------------------------------------------------

// Table 12 entry, 36 bytes.
struct Q7FbClass {
  char name[16];            // NUL-terminated, at most 15 characters
  uint32_t class_size;      // rounded up to 8
  uint32_t instance_size;   // rounded up to 8
  uint32_t handler;         // handler number
  uint32_t class_data;      // database offset into table 14 (0 = none)
  uint16_t flags;           // 1 once registered
  uint16_t number;          // the application's class number, 0 when it does not use it
};
static_assert(sizeof(Q7FbClass) == 36);

// Table 13 entry, 20 bytes. Instances are numbered from 1; entry 0 holds none.
struct Q7FbInstance {
  uint16_t class_index;     // into table 12
  uint16_t flags;           // the class flags, plus Q7FBI_BACKGROUND
  uint32_t handler;         // handler number
  uint32_t class_data;      // database offset into table 14 (0 = none)
  uint32_t instance_data;   // database offset into table 15
  uint32_t parameter;       // from the image's instance record
};
static_assert(sizeof(Q7FbInstance) == 20);
constexpr uint16_t Q7FBI_BACKGROUND = 0x8000;  // answered command 11 with non-zero

// Table 16 entry, 24 bytes. Functions are numbered from 1; entry 0 holds none.
struct Q7CFunc {
  char name[16];
  uint32_t handler;         // handler number
  uint16_t resolved;        // 1 resolved, 0 stand-by
  uint16_t reserved;
};
static_assert(sizeof(Q7CFunc) == 24);

// Checked access: null unless 1 <= n < the table's capacity (class: 0 <= n < used count).
Q7FbClass* Q7Fb_GetClass(Q7Database* db, uint32_t n);
Q7FbInstance* Q7Fb_GetInstance(Q7Database* db, uint32_t n);
Q7CFunc* Q7Fb_GetCFunc(Q7Database* db, uint32_t n);
// Number of instances built (the highest instance number in use), 0 when none.
uint32_t Q7Fb_InstanceCount(Q7Database* db);

// Calls instance n's handler with `command`, its class data and instance data (checked to
// lie in tables 14 and 15). Returns 1 and stores the answer when the instance exists and
// has a handler; 0 (answer 0) otherwise. The interpreter's block calls go through here.
int Q7Fb_CallInstance(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                      const uint16_t* instr, uint32_t* answer);
// What Q7Fb_CallInstance hands instance n's handler, for a caller that keeps it between
// calls (and checks that the instance and its class entries have not changed since): 1 when
// the instance exists and has a handler, else 0 (all null).
struct Q7FbCallee {
  Q7FbHandler handler;
  void* class_data;
  void* instance_data;
};
int Q7Fb_ResolveInstance(Q7Database* db, uint32_t n, Q7FbCallee* out);
// The same for C function n (no class or instance data).
int Q7Fb_CallCFunc(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                   const uint16_t* instr, uint32_t* answer);

// ---- sources -------------------------------------------------------------------------------

// One source of named handlers. `first` and `next` step an index and answer 1 while it
// names an entry; `name` and `handler` read the entry (null past the table). `begin` (may be
// null) answers 0 when the source has nothing to walk; `end` (may be null) closes the walk.
struct Q7FbSource {
  int (*begin)();
  int (*first)(int* index);
  int (*next)(int* index);
  const char* (*name)(int index);
  Q7FbHandler (*handler)(int index);
  int (*end)(int value);
};

enum Q7FbSourceId : int {
  Q7FB_SRC_BUILTIN = 0,  // the kernel's 54 built-in blocks
  Q7FB_SRC_MAKER = 1,    // the maker's table of blocks and functions
  Q7FB_SRC_USER = 2,     // the user block libraries
  Q7FB_SRC_COUNT = 3
};

// Installs a source (null restores the default: for the built-ins the table below, served by
// the installed owners, for the others an empty source). Called at driver start, before any
// application is built.
void Q7Fb_SetSource(int id, const Q7FbSource* source);
const Q7FbSource* Q7Fb_GetSource(int id);

// Built-in blocks in registration order: name, class id, instance data bytes, whether
// command 9 answers 1 (what each block's own handler answers). The default built-in source
// serves these names with the handlers of their installed owners.
struct Q7FbBuiltinInfo {
  const char* name;
  uint16_t class_id;
  uint32_t instance_size;
  uint8_t check_args;
};
constexpr int Q7FB_BUILTIN_COUNT = 54;
const Q7FbBuiltinInfo* Q7Fb_BuiltinInfo(int i);  // 0-based; null past the table

// The built-in classes belong to the standard library and (the Modbus blocks) to Modbus. Each
// owner answers a class id with the class's handler, null for a class it does not serve; a
// class that no installed owner serves has no handler. Null removes an owner.
using Q7FbBuiltinLookup = Q7FbHandler (*)(uint16_t class_id);
void Q7Fb_SetBuiltinOwners(Q7FbBuiltinLookup std_blocks, Q7FbBuiltinLookup modbus_blocks);

// ---- enumeration ---------------------------------------------------------------------------

enum Q7FbAction : int {
  Q7FBA_COUNT = 1,          // total += 1
  Q7FBA_REGISTER = 2,       // register into target->db's table 12
  Q7FBA_CLASS_DATA = 4,     // total += class data size (rounded)
  Q7FBA_INSTANCE_DATA = 6,  // total += instance size of the class named / numbered in target
  Q7FBA_FIND = 7            // find the handler named target->name
};

// What an action works on and what it leaves behind.
struct Q7FbEnumTarget {
  Q7Database* db;        // Q7FBA_REGISTER
  const char* name;      // Q7FBA_INSTANCE_DATA by name, Q7FBA_FIND
  int32_t class_id;      // Q7FBA_INSTANCE_DATA by built-in class id (-1: by name)
  uint64_t total;        // running count or sum
  Q7FbHandler found;     // handler found by Q7FBA_FIND / Q7FBA_INSTANCE_DATA
};

// Walks the classes and applies `action` to each: with `builtin` the built-in source, else
// the maker's table and then the user libraries (entries without a name or handler are
// skipped). Stops early when a find succeeds. 1 when nothing was found, 0 when a find
// action succeeded.
int Q7Fb_EnumClasses(int action, Q7FbEnumTarget* target, int builtin);
// One class; 1 when the walk should stop (found).
int Q7Fb_ClassAction(const char* name, Q7FbHandler handler, int action,
                     Q7FbEnumTarget* target);

// Sizes for the layout: registered class count, class data and the application's instance
// data (each rounded up to 8; the caller takes the larger of the last and the image minimum).
void Q7Fb_LayoutSizes(const Q7CodeImage* image, uint64_t* class_count, uint64_t* class_data,
                      uint64_t* instance_data);

// ---- build and lifecycle -------------------------------------------------------------------

// Empties table 12, registers every source's classes, maps the image's class records by
// name, carves class data from table 14 and sends command 4. Returns 0.
int Q7Fb_RegisterClasses(const Q7CodeImage* image, Q7Database* db);
// Fills table 13 from the image's instance records; with `init` sends command 6 then asks
// command 11. Returns 0.
int Q7Fb_BuildInstances(const Q7CodeImage* image, Q7Database* db, int init);
// Command 8 to instances 1..old_count (as far as they exist), command 6 to the rest.
void Q7Fb_HotRestartInstances(Q7Database* db, uint32_t old_count);
// Command 7 to every instance, then command 5 to every registered class.
void Q7Fb_ExitAll(Q7Database* db);
// Command 10 to every instance flagged Q7FBI_BACKGROUND, in instance order.
void Q7Fb_RunBackground(Q7Database* db);
// Resolves the image's C functions by name into table 16 (maker's table and user libraries
// only). Returns 0.
int Q7Fb_LinkFunctions(const Q7CodeImage* image, Q7Database* db);
// Empty hook before the exit commands.
void Q7Fb_PreExitHook(Q7Database* db);

// The command sequences of the lifecycle steps:
// cold start: classes registered (command 4), instances built with commands 6 and 11,
// C functions linked. Returns 0.
int Q7Fb_StartCold(const Q7CodeImage* image, Q7Database* db);
// warm start and on-line change: classes registered (command 4), instances rebuilt without
// init, command 8 to the previous `old_count` instances and 6 to the new ones, C functions
// linked again. Returns 0.
int Q7Fb_StartWarm(const Q7CodeImage* image, Q7Database* db, uint32_t old_count);
// stop: pre-exit hook, command 7 to every instance, command 5 to every class.
void Q7Fb_Stop(Q7Database* db);

// Stand-by handlers of unresolved names.
uint32_t Q7Fb_MissingBlockHandler(int command, Q7Database* db, void* class_data,
                                  void* instance_data, const uint16_t* args,
                                  const uint16_t* instr);
uint32_t Q7Fb_MissingFunctionHandler(int command, Q7Database* db, void* class_data,
                                     void* instance_data, const uint16_t* args,
                                     const uint16_t* instr);
