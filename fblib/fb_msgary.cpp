// MSGARY_W (CODE DINT, TEXT STRING, OK BOOL): appends a time-stamped alarm message to the
// alarm file the HMI program reads, "\EMAIL_ETH\g_alarm\current_alarm.bin": 30 records of
// 300 bytes (time stamp, message of at most 255 characters, two zero bytes, zero fill).
// The shared registers count the records: 8207 written, 8208 read by the HMI, 8209 non-zero
// while the HMI reads the file.
#include <cstdio>
#include <cstring>

#include "core/os/q7_clock.h"
#include "fblib/fb_args.h"
#include "fblib/fb_msgary.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"

namespace {

constexpr const char* kAlarmFile = "\\EMAIL_ETH\\g_alarm\\current_alarm.bin";
constexpr const char* kAlarmFolder = "\\email_eth\\g_alarm";
constexpr int kRecords = 30;
constexpr int kRecordSize = 300;
constexpr uint32_t kWritten = FLEET_REG_ALARM_WRITTEN, kRead = FLEET_REG_ALARM_READ,
                   kBusy = FLEET_REG_ALARM_BUSY;

int16_t get_reg(uint32_t address) {
  int16_t v = 0;
  UserShare_Get_Short(address, &v);
  return v;
}

void restart_counts() {
  UserShare_Set_Short(kWritten, 0);
  UserShare_Set_Short(kRead, 0);
}

// The file for update; a missing one is made, zero-filled (the counts then restart).
FILE* open_alarm_file(int16_t* written) {
  if (FILE* f = host_fopen(kAlarmFile, "r+b")) return f;
  FILE* f = host_fopen(kAlarmFile, "w+b");
  if (!f) {
    CreateDirectory(kAlarmFolder, nullptr);
    f = host_fopen(kAlarmFile, "w+b");
    if (!f) return nullptr;
  }
  static const uint8_t zeros[kRecordSize] = {};
  for (int n = 0; n < kRecords; ++n) {
    if (host_fwrite(zeros, 1, sizeof zeros, f) != sizeof zeros) {
      host_fclose(f);
      return nullptr;
    }
  }
  *written = 0;
  restart_counts();
  return f;
}

// The record's bytes: time stamp, message, two zeros; the length.
size_t make_record(int32_t code, const Q7String* text, char* out) {
  static const char kSeparator[4] = {',', ';', '.', '@'};  // codes -9, -8, -7, -6
  const ClockSnapshot c = Q7Os_ReadClock();
  int n = snprintf(out, 32, "%4d/%2d/%2d%c%2d:%2d:%2d,", c.year, c.month, c.day,
                   kSeparator[code + 9], c.hour, c.minute, c.second);
  size_t at = n < 0 ? 0 : n > 31 ? 31 : size_t(n);
  if (text) {
    const char* chars = Q7Str_Text(text);
    for (uint32_t k = 0; k < text->length && k < 255 && chars[k] != 0; ++k)
      out[at++] = chars[k] == '\r' || chars[k] == '\n' ? ' ' : chars[k];
  }
  out[at++] = 0;
  out[at++] = 0;
  return at;
}

}  // namespace

namespace fbh {

FB_HANDLER(msgary_w) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 2);
  fb::set_bool(db, ok, false);
  const int32_t code = fb::get_dint(db, fb::word(args, 0));
  if (code < -9 || code > -6) return 0;
  int16_t written = get_reg(kWritten);
  const int16_t read = get_reg(kRead), busy = get_reg(kBusy);
  if (busy == 0 && read >= written) {
    written = 0;
    restart_counts();
  }
  // Full, or a count (from the HMI's side of the registers) that names no record.
  if (written < 0 || written >= kRecords) return 0;
  FILE* f = open_alarm_file(&written);
  if (!f) return 0;
  char record[32 + 255 + 2];
  const size_t n = make_record(code, fb::string(db, fb::word(args, 1)), record);
  bool done = fseek(f, long(written) * kRecordSize, SEEK_SET) == 0 &&
              host_fwrite(record, 1, n, f) == n;
  if (host_fclose(f) != 0) done = false;
  if (!done) return 0;
  UserShare_Set_Short(kWritten, int16_t(written + 1));
  fb::set_bool(db, ok, true);
  return 0;
}

}  // namespace fbh
