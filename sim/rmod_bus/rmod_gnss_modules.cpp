// The satellite receiver module and the data logger module.
//   GNSS52   #AA: "!AA", the UTC time hhmmss, ".000,", the latitude ddmm.mmm, ",,", N or S,
//            ",", the longitude dddmm.mmm, ",,", E or W, ",", the fix digit, ",", and the
//            satellite count (two digits from 10 on: the reply is one character longer);
//            $AAD: "!AA" (the date is latched); #AA4: "!AA" and the date ddmmyy; @AA0 or
//            @AA1: the digital output, '>'. Its clock runs on from the utc key.
//   925N314  #AA: '>' and three values "sddd.dd".
// Keys (GNSS52): utc = YYYY-MM-DD hh:mm:ss, lat = ddmm.mmm H, lon = dddmm.mmm H (H the
// hemisphere character as sent: N, S, E, W, or 9 for none), fix = D, sats = N. State: do,
// utc. Keys (925N314): vK = value (-999.99..999.99), fieldK = the seven characters as sent.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

class GnssModule : public RmodModule {
 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    start();
    int y, mo, d, h, mi, s;
    now(&y, &mo, &d, &h, &mi, &s);
    char text[64];
    if (first == '#' && body.empty()) {
      std::snprintf(text, sizeof text, "%02d%02d%02d.000,%s,,%c,%s,,%c,%c,%d", h, mi, s,
                    lat_.c_str(), north_, lon_.c_str(), east_, fix_, sats_);
      *reply = ack() + text;
      return true;
    }
    if (first == '$' && body == "D") {
      *reply = ack();
      return true;
    }
    if (first == '#' && body == "4") {
      std::snprintf(text, sizeof text, "%02d%02d%02d", d, mo, y % 100);
      *reply = ack() + text;
      return true;
    }
    if (first == '@' && (body == "0" || body == "1")) {
      if (refusing()) return *reply = ack(), true;
      output_ = body == "1";
      *reply = ">";
      return true;
    }
    return false;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    start();
    const std::string v = host_text::trim(value);
    uint64_t n = 0;
    if (key == "utc") {
      int y, mo, d, h, mi, s;
      if (std::sscanf(v.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6 ||
          y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 ||
          mi < 0 || mi > 59 || s < 0 || s > 59)
        return *why = "utc takes YYYY-MM-DD hh:mm:ss (2000..2099)", false;
      utc_ = days_from_civil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
      set_at_ = now_ns();
      return true;
    }
    if (key == "lat" || key == "lon") {
      // The hemisphere after the number, with or without a space.
      const size_t digits = key == "lat" ? 8 : 9;
      const bool spaced = v.size() == digits + 2 && v[digits] == ' ';
      if ((v.size() != digits + 1 && !spaced) || v[digits - 4] != '.')
        return *why = key + " takes " + (key == "lat" ? "ddmm.mmm H" : "dddmm.mmm H"), false;
      (key == "lat" ? lat_ : lon_) = v.substr(0, digits);
      (key == "lat" ? north_ : east_) = v.back();
      return true;
    }
    if (key == "fix") {
      if (!host_text::parse_uint(v, 9, &n)) return *why = "fix takes a digit", false;
      fix_ = char('0' + n);
      return true;
    }
    if (key == "sats") {
      if (!host_text::parse_uint(v, 99, &n)) return *why = "sats takes 0..99", false;
      sats_ = int(n);
      return true;
    }
    return false;
  }

  void family_state(const std::string& prefix, std::string* text) const override {
    int y, mo, d, h, mi, s;
    now(&y, &mo, &d, &h, &mi, &s);
    char line[128];
    std::snprintf(line, sizeof line, "%sdo = %d\n%sutc = %04d-%02d-%02d %02d:%02d:%02d\n",
                  prefix.c_str(), output_ ? 1 : 0, prefix.c_str(), y, mo, d, h, mi, s);
    *text += line;
  }

  void watchdog_trip() override { output_ = false; }

 private:
  // The clock runs from when the module was first told of the time.
  void start() {
    if (!started_) set_at_ = now_ns(), started_ = true;
  }
  void now(int* y, int* mo, int* d, int* h, int* mi, int* s) const {
    const uint64_t ran = started_ && now_ns() > set_at_ ? now_ns() - set_at_ : 0;
    const int64_t t = utc_ + int64_t(ran / 1'000'000'000ull);
    civil_from_days(t / 86400, y, mo, d);
    const int64_t sec = t % 86400;
    *h = int(sec / 3600);
    *mi = int(sec / 60 % 60);
    *s = int(sec % 60);
  }

  int64_t utc_ = days_from_civil(2024, 1, 1) * 86400;
  uint64_t set_at_ = 0;
  bool started_ = false;
  std::string lat_ = "0000.000", lon_ = "00000.000";
  char north_ = '9', east_ = '9', fix_ = '0';
  int sats_ = 0;
  bool output_ = false;
};

class LoggerModule : public RmodModule {
 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    if (first != '#' || !body.empty()) return false;
    *reply = ">" + field_[0] + field_[1] + field_[2];
    return true;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    if (key.size() < 2 || key.back() < '0' || key.back() > '2') return false;
    const int k = key.back() - '0';
    const std::string base = key.substr(0, key.size() - 1), v = host_text::trim(value);
    if (base == "v") {
      char* end = nullptr;
      const double x = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(std::fabs(x) <= 999.99))
        return *why = key + " takes -999.99..999.99", false;
      char text[40];
      const int hundredths = int(std::lround(std::fabs(x) * 100.0));
      std::snprintf(text, sizeof text, "%c%03d.%02d", x < 0 ? '-' : '+', hundredths / 100,
                    hundredths % 100);
      field_[k] = text;
      return true;
    }
    if (base == "field") {
      if (value.size() != 7) return *why = key + " takes seven characters", false;
      field_[k] = value;
      return true;
    }
    return false;
  }

 private:
  std::string field_[3] = {"+000.00", "+000.00", "+000.00"};
};

}  // namespace

std::unique_ptr<RmodModule> rmod_make_gnss_module(const std::string& product) {
  if (product == "GNSS52") return std::make_unique<GnssModule>();
  if (product == "925N314") return std::make_unique<LoggerModule>();
  return nullptr;
}
