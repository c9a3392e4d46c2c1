// The two serial-port blocks on the serial port layer: a STRING line and a byte-array line.
#include <random>

#include "platform/com_port.h"
#include "stdlib/fb_common.h"

using fb::Array;
using fb::Call;
using fb::ClassDesc;

namespace {

static_assert(sizeof(ComPort) <= 48);

// A port record restored from a hot-restart image names a handle of another process run:
// the record carries the run's token in its owner word, and a record without this run's
// token is treated as closed and never used.
uint32_t run_token() {
  static const uint32_t token = [] {
    std::random_device rd;
    uint32_t t = rd();
    return t ? t : 1u;
  }();
  return token;
}

ComPort& port_of(Call& c) {
  ComPort& p = c.rec<ComPort>();
  if (com_is_open(&p) && p.words[0] != run_token()) com_init_port(&p);
  return p;
}

// Opens (tried again on every call until it succeeds) or closes the port as RUN says.
bool follow_run(Call& c, ComPort& p, bool run, uint32_t settings_arg) {
  if (run && !com_is_open(&p)) {
    char settings[256] = {};
    if (const Q7String* s = Q7Str_GetRecord(c.db, c.word(settings_arg)))
      std::memcpy(settings, Q7Str_Text(s), s->length <= s->capacity ? s->length : s->capacity);
    if (com_open(&p, settings)) p.words[0] = run_token();
  } else if (!run && com_is_open(&p)) {
    com_close(&p);
  }
  return com_is_open(&p);
}

// RUN, SND, settings, send data | OPEN, RCV, send refused, received data. The outputs are
// written whatever their locks.
void serio(Call& c) {
  ComPort& p = port_of(c);
  bool open = follow_run(c, p, c.in_bool(0), 2);
  bool received = false, refused = false;
  uint8_t* in = Q7DB_GetStringRecord(c.db, c.word(7));
  if (in) in[1] = 0, in[2] = 0;
  if (open) {
    if (in) {
      int n = com_recv(&p, in[0], in + 2);
      if (n > 0) {
        in[1] = uint8_t(n);
        in[2 + n] = 0;
        received = true;
      }
    }
    const Q7String* out = Q7Str_GetRecord(c.db, c.word(3));
    if (c.in_bool(1) && out && out->length > 0) {
      uint32_t n = out->length <= out->capacity ? out->length : out->capacity;
      if (com_send(&p, int(n), Q7Str_Text(out)) == 0) refused = true;
    }
  }
  c.out_bool(4, open, true);
  c.out_bool(5, received, true);
  c.out_bool(6, refused, true);
}

// RUN, settings, send array, send offset, send length, receive array, receive offset,
// receive maximum | OPEN, sent, received. Sends on every call whose length is not 0.
void serio_b(Call& c) {
  ComPort& p = port_of(c);
  bool open = follow_run(c, p, c.in_bool(0), 1);
  int32_t sent = 0, received = 0;
  if (open) {
    const int64_t so = c.in_dint(4), sn = c.in_dint(5);
    Array tx = fb::array_arg(c, Q7T_USINT, 2);
    if (sn > 0 && so >= 0 && so + sn <= tx.n) sent = com_send(&p, int(sn), tx.p + so);
    const int64_t ro = c.in_dint(8), rn = c.in_dint(9);
    Array rx = fb::array_arg(c, Q7T_USINT, 6);
    if (rn > 0 && ro >= 0 && ro + rn <= rx.n) received = com_recv(&p, int(rn), rx.p + ro);
  }
  c.out_bool(10, open, true);
  c.out_dint(11, sent, true);
  c.out_dint(12, received, true);
}

void serial_init(Call& c) { com_init_port(&c.rec<ComPort>()); }
// A hot restart never goes on with the port it restored: a port this run opened is closed,
// and the next call with RUN opens it again.
void serial_restart(Call& c) {
  ComPort& p = port_of(c);
  if (com_is_open(&p)) com_close(&p);
  com_init_port(&p);
}

constexpr ClassDesc kSerio{21, 48, 0, 8, serio, serial_init, serial_restart, serial_restart};
constexpr ClassDesc kSerioB{55, 48, 1, 13, serio_b, serial_init, serial_restart, serial_restart};

constexpr fb::Entry kBlocks[] = {fb::entry<&kSerio>(), fb::entry<&kSerioB>()};

}  // namespace

Q7FbHandler Q7Fb_SerialHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }
