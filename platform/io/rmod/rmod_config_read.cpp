// Reading a module's configuration before its first template command: per module kind one
// query per step and one reply per step, storing the range code of each channel (which the
// analog blocks scale by), or a set-up command, or a firmware or name check.
#include <cstring>

#include "platform/io/rmod/rmod_config_read.h"
#include "platform/io/rmod/rmod_frame.h"
#include "platform/io/rmod/rmod_tables.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

struct Query {
  char first;
  char text[8];
  int n;
  char reply;   // expected first character of the reply
  int length;   // expected reply length without the checksum
};

// How a good reply is taken.
enum Taken { NOT_TAKEN = -1, NEXT_STEP = 0, COMPLETE = 1 };

Query make(char first, const char* text, char reply, int length, int digit = -1) {
  Query q{first, {}, 0, reply, length};
  q.n = int(std::strlen(text));
  std::memcpy(q.text, text, size_t(q.n));
  if (digit >= 0) q.text[q.n++] = kHex[digit & 0xF];
  return q;
}

// Kinds whose channels are read one by one with $AA8C + the channel digit, and how many.
int channel_kind(int32_t kind, bool* mod8) {
  *mod8 = false;
  switch (kind) {
    case 4326: case 94326: *mod8 = true; return 8;
    case 4293: *mod8 = true; return 6;
    case 94293: *mod8 = true; return 7;
    case 4539: return 8;
    case 44152: case 436210: return 10;
    default: return 0;
  }
}

// Kinds read with $AA9 + the channel digit, and how many channels.
int type_kind(int32_t kind) {
  switch (kind) {
    case 4513: return 2;
    case 9439510: case 9439511: return 4;
    case 9445210: case 9445211: return 8;
    default: return 0;
  }
}

bool range_kind(int32_t kind) {
  switch (kind) {
    case 4462: case 4519: case 4235: case 4362: case 4395: case 4619: case 45191: case 94235:
    // The four-output module with digital inputs reports its range as the plain one does;
    // without it every output would be written as 0.
    case 43951:
      return true;
    default: return false;
  }
}

// The query of `kind` at `step`; false when the kind needs no (further) reading.
bool plan(int32_t kind, int step, Query* q) {
  bool mod8;
  if (range_kind(kind) || kind == 4246) {
    if (step > 0) return false;
    *q = make('$', "2", '!', 10);
    return true;
  }
  if (int n = channel_kind(kind, &mod8)) {
    if (step >= n) return false;
    *q = make('$', "8C", '!', 9, mod8 ? step % 8 : step);
    return true;
  }
  if (int n = type_kind(kind)) {
    if (step >= n) return false;
    *q = make('$', "9", '!', 6, step);
    return true;
  }
  switch (kind) {
    case 436220:
      if (step >= 20) return false;
      *q = step < 16 ? make('$', "8C0", '!', 10, step) : make('$', "8C1", '!', 10, step - 16);
      return true;
    case 4354:
      if (step == 0) *q = make('@', "CA", '!', 4);
      else if (step == 1) *q = make('$', "332", '!', 4);
      else if (step == 2) *q = make('$', "2", '!', 10);
      else return false;
      return true;
    case 43541:
      if (step == 0) *q = make('@', "CA", '!', 4);
      else if (step == 1) *q = make('$', "2", '!', 10);
      else return false;
      return true;
    case 94354:
      if (step == 0) *q = make('@', "CA", '!', 4);
      else if (step <= 2) *q = make('$', "8C", '!', 9, step - 1);
      else return false;
      return true;
    case 94164:
      if (step < 6) *q = make('$', "8C", '!', 9, step);
      else if (step < 8) *q = make('$', "9", '!', 7, step - 6);
      else return false;
      return true;
    case 94415:
      if (step == 0) *q = make('$', "2", '!', 10);
      else if (step == 1) *q = make('~', "D04", '!', 4);
      else return false;
      return true;
    case 945961:
      if (step == 0) *q = make('$', "F", '!', 8);
      else if (step == 1) *q = make('~', "D00", '!', 4);
      else return false;
      return true;
    case 943614: case 943618:
      if (step > 0) return false;
      *q = make('@', "SC00", '!', 4);
      return true;
    case 9436208:
      if (step == 0) *q = make('$', "8CF", '?', 4);
      else if (step <= 8) *q = make('$', "8C", '!', 9, step - 1);
      else return false;
      return true;
    case 9436216:
      if (step == 0) *q = make('$', "8CF", '!', 9);
      else if (step <= 16) *q = make('$', "8C", '!', 9, step - 1);
      else return false;
      return true;
    case 9445220:
      if (step > 0) return false;
      *q = make('$', "M", '!', 10);
      return true;
    case 9445221:
      if (step > 0) return false;
      *q = make('$', "M", '!', 11);
      return true;
    default: return false;
  }
}

uint8_t code_at(const uint8_t* r, int i) {
  return uint8_t((rmod_hex_value(r[i]) & 0xF) << 4 | (rmod_hex_value(r[i + 1]) & 0xF));
}

void set_channels(uint8_t* config, int from, int to, uint8_t code) {
  for (int c = from; c <= to && c < RMOD_CONFIG_BYTES - 1; ++c) config[1 + c] = code;
}

// Takes a good reply of `kind` at `step` into the entry's configuration block.
Taken take(int32_t kind, int step, const uint8_t* r, uint8_t* config) {
  bool mod8;
  if (range_kind(kind)) {
    set_channels(config, 0, 19, code_at(r, 3));
    return COMPLETE;
  }
  if (kind == 4246) {
    set_channels(config, 0, 0, rmod_hex_value(code_at(r, 3)));
    return COMPLETE;
  }
  if (int n = channel_kind(kind, &mod8)) {
    set_channels(config, step, step, code_at(r, 6));
    return step + 1 >= n ? COMPLETE : NEXT_STEP;
  }
  if (int n = type_kind(kind)) {
    set_channels(config, step, step, rmod_hex_value(r[3]));
    return step + 1 >= n ? COMPLETE : NEXT_STEP;
  }
  switch (kind) {
    case 436220:
      set_channels(config, step, step, code_at(r, 7));
      return step + 1 >= 20 ? COMPLETE : NEXT_STEP;
    case 4354:
      if (step < 2) return NEXT_STEP;
      set_channels(config, 0, 1, code_at(r, 3));
      return COMPLETE;
    case 43541:
      if (step < 1) return NEXT_STEP;
      set_channels(config, 0, 0, code_at(r, 3));
      return COMPLETE;
    case 94354:
      if (step < 1) return NEXT_STEP;
      set_channels(config, step - 1, step - 1, code_at(r, 6));
      return step >= 2 ? COMPLETE : NEXT_STEP;
    case 94164:
      set_channels(config, step, step, step < 6 ? code_at(r, 6) : code_at(r, 3));
      return step >= 7 ? COMPLETE : NEXT_STEP;
    case 94415:
      if (step == 0) {
        set_channels(config, 0, 19, code_at(r, 3));
        return NEXT_STEP;
      }
      return COMPLETE;
    case 945961:
      if (step == 0)
        return 10 * rmod_hex_value(r[4]) + rmod_hex_value(r[6]) > 23 ? NEXT_STEP : COMPLETE;
      return COMPLETE;
    case 943614: case 943618: return COMPLETE;
    case 9436208: case 9436216: {
      const int last = kind == 9436208 ? 8 : 16;
      if (step >= 1) set_channels(config, step - 1, step - 1, code_at(r, 6));
      return step >= last ? COMPLETE : NEXT_STEP;
    }
    case 9445220:
      // The module's name must name the module the block drives.
      if (r[8] != 'M') return NOT_TAKEN;
      set_channels(config, 0, 7, 2);
      return COMPLETE;
    case 9445221:
      if (r[8] != 'M' || r[9] != '2') return NOT_TAKEN;
      set_channels(config, 0, 7, 6);
      return COMPLETE;
    default: return COMPLETE;
  }
}

}  // namespace

int rmod_build_config_query(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  const int m = t.current_entry;
  Query q;
  if (!plan(t.kind[m], t.config_step, &q)) {
    t.config[m][0] = 1;
    t.config_step = 0;
    return 0;
  }
  rmod_send_request(index, q.first, t.address_hex[m], reinterpret_cast<const uint8_t*>(q.text),
                    q.n);
  t.alive_sent = 0;
  t.sent_at = now;
  return 1;
}

int rmod_parse_config_reply(int index) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  const int m = t.current_entry;
  Query q;
  if (!plan(t.kind[m], t.config_step, &q)) return 0;
  // More than 99 characters end the reception: no reply is that long.
  if (w.received >= RMOD_REPLY_MAX) return 0;
  rmod_receive(index);
  if (!rmod_reply_complete(index, q.reply, q.length, true)) return 0;
  switch (take(t.kind[m], t.config_step, w.reply, t.config[m])) {
    case NOT_TAKEN: return 0;
    case NEXT_STEP: ++t.config_step; return 1;
    case COMPLETE:
      t.config[m][0] = 1;
      t.config_step = 0;
      return 1;
  }
  return 0;
}

int rmod_config_step_optional(const PollTable* t) {
  const int32_t kind = t->kind[t->current_entry];
  if ((kind == 94415 || kind == 945961) && t->config_step == 1) return 1;
  return kind == 943614 || kind == 943618 ? 1 : 0;
}
