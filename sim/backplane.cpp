// The slots of the simulated backplane and the field files around them.
#include "sim/backplane.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "host/ce_files.h"
#include "host/ce_serial.h"
#include "host/host_text.h"
#include "host/host_thread.h"
#include "host/pac_memory.h"
#include "host/pac_sdk.h"

namespace sim_backplane {
namespace {

constexpr const char* kFieldIn = "\\System_Disk\\Trelvane\\field_in.txt";
constexpr const char* kFieldOut = "\\System_Disk\\Trelvane\\field_out.txt";
constexpr int kSerialPorts = 41;

struct Slot {
  std::unique_ptr<SimSlotModel> model;
  Fault fault;
};

Slot g_slots[PAC_MAX_SLOTS];
uint32_t g_last_poll = 0;
bool g_polled = false;
HostFileStamp g_seen;  // field_in.txt as last read (size -1: none)

std::atomic<bool> g_out_dirty{false};
std::atomic<bool> g_writer_started{false};

bool valid(int slot) { return slot >= 0 && slot < PAC_MAX_SLOTS; }

std::string out_text() {
  std::string text =
      "# Field outputs of the simulated boards and modules (their keys: docs/hardware.md)\n";
  for (int k = 0; k < PAC_MAX_SLOTS; ++k)
    if (g_slots[k].model) g_slots[k].model->field_out("slot" + std::to_string(k) + ".", &text);
  for (int port = 0; port < kSerialPorts; ++port)
    if (HostSerialDevice* d = ce_serial_device_at(port))
      d->field_out("com" + std::to_string(port) + ".", &text);
  return text;
}

// The text is taken under the SDK's lock; the file is written outside it, so a slow disk
// never holds up the cycle.
void write_out_now() {
  std::string text;
  char path[HOST_PATH_MAX];
  {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    if (host_root()[0] == 0 || host_map_path(kFieldOut, path, sizeof path) != 0) return;
    text = out_text();
  }
  host_write_file_atomic(path, text.data(), text.size(), false);
}

// The thread that writes field_out.txt after a change. It is a static object so that it ends
// before the statics it uses are gone at the process's exit.
class OutWriter {
 public:
  OutWriter() { writer_.start([this] { run(); }); }
  ~OutWriter() { writer_.end(); }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(writer_.lock);
    while (!writer_.stopping) {
      writer_.wake.wait_for(guard, std::chrono::milliseconds(SIM_FIELD_OUT_PERIOD_MS));
      if (writer_.stopping || !g_out_dirty.exchange(false)) continue;
      guard.unlock();
      write_out_now();
      guard.lock();
    }
  }

  HostWriterThread writer_;
};

void start_writer() {
  if (g_writer_started.exchange(true)) return;
  try {
    static OutWriter writer;
  } catch (...) {
    fprintf(stderr,
            "trelvane: the field-output writer cannot start; field_out.txt stays as it is\n");
  }
}

bool parse_int(const std::string& text, int max, int* out) {
  uint64_t v;
  if (!host_text::parse_uint(text, uint64_t(max), &v)) return false;
  *out = int(v);
  return true;
}

// "pulled", "ready-stuck", "id N", "none": the slot's own faults. False for any other value,
// which goes to the model (a bus module's faults).
bool parse_slot_fault(const std::string& value, Fault* f) {
  int id = 0;
  *f = Fault{};
  if (value == "pulled") f->pulled = true;
  else if (value == "ready-stuck") f->ready_stuck = true;
  else if (value.compare(0, 3, "id ") == 0 && parse_int(host_text::trim(value.substr(3)), 255, &id))
    f->id = id;
  else if (value != "none") return false;
  return true;
}

void refuse(int number, const std::string& what) {
  fprintf(stderr, "trelvane: field_in.txt line %d: %s\n", number, what.c_str());
}

// One line: "slotN.<key> = value" or "comN.<key> = value".
void apply_line(const std::string& raw, int number, Fault faults[], bool named[]) {
  std::string line = raw;
  size_t hash = line.find('#');
  if (hash != std::string::npos) line.resize(hash);
  line = host_text::trim(line);
  if (line.empty()) return;
  size_t eq = line.find('='), dot = line.find('.');
  if (eq == std::string::npos || dot == std::string::npos || dot > eq) {
    refuse(number, "not \"slotN.<key> = value\" or \"comN.<key> = value\"");
    return;
  }
  std::string key = host_text::lower(host_text::trim(line.substr(0, eq)));
  std::string value = host_text::lower(host_text::trim(line.substr(eq + 1)));
  std::string what = key.substr(dot + 1), why;
  int n = -1;
  if (key.compare(0, 4, "slot") == 0 && parse_int(key.substr(4, dot - 4), PAC_MAX_SLOTS - 1, &n)) {
    Fault f;
    if (what == "fault" && parse_slot_fault(value, &f)) {
      faults[n] = f;
      named[n] = true;
      return;
    }
    SimSlotModel* m = g_slots[n].model.get();
    if (m && m->field_key(what, value, &why)) return;
    if (what == "fault" && why.empty()) why = "a fault is none, pulled, id N or ready-stuck";
    refuse(number, why.empty() ? "cannot use \"" + line + "\"" : why);
  } else if (key.compare(0, 3, "com") == 0 &&
             parse_int(key.substr(3, dot - 3), kSerialPorts - 1, &n)) {
    HostSerialDevice* d = ce_serial_device_at(n);
    if (d && d->field_key(what, value, &why)) return;
    refuse(number, "cannot use \"" + line + "\"" +
                       (why.empty() ? d ? "" : ": no simulated device on that port" : ": " + why));
  } else {
    refuse(number, "not \"slotN.<key> = value\" or \"comN.<key> = value\"");
  }
}

}  // namespace

void attach(int slot, std::unique_ptr<SimSlotModel> model, uint32_t now) {
  if (!valid(slot)) return;
  g_slots[slot].model = std::move(model);
  if (g_slots[slot].model) {
    g_slots[slot].model->step(now);
    g_slots[slot].model->power_on();
  }
  g_slots[slot].fault = Fault{};
}

SimSlotModel* at(int slot) { return valid(slot) ? g_slots[slot].model.get() : nullptr; }

SimSlotModel* live(int slot, uint32_t now) {
  if (!valid(slot) || !g_slots[slot].model || g_slots[slot].fault.pulled) return nullptr;
  g_slots[slot].model->step(now);
  return g_slots[slot].model.get();
}

const Fault& fault(int slot) { return g_slots[valid(slot) ? slot : 0].fault; }

void set_fault(int slot, const Fault& f, uint32_t now) {
  if (!valid(slot)) return;
  bool put_back = g_slots[slot].fault.pulled && !f.pulled;
  g_slots[slot].fault = f;
  if (put_back && g_slots[slot].model) {
    g_slots[slot].model->step(now);
    g_slots[slot].model->power_on();
  }
}

uint8_t read(int slot, uint32_t reg, uint32_t now) {
  SimSlotModel* m = live(slot, now);
  if (!m) return 0xFF;
  uint8_t value = m->read(reg);
  const Fault& f = g_slots[slot].fault;
  if (reg == 0 && f.id >= 0) value = uint8_t(f.id);
  if (reg == 0 && f.ready_stuck) value &= 0xFE;
  return value;
}

void write(int slot, uint32_t reg, uint8_t value, uint32_t now) {
  if (SimSlotModel* m = live(slot, now)) m->write(reg, value);
}

void poll_field_file(uint32_t now) {
  if (g_polled && now - g_last_poll < 20) return;
  g_polled = true;
  g_last_poll = now;
  char path[HOST_PATH_MAX];
  if (host_root()[0] == 0 || host_map_path(kFieldIn, path, sizeof path) != 0) return;
  HostFileStamp stamp;
  if (!host_file_stamp(path, &stamp)) {
    g_seen = HostFileStamp{};
    return;
  }
  // The inode too: a file put in place by a rename within one tick of the file clock, with
  // the size of the one before, would otherwise go unseen.
  if (stamp == g_seen) return;
  g_seen = stamp;
  std::string text;
  if (!host_text::read_file(path, &text, 64 * 1024)) return;
  for (Slot& s : g_slots)
    if (s.model) {
      s.model->step(now);
      s.model->field_begin();
    }
  for (int port = 0; port < kSerialPorts; ++port)
    if (HostSerialDevice* d = ce_serial_device_at(port)) d->field_begin();
  Fault faults[PAC_MAX_SLOTS];
  bool named[PAC_MAX_SLOTS] = {};
  int number = 0;
  for (const std::string& line : host_text::lines(text.c_str()))
    apply_line(line, ++number, faults, named);
  // The file says which slots have a fault: a slot it does not name has none.
  for (int k = 0; k < PAC_MAX_SLOTS; ++k) set_fault(k, named[k] ? faults[k] : Fault{}, now);
}

void forget_field_file() {
  g_polled = false;
  g_seen = HostFileStamp{};
}

void write_field_out() {
  g_out_dirty = false;
  write_out_now();
}

}  // namespace sim_backplane

void sim_field_out_changed() {
  sim_backplane::g_out_dirty = true;
  sim_backplane::start_writer();
}

void sim_field_out_flush() { sim_backplane::write_field_out(); }

void sim_board_state_path(int slot, const char* tag, char* path, size_t size) {
  snprintf(path, size, "\\System_Disk\\Trelvane\\slot%d.%s", slot, tag ? tag : "");
}

namespace {

// Board state files are written behind: the board keeps the bytes given here at once (a read
// sees them), and a thread of its own makes the file durable, outside the SDK's lock that the
// cycle's slot I/O takes, so a board's EEPROM write never waits on the disk.
class StateWriter {
 public:
  StateWriter() : pid_(GetCurrentProcessId()) { writer_.start([this] { run(); }); }

  void put(const std::string& path, const std::string& bytes) {
    if (GetCurrentProcessId() != pid_) {  // the child of a fork has no writer thread
      host_write_file_atomic(path.c_str(), bytes.data(), bytes.size());
      return;
    }
    {
      std::lock_guard<std::mutex> guard(writer_.lock);
      pending_[path] = bytes;
    }
    writer_.notify();
  }

  // The bytes last given for the file, while the file may not hold them yet.
  bool get(const std::string& path, std::string* bytes) {
    if (GetCurrentProcessId() != pid_) return false;  // the child of a fork reads the files
    std::lock_guard<std::mutex> guard(writer_.lock);
    for (const auto* m : {&pending_, &writing_}) {
      auto it = m->find(path);
      if (it != m->end()) return *bytes = it->second, true;
    }
    return false;
  }

  // Until the files hold every write given so far, or a write of them has failed.
  int flush() {
    if (GetCurrentProcessId() != pid_) return 0;
    std::unique_lock<std::mutex> guard(writer_.lock);
    uint64_t ticket = ++asked_;
    writer_.notify();
    written_.wait(guard, [&] { return (pending_.empty() && writing_.empty()) || answered_ >= ticket; });
    return pending_.empty() && writing_.empty() ? 0 : -1;
  }

  void end() {
    if (GetCurrentProcessId() != pid_) return;
    flush();
    writer_.end();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> guard(writer_.lock);
    auto retry = std::chrono::steady_clock::now();
    while (!writer_.stopping) {
      if (pending_.empty() || (asked_ == answered_ && std::chrono::steady_clock::now() < retry)) {
        if (pending_.empty()) {
          answered_ = asked_;
          written_.notify_all();
          writer_.wake.wait(guard);
        } else {
          writer_.wake.wait_until(guard, retry);
        }
        continue;
      }
      if (host_memory_disk_held()) {
        writer_.wake.wait_for(guard, std::chrono::milliseconds(5));
        continue;
      }
      uint64_t serving = asked_;
      writing_.swap(pending_);
      guard.unlock();
      bool ok = true;
      for (const auto& [path, bytes] : writing_)
        if (host_write_file_atomic(path.c_str(), bytes.data(), bytes.size()) != 0) {
          if (!reported_) fprintf(stderr, "trelvane: the board state %s cannot be saved\n", path.c_str());
          ok = false;
        }
      guard.lock();
      reported_ = !ok;
      // What failed is tried again a second later, unless a newer write replaced it.
      if (!ok)
        for (auto& [path, bytes] : writing_) pending_.emplace(path, std::move(bytes));
      writing_.clear();
      if (!ok) retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      answered_ = serving;
      written_.notify_all();
    }
  }

  std::condition_variable written_;
  std::map<std::string, std::string> pending_, writing_;
  uint64_t asked_ = 0, answered_ = 0;
  bool reported_ = false;
  DWORD pid_;
  HostWriterThread writer_;  // its lock guards the maps and the counts
};

StateWriter* state_writer(bool start) {
  static std::atomic<StateWriter*> writer{nullptr};
  static std::mutex making;
  if (StateWriter* w = writer.load()) return w;
  if (!start) return nullptr;
  std::lock_guard<std::mutex> guard(making);
  if (!writer.load()) {
    try {
      writer.store(new StateWriter);  // never freed: ended at the process's exit
      atexit([] { writer.load()->end(); });
    } catch (...) {
      return nullptr;
    }
  }
  return writer.load();
}

bool state_path(int slot, const char* tag, char* path) {
  char name[96];
  sim_board_state_path(slot, tag, name, sizeof name);
  return host_root()[0] != 0 && host_map_path(name, path, HOST_PATH_MAX) == 0;
}

}  // namespace

bool sim_board_state_read(int slot, const char* tag, std::string* bytes) {
  char path[HOST_PATH_MAX];
  if (!state_path(slot, tag, path)) return false;
  if (StateWriter* w = state_writer(false); w && w->get(path, bytes)) return true;
  return host_text::read_file(path, bytes, 1 << 20);
}

bool sim_board_state_write(int slot, const char* tag, const std::string& bytes) {
  char path[HOST_PATH_MAX];
  if (!state_path(slot, tag, path)) return false;
  if (StateWriter* w = state_writer(true)) {
    w->put(path, bytes);
    return true;
  }
  return host_write_file_atomic(path, bytes.data(), bytes.size()) == 0;
}

int sim_board_state_flush() {
  StateWriter* w = state_writer(false);
  return w ? w->flush() : 0;
}
