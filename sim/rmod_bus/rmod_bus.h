// The simulated remote-module bus: a multi-drop serial line of module models, written from
// the modules' side. It hears the requests a host sends (one leading character, the module
// address as two hexadecimal digits, the command, an optional two-character checksum and a
// carriage return), lets the addressed module answer, and paces the answers at the bus's
// baud rate (10 bits a byte; the requests are taken as having been on the line as long).
// Each module keeps its own state: its inputs and outputs, its host watchdog (tripped when
// no host-alive broadcast "~**" comes within its time-out; it then refuses outputs until its
// status is reset), and its configuration. A module can misbehave on request.
//
// One library, used two ways: linked into tests (RmodBusDevice plays the bus inside the
// driver as a serial device), and as the executable rmod_bus on a pseudo-terminal.
// Module kinds are a table (rmod_kinds.cpp): a family of modules adds one line there and a
// file of its own with its factory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

// What a module is asked to do wrong, from the control file: "silent" (no reply), "late MS"
// (the reply MS later), "firstchar" (a wrong first character), "badsum" (a wrong checksum),
// "extra" (one character more before the checksum), "flood" (300 characters, no carriage
// return), "pieces N" (the reply in N pieces, 20 ms apart) or "none".
struct RmodFault {
  enum Kind : uint8_t { NONE, SILENT, LATE, FIRSTCHAR, BADSUM, EXTRA, FLOOD, PIECES } kind = NONE;
  uint32_t value = 0;  // LATE: milliseconds; PIECES: the number of pieces
};
// Parses a fault; false with the reason.
bool rmod_parse_fault(const std::string& text, RmodFault* out, std::string* why);

// The bus settings a module sees.
struct RmodLine {
  uint32_t baud = 9600;
  bool checksum = false;
};

class RmodModule {
 public:
  virtual ~RmodModule() = default;
  // The module is put on the bus at `address` (1..255), powered on at `now_ns`.
  void attach(int address, const std::string& product, const RmodLine& line, uint64_t now_ns);
  int address() const { return address_; }
  const std::string& product() const { return product_; }

  // A command addressed to the module (its first character and the characters after the
  // address, checksum and carriage return taken off), heard at `now_ns`. The reply text
  // without checksum and carriage return; false: the module does not answer.
  bool handle(char first, const std::string& body, uint64_t now_ns, std::string* reply);
  // The host-alive broadcast.
  void alive(uint64_t now_ns);
  // Time passes: the host watchdog trips when its time-out passed without a broadcast.
  void tick(uint64_t now_ns);

  // A key of the module's configuration line or of the control file ("di3 = 1",
  // "fault = silent", "wdt = 3000", ...); false with the reason.
  bool set_key(const std::string& key, const std::string& value, std::string* why);
  // The control file is read again: faults it no longer names are over.
  void keys_begin() { fault = RmodFault{}; }
  // The module's lines for the state file, each "<prefix><key> = value\n".
  void state(const std::string& prefix, std::string* text) const;

  bool watchdog_on() const { return wd_on_; }
  uint32_t watchdog_tenths() const { return wd_tenths_; }
  bool watchdog_tripped() const { return tripped_; }
  uint32_t commands() const { return commands_; }

  RmodFault fault;

 protected:
  // The family's own commands, asked before the common ones; false: not one of them (then
  // the common commands, else the module answers "?AA"). An empty reply: no answer.
  virtual bool command(char first, const std::string& body, std::string* reply) = 0;
  virtual bool family_key(const std::string& key, const std::string& value, std::string* why) {
    return false;
  }
  virtual void family_state(const std::string& prefix, std::string* text) const {}
  // The host watchdog tripped: outputs go to their safe values.
  virtual void watchdog_trip() {}
  // The type code the module reports in its configuration ($AA2).
  virtual uint8_t type_code() const { return 0x40; }
  // The module's name ($AAM); its product by default.
  virtual std::string name() const { return name_.empty() ? product_ : name_; }

  // The latest time the module was told of (a command, a broadcast or time passing), for
  // models whose state runs with time (counters, a receiver's clock).
  uint64_t now_ns() const { return now_ns_; }

  // "!AA" or ">", the usual reply beginnings.
  std::string ack() const { return "!" + address_text(); }
  std::string address_text() const;
  // Outputs are refused while the host watchdog has tripped.
  bool refusing() const { return tripped_; }
  const RmodLine& line() const { return line_; }

 private:
  bool common(char first, const std::string& body, uint64_t now_ns, std::string* reply);

  int address_ = 0;
  std::string product_, name_;
  RmodLine line_;
  bool wd_on_ = false;
  uint32_t wd_tenths_ = 0;
  bool tripped_ = false;
  uint64_t last_alive_ = 0;
  uint64_t now_ns_ = 0;
  uint32_t commands_ = 0;
};

// Hexadecimal digits as the modules write them (upper case, most significant first), and a
// digit's value as they read it (-1 for no digit).
std::string rmod_hex(uint32_t value, int digits);
int rmod_hex_digit(char c);
// A key with a channel number at its end: "ai3" gives "ai" and 3, "range" "range" and -1.
std::string rmod_channel_key(const std::string& key, int* channel);

// The kinds table: the model of a product ("4526", "94143", ...), or null when no family has
// it.
std::unique_ptr<RmodModule> rmod_make_module(const std::string& product);

class RmodBus {
 public:
  // The bus's configuration file: "baud = N", "checksum = 0|1" and one line per module,
  // "addrN = product key=value ...". Lines that cannot be used are left out and described in
  // `errors` with their line numbers; false when there were any.
  bool configure(const std::string& text, uint64_t now_ns, std::string* errors);
  const RmodLine& line() const { return line_; }

  // The control file: "addrN.<key> = value" lines for live values and faults. Read again
  // whole: faults it no longer names are over. False when a line was left out (see errors).
  bool control(const std::string& text, std::string* errors);
  // One "addrN.<key>" with its value (the control file's or another source's).
  bool control_key(const std::string& key, const std::string& value, std::string* why);
  void control_begin();

  // Bytes the host sent, arriving at `now_ns`.
  void receive(const uint8_t* data, size_t n, uint64_t now_ns);
  // Reply bytes that have arrived at the host by `now_ns`: at most `max` into `out`.
  size_t take(uint8_t* out, size_t max, uint64_t now_ns);
  size_t arrived(uint64_t now_ns) const;
  // When the next reply byte arrives; UINT64_MAX when none is on its way.
  uint64_t next_due() const;
  // The host discards what it received: what has arrived goes, what is on the line comes.
  void drop_arrived(uint64_t now_ns);
  void drop_all();
  void tick(uint64_t now_ns);

  // The state file: the bus's counters, then each module's outputs, host watchdog and
  // configuration.
  std::string state_text(const std::string& prefix = "") const;
  RmodModule* module(int address);
  // Puts a model no family lists on the bus (for tests); false when the address is taken.
  bool attach(int address, const std::string& product, std::unique_ptr<RmodModule> m,
              uint64_t now_ns);
  size_t modules() const { return modules_.size(); }

  struct Counters {
    uint32_t requests = 0;       // whole requests heard (broadcasts included)
    uint32_t broadcasts = 0;
    uint32_t refused = 0;        // requests left unanswered: bad checksum, no such module
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
  } counters;
  // The last requests heard (up to 50000), as sent: checksum included, carriage return not.
  std::deque<std::string> heard;

 private:
  void request(uint64_t at);
  void schedule(const RmodModule& m, std::string reply, uint64_t at);
  uint64_t byte_ns() const { return 10'000'000'000ull / line_.baud; }

  struct Byte {
    uint8_t value;
    uint64_t due;
  };
  RmodLine line_;
  std::map<int, std::unique_ptr<RmodModule>> modules_;
  std::string pending_;     // request characters heard so far
  uint64_t in_end_ = 0;     // when the last request byte finished on the line
  uint64_t out_end_ = 0;    // when the last reply byte will have left
  std::deque<Byte> out_;
};
