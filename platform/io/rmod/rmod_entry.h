// The remote-module blocks' side of the poll tables: a block registers one entry with its
// module's address, kind and command template on the first cycle of a run (and again on the
// relink cycle), and then reaches that entry, and only that entry, every cycle: it writes
// its output values into the template's command characters and reads its input values from
// the reply room. Every block family uses these, whatever its module.
#pragma once

#include <cstdint>

struct PollTable;

// A command template as a block builds it: the commands in order, each with the characters
// that follow the address (output digits included, as the block first writes them), the
// expected first character and length of the reply (the first character and the carriage
// return counted, the checksum not), and room for the reply.
class RmodTemplate {
 public:
  RmodTemplate& command(char first, const char* text, char reply_first, int reply_length);
  const uint8_t* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }
  int commands() const { return bytes_[0]; }
  // False when a command did not fit (more than 12 commands, a text past 94 characters, a
  // reply length outside 2..100, or past 120 bytes in all): such a template registers
  // nothing.
  bool ok() const { return ok_; }

 private:
  uint8_t bytes_[120] = {0};
  uint32_t size_ = 1;
  bool ok_ = true;
};

// What a block family registers: its module kind, its entry flags (bit 0: the module takes
// part in the status and watchdog sweeps), the template bytes it reserves and the template.
struct RmodEntryLayout {
  int32_t kind;
  uint8_t flags;
  uint16_t reserved;
  const RmodTemplate* tpl;
};

// A block's entry, valid for this call only.
class RmodEntry {
 public:
  RmodEntry() = default;
  RmodEntry(PollTable* t, int d, bool fresh = false) : t_(t), d_(d), fresh_(fresh) {}
  bool valid() const { return t_ != nullptr; }
  int index() const { return d_; }
  // This call registered the entry: appended it on the registration cycle, or anew (or
  // readdressed) for a changed PORT or ADDR. A block that publishes its instance by table
  // and address (the counter blocks) does so then.
  bool fresh() const { return fresh_; }

  void set_enable(bool on);
  bool enable_prev() const;
  void set_enable_prev(bool on);
  bool polled() const;           // a request of the entry was answered or timed out
  bool ok() const;               // entry_ok: the last passes were answered
  bool config_done() const;      // the module's configuration has been read
  uint8_t range_code(int channel) const;  // channel 0..30, 0 outside
  // Sends command k in the next pass (the first command goes out in every pass anyway).
  void mark(int k);
  // The characters of command k after the address, for the block to write into; null when
  // the template has no command k. `length` gets their number.
  char* text(int k, int* length);
  // The reply room of command k: the reply's characters after its first one.
  const char* room(int k, int* length) const;

 private:
  PollTable* t_ = nullptr;
  int d_ = -1;
  bool fresh_ = false;
};

// The block's entry for this cycle, or an invalid entry when the block is to report not OK:
// the port (1..37) has no table, the address is outside 1..255, the table had no room at
// registration, or the block holds no entry of this run. `entry_index` is the first byte of
// the block's instance data; `owner` identifies the instance (its data's address).
// On the first and the relink cycle the block registers (once, however often it is called);
// a block refused there stays unregistered (255) until the next relink. A block whose PORT or
// ADDR changed after registration registers anew for the module it now names: a new entry in
// the table of the new port, or the same entry readdressed on the same port; its old entry
// is no longer polled. A block that was never registered in this run (first called after
// the registration cycle) is refused.
RmodEntry rmod_entry_for(uint8_t* entry_index, const void* owner, int32_t port,
                         int32_t address, const RmodEntryLayout& layout);
