// The simulated controller behind the SDK calls.
#include "host/pac_sdk.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_terminal.h"
#include "host/host_text.h"
#include "host/host_thread.h"
#include "host/pac_hardware.h"
#include "host/pac_memory.h"

namespace {

// These are paths as the controller sees them; host_map_path turns them into host paths below the
// current ROOT, so none of them may be opened directly.
constexpr const char* kSettingsPath = "\\System_Disk\\Trelvane\\controller.txt";
// The index is the area number the SDK calls take: 0 is retain memory, 1 the EEPROM.
// kJournalPaths, kAreaSizes and Controller::areas use the same order and must change together.
constexpr const char* kAreaPaths[2] = {"\\System_Disk\\Trelvane\\retain.bin",
                                       "\\System_Disk\\Trelvane\\eeprom.bin"};
constexpr const char* kJournalPaths[2] = {"\\System_Disk\\Trelvane\\retain.jnl",
                                          "\\System_Disk\\Trelvane\\eeprom.jnl"};
constexpr uint32_t kAreaSizes[2] = {PAC_RETAIN_SIZE, PAC_EEPROM_SIZE};
constexpr const char* kDefaultSerial = "0000000000000001";

// What controller.txt can set. The initial values are the defaults: a key that is absent or
// refused leaves its field as it stands here.
struct Settings {
  int slots = PAC_MAX_SLOTS;
  int rotary = 0;
  uint32_t dip = 0;
  std::string serial = kDefaultSerial;
  int sd = -1;  // -1: a card is present when ROOT has a Micro_SD folder
  // Index 0 is battery1, index 1 battery2; _pac_inp turns them into the bits 2 and 4 of the status
  // port.
  bool battery_low[2] = {false, false};
  bool realtime = false;
  int hmi_port = 5555;
  int sched_port = 49495;
  bool clock_held = false;  // the controller clock stands still until it is set
  std::string lan[2];
  std::string slot_model[PAC_MAX_SLOTS];
  // Each entry needs its own -1. An entry left out of the list would become 0, which is an id a
  // settings line can really give.
  int slot_id[PAC_MAX_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1};  // -1: not given
};


// No hardware behind the SDK: every slot reads as empty, takes no writes, and nothing serves
// the slot bus (until the hardware installs its table, host_pac_set_hardware).
void no_configure(const std::string*, const int*, uint32_t) {}
uint8_t no_read(int, uint32_t, uint32_t) { return 0xFF; }
void no_write(int, uint32_t, uint8_t, uint32_t) {}
void no_select(int, uint32_t) {}
void no_poll(uint32_t) {}
void no_forget() {}
int no_flush() { return 0; }
// Filled by position, so the order must follow the members of HostPacHardware. Its flush reports
// success, so that host_pac_flush does not fail merely because no hardware is installed.
constexpr HostPacHardware kNoHardware = {no_configure, no_read, no_write,   no_select,
                                         no_poll,      no_forget, no_flush};

// The whole state of the simulated controller, guarded by one lock. The lock is recursive because
// calls nest: an expired watchdog calls pac_Reboot with the lock held, and that takes it again in
// host_pac_flush.
struct Controller {
  std::recursive_mutex lock;
  const HostPacHardware* hardware = &kNoHardware;
  bool loaded = false;
  Settings settings;
  // -1 until the first pac_ChangeSlot.
  int selected_slot = -1;
  int led = 0;
  bool eeprom_enabled = false;
  bool wd_enabled = false;
  uint32_t wd_timeout = 0;
  // The tick of the last enable or refresh; the deadline counts from here.
  uint32_t wd_last = 0;
  // Counts over the life of the process: neither a refresh, a new enable nor a reload of the
  // settings sets it back.
  uint32_t wd_expiries = 0;
  bool wd_reported = false;  // the current expiry was counted
  bool wd_reboots = true;    // an expiry reboots the controller (tests may only record it)
  pid_t wd_supervisor = 0;  // the process whose thread watches the deadline (0: none yet)
  HostMemoryFile areas[2];
};

// Declared ahead because the fork handlers below call it, while its definition registers those
// same handlers.
Controller& ctl();

// A fork copies the lock as it stands, possibly held by a thread the child does not have
// (the watchdog's, the field-output writer's): the fork waits until the lock is free. The
// child's one thread then holds it under a new thread id, which cannot release it; the
// release only tells a thread checker that the lock is free, and a new lock takes its place.
void lock_for_fork() { ctl().lock.lock(); }
void unlock_after_fork() { ctl().lock.unlock(); }
void renew_lock_in_child() {
  ctl().lock.unlock();
  new (&ctl().lock) std::recursive_mutex;
}

Controller& ctl() {
  // The language runs this initialiser once even when several threads arrive together, so the fork
  // handlers are registered a single time.
  static Controller* c = [] {
    auto* made = new Controller;  // never destroyed: threads may call at exit
    pthread_atfork(lock_for_fork, unlock_after_fork, renew_lock_in_child);
    return made;
  }();
  return *c;
}

void warn(const char* what, int line, const std::string& detail) {
  fprintf(stderr, "trelvane: controller.txt line %d: %s (%s); the default stays\n", line, what,
          detail.c_str());
}

// The upper limit comes from pac_GetSerialNumber: 31 digits and the terminating zero fill its 32
// bytes exactly.
bool is_hex_text(const std::string& s) {
  if (s.size() < 16 || s.size() > 31) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// The result tells whether the text was understood; the value itself goes to *out, which stays
// untouched on failure. The comma expressions store first and then return true, so "off" gives
// true with *out false.
bool parse_bool(const std::string& v, bool* out) {
  std::string s = host_text::lower(host_text::trim(v));
  if (s == "1" || s == "yes" || s == "on" || s == "true") return *out = true, true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return *out = false, true;
  return false;
}

// Applies one "key = value" line; false when refused.
bool apply_line(Settings& s, const std::string& raw, int number) {
  std::string line = raw;
  // A comment may follow a value on the same line, which also means that no value can contain '#'.
  size_t hash = line.find('#');
  if (hash != std::string::npos) line.resize(hash);
  line = host_text::trim(line);
  // Blank lines and pure comments count as accepted, so they do not raise the number of refused
  // lines.
  if (line.empty()) return true;
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    warn("not a \"key = value\" line", number, line);
    return false;
  }
  // Keys match in any case, while the value keeps its case, since model and interface names are
  // stored as written.
  std::string key = host_text::lower(host_text::trim(line.substr(0, eq)));
  std::string value = host_text::trim(line.substr(eq + 1));
  uint64_t n = 0;
  bool flag = false;
  if (key == "slots") {
    // The comma runs warn and then returns false, before the field is assigned; the other refusals
    // below work the same way. 0 slots is accepted, and then every slot address reads 0xFF.
    if (!host_text::parse_uint(value, PAC_MAX_SLOTS, &n)) return warn("slots must be 0..8", number, value), false;
    s.slots = int(n);
  } else if (key == "rotary") {
    if (!host_text::parse_uint(value, 15, &n)) return warn("rotary must be 0..15", number, value), false;
    s.rotary = int(n);
  } else if (key == "dip") {
    if (!host_text::parse_uint(value, 0xFF, &n)) return warn("dip must be 0..255", number, value), false;
    s.dip = uint32_t(n);
  } else if (key == "serial") {
    if (!is_hex_text(value)) return warn("serial must be 16..31 hexadecimal digits", number, value), false;
    s.serial = value;
  } else if (key == "sd") {
    if (!parse_bool(value, &flag)) return warn("sd must be 0 or 1", number, value), false;
    s.sd = flag ? 1 : 0;
  } else if (key == "battery1" || key == "battery2") {
    std::string v = host_text::lower(value);
    if (v != "good" && v != "low") return warn("a battery is good or low", number, value), false;
    // The comparison serves as the index: false is 0 for battery1, true is 1 for battery2. lan1
    // and lan2 are told apart the same way below.
    s.battery_low[key == "battery2"] = v == "low";
  } else if (key == "realtime") {
    if (!parse_bool(value, &flag)) return warn("realtime must be 0 or 1", number, value), false;
    s.realtime = flag;
  } else if (key == "hmi_port") {
    // The limit passed to parse_uint bounds the value only from above, so port 0 needs its own
    // test.
    if (!host_text::parse_uint(value, 65535, &n) || n == 0)
      return warn("hmi_port must be 1..65535", number, value), false;
    s.hmi_port = int(n);
  } else if (key == "sched_port") {
    if (!host_text::parse_uint(value, 65535, &n) || n == 0)
      return warn("sched_port must be 1..65535", number, value), false;
    s.sched_port = int(n);
  } else if (key == "clock") {
    std::string v = host_text::lower(value);
    if (v != "running" && v != "held") return warn("the clock is running or held", number, value), false;
    s.clock_held = v == "held";
  } else if (key == "lan1" || key == "lan2") {
    // Linux allows an interface name 15 characters and a terminating zero, and neither white space
    // nor a slash in it.
    if (value.empty() || value.size() > 15 || value.find_first_of(" \t/") != std::string::npos)
      return warn("an interface name of at most 15 characters", number, value), false;
    s.lan[key == "lan2"] = value;
  } else if (key.compare(0, 4, "slot") == 0) {
    // Any other key that begins with "slot" ends up here, so the test for "slots" has to stay
    // ahead of this branch. What follows the four letters is the slot number: "slot3" gives 3.
    uint64_t slot = 0;
    if (!host_text::parse_uint(key.substr(4), PAC_MAX_SLOTS - 1, &slot))
      return warn("slot number must be 0..7", number, key), false;
    // "slot N = model [id]"
    std::string model = value, id_text;
    // The first blank or tab ends the model name and the rest is the id. "X 12" gives the model
    // "X" and the id 12; "X" alone leaves id_text empty.
    size_t space = value.find_first_of(" \t");
    if (space != std::string::npos) {
      model = value.substr(0, space);
      id_text = host_text::trim(value.substr(space + 1));
    }
    uint64_t id = 0;
    // Model and id are both checked before either is stored, so a refused line changes nothing in
    // its slot.
    if (model.empty() || (!id_text.empty() && !host_text::parse_uint(id_text, 0xFF, &id)))
      return warn("a slot takes a model name and an id byte", number, value), false;
    // A later line for the same slot replaces model and id together: without an id it puts -1
    // back, so the id of an earlier line does not cling to the new model.
    s.slot_model[slot] = model;
    s.slot_id[slot] = id_text.empty() ? -1 : int(id);
  } else {
    warn("unknown key", number, key);
    return false;
  }
  return true;
}

// Puts the boards the settings name into their slots, and the slot bus on its port.
void attach_configured(Controller& c) {
  c.hardware->configure(c.settings.slot_model, c.settings.slot_id, GetTickCount());
}

// Replaces all settings by those in the text and returns how many lines were refused. It starts
// from fresh defaults, so a key missing from the new text falls back to its default and not to the
// value loaded before. The caller holds the lock.
int load_text_locked(Controller& c, const char* text) {
  Settings s;
  int refused = 0;
  int number = 0;
  for (const std::string& line : host_text::lines(text))
    if (!apply_line(s, line, ++number)) ++refused;
  c.settings = s;
  // Set before the hardware is configured, so that a call from there back into the SDK finds the
  // settings loaded and does not start a second load.
  c.loaded = true;
  attach_configured(c);
  host_set_realtime_threads(s.realtime);
  if (s.clock_held) {
    // From the time of the start, until SetLocalTime gives it another.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    host_set_local_time(&now);
  }
  return refused;
}

// Loads the settings at their first use and returns at once afterwards. Whatever happens to the
// file, it ends with settings loaded.
void ensure_loaded(Controller& c) {
  if (c.loaded) return;
  char path[HOST_PATH_MAX];
  std::string text;
  if (host_map_path(kSettingsPath, path, sizeof path) == 0 && host_text::read_file(path, &text)) {
    load_text_locked(c, text.c_str());
  } else {
    // Having no ROOT or no file is an ordinary case and passes silently; only a file that exists
    // but cannot be read is reported.
    if (host_root()[0] != 0 && access(path, F_OK) == 0)
      fprintf(stderr, "trelvane: controller.txt cannot be read; the controller's defaults apply\n");
    // Defaults take the same way as a file, so the hardware is still configured and the thread
    // mode still set.
    load_text_locked(c, "");
  }
}

// ---- memory areas -----------------------------------------------------------------------

void ensure_area(Controller& c, int area) {
  // An area is opened by the first call that needs it, so a program that never touches the EEPROM
  // does not open its file.
  if (c.areas[area].loaded) return;
  host_memory_open(&c.areas[area], kAreaPaths[area], kJournalPaths[area], kAreaSizes[area]);
}

// The part of [address, address + length) that lies inside the area.
uint32_t clip(uint32_t address, uint32_t length, uint32_t size) {
  // An address past the end gives 0, and this also keeps the subtraction below from going
  // negative. With size 1000, address 990 and length 20 the end is cut from 1010 to 1000, which
  // leaves 10 bytes.
  if (address >= size) return 0;
  // Added in 64 bits: address 10 with length 0xFFFFFFFF would wrap to 9 in 32 bits, and an end
  // before the start would give a huge length.
  uint64_t end = uint64_t(address) + length;
  return uint32_t((end > size ? size : end) - address);
}

// Splits an I/O address into slot and register; false when it names neither. PAC_SLOT_BASE + 2 *
// PAC_SLOT_SPAN + 6 is slot 2, register 3. An odd address fails after *slot has been set, so
// callers must test the result before they use either output.
bool slot_of(int32_t address, int* slot, uint32_t* reg) {
  // In 64 bits the subtraction cannot overflow, whatever address the caller passes.
  int64_t offset = int64_t(address) - PAC_SLOT_BASE;
  if (offset < 0 || offset >= int64_t(PAC_SLOT_SPAN) * PAC_MAX_SLOTS) return false;
  *slot = int(offset / PAC_SLOT_SPAN);
  int64_t inside = offset % PAC_SLOT_SPAN;
  if (inside & 1) return false;  // registers sit at even addresses
  *reg = uint32_t(inside / 2);
  return true;
}

// The elapsed time is the unsigned 32-bit difference of two ticks, so the deadline holds
// across the wrap of the tick.
void check_watchdog(Controller& c, uint32_t now) {
  // An expiry is counted once: wd_reported blocks further counts until a refresh or a new enable
  // clears it. Otherwise the supervisor would count the same missed deadline again at each look.
  if (!c.wd_enabled || c.wd_reported) return;
  // With wd_last 0xFFFFFFF0 and now 0x10 the difference is 0x20, that is 32 ms, although now is
  // the smaller number.
  uint32_t elapsed = now - c.wd_last;
  // Reaching the timeout exactly is still in time; only more than that expires.
  if (elapsed <= c.wd_timeout) return;
  ++c.wd_expiries;
  c.wd_reported = true;
  if (!c.wd_reboots) {
    fprintf(stderr, "trelvane: watchdog expired (no refresh for more than %u ms)\n",
            unsigned(c.wd_timeout));
    return;
  }
  // What the hardware does: the controller restarts, and whatever supervises the driver
  // starts it again.
  fprintf(stderr,
          "trelvane: watchdog expired (no refresh for more than %u ms); the controller reboots\n",
          unsigned(c.wd_timeout));
  // Does not return: it ends the process, with the lock still held by this thread.
  pac_Reboot();
}

// The hardware watchdog counts on its own: a driver that hangs and never refreshes still
// gets its reboot. Started at the first enable; it never ends. A forked child has none of
// its parent's threads, so it starts its own.
void start_supervisor(Controller& c) {
  // The process id is compared rather than a flag, because a forked child inherits the field but
  // not the thread. The child's own id differs, so its first enable starts a new thread. The
  // caller holds the lock, so two enables cannot both start one.
  if (c.wd_supervisor == getpid()) return;
  try {
    host_start_thread([] {
      for (;;) {
        // Sleeps without the lock, so SDK calls are not held up; an expiry may therefore be
        // noticed some 20 ms late, unless another call checks it sooner.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Controller& c = ctl();
        std::lock_guard<std::recursive_mutex> guard(c.lock);
        check_watchdog(c, GetTickCount());
      }
    }).detach();
    // Recorded only after the thread has started, so that after a failure the next enable tries
    // again.
    c.wd_supervisor = getpid();
  } catch (...) {
    fprintf(stderr, "trelvane: the watchdog thread cannot start; only refreshes check it\n");
  }
}

}  // namespace

// Lets other code hold the controller's lock over several calls. As the lock is recursive, the
// holder can still use the SDK calls of this controller.
std::recursive_mutex& host_pac_mutex() { return ctl().lock; }

void host_pac_set_hardware(const HostPacHardware* hardware) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Null brings back the empty table, so c.hardware is never null and its users need no test.
  // Settings already loaded are not passed on here: the new table is configured only by the next
  // load.
  c.hardware = hardware ? hardware : &kNoHardware;
}

void host_pac_poll_field_file(uint32_t now) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.hardware->poll_field_file(now);
}

void host_pac_ensure_loaded() { ensure_loaded(ctl()); }

int host_pac_in_slots(int slot) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  // Measured against the configured slot count, which may be smaller than PAC_MAX_SLOTS.
  return slot >= 0 && slot < c.settings.slots ? 1 : 0;
}

int32_t _pac_get_slot_offset(uint8_t slot) {
  // Numbers past the last slot wrap around: with 8 slots, slot 9 gives the offset of slot 1.
  return PAC_SLOT_BASE + int32_t(slot % PAC_MAX_SLOTS) * PAC_SLOT_SPAN;
}

uint8_t _pac_inp(int32_t address) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  // Handled before slot decoding, since this port belongs to the controller itself. A set bit
  // means a low battery: battery 2 low alone reads 4.
  if (address == PAC_STATUS_PORT)
    return uint8_t((c.settings.battery_low[0] ? 2 : 0) | (c.settings.battery_low[1] ? 4 : 0));
  int slot;
  uint32_t reg;
  uint32_t now = GetTickCount();
  // Polled before the read and with the same tick, so that the register reflects what the field
  // file says at this moment.
  c.hardware->poll_field_file(now);
  // An empty slot, or one past the slot count, reads all ones like an open bus.
  if (!slot_of(address, &slot, &reg) || slot >= c.settings.slots) return 0xFF;
  return c.hardware->read(slot, reg, now);
}

void _pac_outp(int32_t address, uint8_t value) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  int slot;
  uint32_t reg;
  // A write to an address outside the configured slots, or to an odd one, vanishes without an
  // error. The slot is read only when slot_of has succeeded.
  if (!slot_of(address, &slot, &reg) || slot >= c.settings.slots) return;
  c.hardware->write(slot, reg, value, GetTickCount());
}

void pac_ChangeSlot(uint8_t slot) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Wrapped like the slot offsets, so the hardware gets an index below PAC_MAX_SLOTS; the
  // configured slot count is not consulted.
  c.selected_slot = slot % PAC_MAX_SLOTS;
  // The bus now reaches that slot alone: what another module still sends never arrives.
  c.hardware->select(c.selected_slot, GetTickCount());
}

// Arms the watchdog, or arms it anew with another timeout; either way the time starts from now.
// The timeout is in milliseconds, the unit of the tick. The first argument is not used.
void pac_EnableWatchDog(int, uint32_t timeout) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.wd_enabled = true;
  c.wd_timeout = timeout;
  c.wd_last = GetTickCount();
  c.wd_reported = false;
  start_supervisor(c);
}

void pac_RefreshWatchDog(int) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  uint32_t now = GetTickCount();
  // Checked before wd_last moves. With a timeout of 100 ms, a refresh after 105 ms may come before
  // the supervisor has looked; without this check it would wipe out the missed deadline unseen.
  check_watchdog(c, now);
  c.wd_last = now;
  c.wd_reported = false;
}

void pac_DisableWatchDog(int) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Has to come before the flag is cleared, because check_watchdog ignores a disabled watchdog. A
  // deadline already missed thus still takes effect, up to the reboot.
  check_watchdog(c, GetTickCount());
  c.wd_enabled = false;
}

int pac_GetRotaryID() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  return c.settings.rotary;
}

int pac_GetSlotCount() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  return c.settings.slots;
}

uint32_t pac_GetDIPSwitch() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  return c.settings.dip;
}

void pac_EnableLED(int on) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.led = on ? 1 : 0;
}

void pac_GetSerialNumber(char* buffer) {
  if (!buffer) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  // The caller's buffer must have room for 32 bytes; no length is passed that could be checked.
  snprintf(buffer, 32, "%s", c.settings.serial.c_str());
}

void pac_ReadMemory(uint32_t address, void* buffer, uint32_t length, int area) {
  if (!buffer || length == 0) return;
  // Cleared before the other checks, so an unknown area, or the part of a read past the end, gives
  // zeros and never leaves old bytes in the caller's buffer.
  memset(buffer, 0, length);
  if (area != 0 && area != 1) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_area(c, area);
  uint32_t n = clip(address, length, kAreaSizes[area]);
  if (n) memcpy(buffer, c.areas[area].bytes.data() + address, n);
}

void pac_WriteMemory(uint32_t address, const void* buffer, uint32_t length, int area) {
  if (!buffer || length == 0 || (area != 0 && area != 1)) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // EEPROM writes are dropped silently until pac_EnableEEPROM allows them; retain memory has no
  // such switch. Tested before ensure_area, so a dropped write does not open the area either.
  if (area == 1 && !c.eeprom_enabled) return;
  ensure_area(c, area);
  // A write across the end stores the part that fits; host_memory_write relies on this clipping.
  uint32_t n = clip(address, length, kAreaSizes[area]);
  if (n == 0) return;
  host_memory_write(&c.areas[area], address, buffer, n);
}

void pac_EnableEEPROM(int on) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Governs writes only: pac_ReadMemory reads the EEPROM whether it is enabled or not.
  c.eeprom_enabled = on != 0;
}

void pac_Reboot() {
  // Must come first, since the process ends below without any other step that saves the areas. The
  // result is not looked at: a disk that refuses the data does not stop the reboot.
  host_pac_flush();
  fprintf(stderr, "trelvane: controller reboot requested; the driver ends with exit code %d\n",
          PAC_REBOOT_EXIT_CODE);
  host_terminal_close();  // the driver has ended: its panel no longer offers to end it
  fflush(nullptr);
  // Skips exit handlers and static destructors, so a hung thread cannot hold up the reboot there.
  // It also skips the flush of the stdio streams, hence the fflush before it.
  _exit(PAC_REBOOT_EXIT_CODE);
}

int pac_SDExists() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  // A setting in controller.txt overrides the folder. Without one the folder is looked up at each
  // call, so a card can come and go while the driver runs.
  if (c.settings.sd >= 0) return c.settings.sd;
  DWORD attributes = GetFileAttributes("\\Micro_SD");
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int host_pac_selected_slot() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.selected_slot;
}

// Reads controller.txt afresh and lets both areas go; each is opened again by its next use.
// Watchdog, LED, selected slot and EEPROM switch keep their state.
void host_pac_load() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.loaded = false;
  c.hardware->forget_field_file();
  for (HostMemoryFile& a : c.areas) host_memory_close(&a);  // opened again below the current ROOT
  ensure_loaded(c);
}

int host_pac_load_text(const char* text) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Null counts as empty text, which gives all defaults. Unlike host_pac_load, this leaves the
  // memory areas open.
  return load_text_locked(c, text ? text : "");
}

void host_pac_watchdog_reboots(bool reboot) {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.wd_reboots = reboot;
}

bool host_pac_watchdog_expired() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Checks on the spot, so the answer does not depend on when the supervisor last looked. As the
  // count never goes back, the result stays true after the first expiry.
  check_watchdog(c, GetTickCount());
  return c.wd_expiries > 0;
}

uint32_t host_pac_watchdog_expiries() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  check_watchdog(c, GetTickCount());
  return c.wd_expiries;
}

int host_pac_led() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.led;
}

void host_pac_lan_interface(int lan, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Emptied first, so an interface number other than 1 or 2 leaves an empty string.
  buffer[0] = 0;
  if (lan != 1 && lan != 2) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  snprintf(buffer, size, "%s", c.settings.lan[lan - 1].c_str());
}

int host_pac_hmi_port() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  return c.settings.hmi_port;
}

int host_pac_sched_port() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_loaded(c);
  return c.settings.sched_port;
}

int host_pac_flush() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  int result = 0;
  // Goes on after a failure, so that one area that cannot be saved does not keep the other or the
  // hardware's state from being flushed.
  for (HostMemoryFile& a : c.areas)
    if (host_memory_flush(&a) != 0) result = -1;
  if (c.hardware->flush() != 0) result = -1;
  return result;
}

void host_pac_memory_open() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  for (int area = 0; area < 2; ++area) {
    char path[HOST_PATH_MAX];
    // The EEPROM's file is made by its first use, as before; retain memory every run uses.
    if (area == 1 && (host_map_path(kAreaPaths[area], path, sizeof path) != 0 || access(path, F_OK) != 0))
      continue;
    ensure_area(c, area);
  }
}

void host_pac_memory_drop() {
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  for (HostMemoryFile& a : c.areas) host_memory_drop(&a);
}

void host_pac_memory_hold_disk(bool hold) { host_memory_hold_disk(hold); }

void host_pac_memory_fail_disk_after(int64_t n) { host_memory_fail_disk_after(n); }

bool host_pac_memory_ram_path(int area, char* buffer, size_t size) {
  if ((area != 0 && area != 1) || !buffer || size == 0) return false;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // The path is read only after the area has been opened.
  ensure_area(c, area);
  const std::string& p = c.areas[area].ram_path;
  snprintf(buffer, size, "%s", p.c_str());
  // False also when the path was cut: a path of 20 characters needs a size of at least 21 for the
  // terminating zero.
  return !p.empty() && p.size() < size;
}

// Opens a batch on one area. The lock is released on return, so writes of other threads to this
// area before the matching host_pac_memory_end join the batch and are committed with it.
void host_pac_memory_begin(int area) {
  if (area != 0 && area != 1) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_area(c, area);
  host_memory_begin(&c.areas[area]);
}

void host_pac_memory_end(int area) {
  if (area != 0 && area != 1) return;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_area(c, area);
  host_memory_end(&c.areas[area]);
}

bool host_pac_memory_damaged(int area) {
  if (area != 0 && area != 1) return false;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Damage is found when the area is loaded, so the area must be open before the flag means
  // anything.
  ensure_area(c, area);
  return c.areas[area].damaged;
}

bool host_pac_memory_kept(int area) {
  if (area != 0 && area != 1) return false;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ensure_area(c, area);
  return host_memory_kept(&c.areas[area]);
}

uint64_t host_pac_memory_blocks_written(int area) {
  if (area != 0 && area != 1) return 0;
  Controller& c = ctl();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Does not open the area, unlike the queries above: asking for the count must not load or create
  // a file, and an area not yet used gives 0.
  return c.areas[area].blocks_written;
}
