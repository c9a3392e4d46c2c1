/*
 * Checks how the driver turns its start-up words into a DrvOptions, and how the first line of a
 * text may then replace the extra port. The parse helper puts a program path in front of the given
 * words and hands back both the result and the options, which the tests compare with tables. The
 * extra-port test begins with the same helper, so its text is applied over whatever the command
 * line had set. The rotary test stands apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/drv_options.h"

namespace {

struct Parsed {
  DrvOptionsResult result;
  DrvOptions options;
};

// The options start out zeroed, so the port 502 and the start flag expected with no words must
// come from drv_parse_options itself. The list is taken by value because the program path is
// inserted into it.
Parsed parse(std::vector<const char*> words) {
  words.insert(words.begin(), "\\System_Disk\\Trelvane\\trelvane_rx_5000.exe");
  Parsed p{};
  p.result = drv_parse_options(int(words.size()), words.data(), &p.options);
  return p;
}

struct OptionCase {
  const char* label;
  std::vector<const char*> words;
  DrvOptionsResult result;
  uint16_t port;
  bool start;
  bool hot;
  const char* extra_port;  // nullptr: none
};

// A refused port leaves the value set so far: /port=700 then /port=x gives 700, and with no
// earlier word the default 502 stays. /hot sets hot and clears start while /wait only clears
// start, so the two together give the same answer in either order.
TEST(DrvOptions, Table) {
  const OptionCase cases[] = {
      {"defaults", {}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"port", {"/port=1502"}, DRV_OPTIONS_RUN, 1502, true, false, nullptr},
      {"port any case", {"/PORT=600"}, DRV_OPTIONS_RUN, 600, true, false, nullptr},
      {"port 0 listens nowhere", {"/port=0"}, DRV_OPTIONS_RUN, 0, true, false, nullptr},
      {"port 65535", {"/port=65535"}, DRV_OPTIONS_RUN, 65535, true, false, nullptr},
      {"port 65536 refused", {"/port=65536"}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"port not a number", {"/port=12ab"}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"port negative", {"/port=-1"}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"port empty", {"/port="}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"bad port keeps the earlier one", {"/port=700", "/port=x"}, DRV_OPTIONS_RUN, 700, true,
       false, nullptr},
      {"huge port does not wrap", {"/port=4294967798"}, DRV_OPTIONS_RUN, 502, true, false,
       nullptr},
      {"later port wins", {"/port=1", "/port=2"}, DRV_OPTIONS_RUN, 2, true, false, nullptr},
      {"hot", {"/hot"}, DRV_OPTIONS_RUN, 502, false, true, nullptr},
      {"hot any case", {"/HoT"}, DRV_OPTIONS_RUN, 502, false, true, nullptr},
      {"wait", {"/wait"}, DRV_OPTIONS_RUN, 502, false, false, nullptr},
      {"wait then hot", {"/wait", "/hot"}, DRV_OPTIONS_RUN, 502, false, true, nullptr},
      {"hot then wait", {"/hot", "/wait"}, DRV_OPTIONS_RUN, 502, false, true, nullptr},
      {"wait is case-sensitive", {"/WAIT"}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
      {"com word", {"/COM2,9600,N,8,1"}, DRV_OPTIONS_RUN, 502, true, false, "COM2,9600,N,8,1"},
      {"com lower case", {"/com3"}, DRV_OPTIONS_RUN, 502, true, false, "com3"},
      {"other words ignored", {"-x", "hot", "/porty"}, DRV_OPTIONS_RUN, 502, true, false,
       nullptr},
      {"question mark", {"?"}, DRV_OPTIONS_HELP, 502, true, false, nullptr},
      {"slash question mark", {"/?"}, DRV_OPTIONS_HELP, 502, true, false, nullptr},
      {"question mark after port", {"/port=1502", "?"}, DRV_OPTIONS_HELP, 1502, true, false,
       nullptr},
      {"question mark must be exact", {"??", "/??"}, DRV_OPTIONS_RUN, 502, true, false, nullptr},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result);
    // For a help result only the result itself is compared; the port and flags written in those
    // rows are not looked at.
    if (c.result == DRV_OPTIONS_HELP) continue;
    EXPECT_EQ(p.options.tcp_port, c.port);
    EXPECT_EQ(p.options.start, c.start);
    EXPECT_EQ(p.options.hot, c.hot);
    EXPECT_EQ(p.options.has_extra_port, c.extra_port != nullptr);
    if (c.extra_port) {
      EXPECT_STREQ(p.options.extra_port, c.extra_port);
    }
  }
}

TEST(DrvOptions, OverlongComWordIsRefused) {
  // Without its slash the word has 5 + 300 = 305 characters. It must be dropped whole, not cut
  // short, and leave the com4 of the earlier word in place.
  std::string word = "/COM1," + std::string(300, '9');
  Parsed p = parse({"/com4", word.c_str()});
  EXPECT_STREQ(p.options.extra_port, "com4");
}

TEST(DrvExtraPorts, FirstLine) {
  struct Case {
    const char* label;
    std::string text;
    const char* com_word;  // from the command line, or nullptr
    DrvExtraPortResult result;
    // With nullptr, the result decides what is checked: the text's own first line after
    // DRV_EXTRA_PORT_SET, otherwise that no port is set.
    const char* extra_port;
  };
  const Case cases[] = {
      {"empty file", "", nullptr, DRV_EXTRA_PORT_NONE, nullptr},
      {"upper case", "COM2,9600,N,8,1\r\nrest", nullptr, DRV_EXTRA_PORT_SET, "COM2,9600,N,8,1"},
      {"lower case overrides /com", "com1,19200,E,8,1\n", "/COM5", DRV_EXTRA_PORT_SET,
       "com1,19200,E,8,1"},
      {"no line end", "Com3", nullptr, DRV_EXTRA_PORT_SET, "Com3"},
      {"other beginning ignored", "# COM2\nCOM3\n", "/COM5", DRV_EXTRA_PORT_NONE, "COM5"},
      {"too short", "CO\n", nullptr, DRV_EXTRA_PORT_NONE, nullptr},
      {"empty first line", "\nCOM2\n", nullptr, DRV_EXTRA_PORT_NONE, nullptr},
      {"254 characters fit", "COM" + std::string(251, '1') + "\n", nullptr, DRV_EXTRA_PORT_SET,
       nullptr},
      {"255 characters refused", "COM" + std::string(252, '1'), "/COM5",
       DRV_EXTRA_PORT_TOO_LONG, "COM5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed p = c.com_word ? parse({c.com_word}) : parse({});
    EXPECT_EQ(drv_apply_extra_ports_text(c.text.data(), c.text.size(), &p.options), c.result);
    if (c.extra_port) {
      EXPECT_TRUE(p.options.has_extra_port);
      EXPECT_STREQ(p.options.extra_port, c.extra_port);
    } else if (c.result == DRV_EXTRA_PORT_SET) {
      // Reached by the 254-character row alone: 3 + 251 characters, then the line end, which
      // substr leaves out.
      EXPECT_EQ(std::string(p.options.extra_port), c.text.substr(0, 254));
    } else {
      EXPECT_FALSE(p.options.has_extra_port);
    }
  }
}

// Of the positions tried only 7 and 9 change, both to 0; their neighbours 6, 8 and 10 come back as
// they are.
TEST(DrvRotary, RedundantRolesReadAsZero) {
  const int32_t in[] = {0, 1, 6, 7, 8, 9, 10, 15};
  const int32_t out[] = {0, 1, 6, 0, 8, 0, 10, 15};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    EXPECT_EQ(drv_normalize_rotary(in[i]), out[i]) << in[i];
}

}  // namespace
