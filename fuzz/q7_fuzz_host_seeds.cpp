// Seeds of the settings and usrlib targets: the settings files the host tests, the driver
// tests and the demo write, and the user libraries the usrlib tests build, in the targets'
// input layouts (fuzz/q7_settings_fuzz.cpp, fuzz/q7_usrlib_fuzz.cpp).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Save(const std::string& dir, const std::string& name, const Bytes& bytes) {
  return q7fuzz::SaveSeed(dir, name, bytes);
}

// A settings input: the file's number (0 controller.txt, 1 registry.txt, 2 serial_ports.txt,
// 3 extra_ports.txt) with the port a serial open asks for, then the text.
Bytes Settings(int file, int port, const std::string& text) {
  // The file number takes the low two bits and the port the six above, so a port must stay below
  // 64. File 2 with port 12 gives 2 | 48 = 0x32.
  Bytes b{uint8_t(file | (port << 2))};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// A name is a count of UTF-16 units in one byte, then each unit low byte first, unlike the
// big-endian numbers of ScriptWriter. u"UCOUNT" starts 06 55 00 43 00, and an empty name is the
// single byte 0.
void Name(Bytes& b, const std::u16string& name) {
  b.push_back(uint8_t(name.size()));
  for (char16_t c : name) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
}

// A text of twice n characters from `text` (repeated to fill).
void Text(Bytes& b, const std::string& text) {
  // The count byte holds half the length, rounded up, and the modulo fills an odd text from its
  // start. The 17 characters of user_c's info give n = 9 and 18 characters, the last one 'U'
  // again. Library writes 0xFF for a missing text, so n must stay below that: at most 508
  // characters.
  size_t n = (text.size() + 1) / 2;
  b.push_back(uint8_t(n));
  for (size_t k = 0; k < 2 * n; ++k) b.push_back(uint8_t(text[k % text.size()]));
}

// One library as a seed describes it. When `many` is 0 or more, Library leaves `names` out.
struct Lib {
  std::vector<std::u16string> names;
  std::string info, version;
  int many = -1;  // >= 0: 1000 + many generated names
};

void Library(Bytes& b, const Lib& lib) {
  // 0xFE stands where the count of names would, so a list of names must be shorter than that. The
  // byte after it is the number above 1000: 24 asks for 1024 names.
  if (lib.many >= 0) {
    b.push_back(0xFE);
    b.push_back(uint8_t(lib.many));
  } else {
    b.push_back(uint8_t(lib.names.size()));
    for (const std::u16string& n : lib.names) Name(b, n);
  }
  // An empty string is written as the mark 0xFF instead of a count, so no seed made here carries a
  // text of length 0.
  if (lib.info.empty()) b.push_back(0xFF); else Text(b, lib.info);
  if (lib.version.empty()) b.push_back(0xFF); else Text(b, lib.version);
}

// The options byte comes first and the two libraries follow in this order for all options;
// valid-swapped differs from valid-both only in bit 0 of that byte.
Bytes UserLibs(uint8_t options, const Lib& user_c, const Lib& brevantix) {
  Bytes b{options};
  Library(b, user_c);
  Library(b, brevantix);
  return b;
}

}  // namespace

// Each result is and-ed into `ok`, so one failed file does not keep the later ones from being
// written, and the caller still gets false.
bool HostSettingsSeeds(const std::string& dir) {
  bool ok = true;
  // SaveSeed makes just the last folder of its path, so `dir` itself must exist before this runs.
  const std::string settings = dir + "/settings", usrlib = dir + "/usrlib";
  // controller.txt: the host tests' files and lines, and the demo's.
  ok &= Save(settings, "controller-host-test", Settings(0, 0,
      "# simulated controller\nslots = 3\nrotary = 9\ndip = 0xA5\nserial = 00112233445566778899\n"
      "battery1 = good\nbattery2 = low\nsd = 1\nslot 1 = plain 0x42\n"));
  // The bad values sit next to plausible limits: 16 needs a fifth bit, 256 a ninth, and the twenty
  // nines do not fit in 64 bits. A well-formed line, without spaces round its sign, comes last,
  // after all the broken ones.
  ok &= Save(settings, "controller-malformed", Settings(0, 0,
      "slots = 9\nslots = -1\nrotary = 16\ndip = 256\nserial = xyz\nserial = 0123\n"
      "battery1 = maybe\nslot 8 = plain\nslot 1 = plain 300\nnonsense\ncolour = red\n"
      "slots = 99999999999999999999\n\x01\xff=\x80\n=\nslots=2\n"));
  ok &= Save(settings, "controller-demo", Settings(0, 0,
      "# Simulated controller (keys in docs/root.md)\nslots = 8\nrotary = 0\ndip = 0\n"
      "serial = 0000000000000001\nbattery1 = good\nbattery2 = good\nslot0 = 6231\nslot1 = 6251\n"));
  ok &= Save(settings, "controller-ports-clock", Settings(0, 0,
      "realtime = 0\nhmi_port = 15555\nsched_port = 0x1234\nclock = held\nlan1 = lo\n"
      "lan2 = eth0\nsd = off\n"));
  ok &= Save(settings, "controller-boards", Settings(0, 0,
      "slots = 8\nslot0 = 6183\nslot1 = 6361\nslot2 = 6362\nslot3 = 6395\nslot4 = 6549\n"
      "slot5 = 94329\nslot6 = 94Q62\nslot7 = 6231 99\n"));
  // registry.txt: the host tests' and the demo's values, the driver's keys.
  ok &= Save(settings, "registry-host-test", Settings(1, 0,
      "# LAN settings\n[Comm\\LAN1\\Parms\\TcpIp]\nIpAddress = multi:\"192.168.1.10\", \"10.0.0.1\"\n"
      "Subnetmask = multi:\"255.255.255.0\"\nGateway = \"192.168.1.1\"\n[comm\\ndispower]\n"
      "LAN1 = dword:4\n"));
  // A key before any section, a section line without its closing bracket, a quoted value left
  // open, a dword that is no number, and one that is just past 32 bits. Good lines stand between
  // them.
  ok &= Save(settings, "registry-malformed", Settings(1, 0,
      "Orphan = \"x\"\n[Comm\\LAN2\\Parms\\TcpIp\n[Comm\\LAN2\\Parms\\TcpIp]\n"
      "IpAddress = multi:\"1.2.3.4\nBad = dword:zz\nBig = dword:0x100000000\nNoEquals\n"
      "Subnetmask = multi:\"255.0.0.0\"\n"));
  ok &= Save(settings, "registry-demo-driver", Settings(1, 0,
      "[Comm\\LAN1\\Parms\\TcpIp]\nIpAddress = multi:\"127.0.0.1\"\nSubnetmask = multi:\"255.0.0.0\"\n"
      "[Comm\\LAN2\\Parms\\TcpIp]\nIpAddress = multi:\"0.0.0.0\"\nSubnetmask = multi:\"0.0.0.0\"\n"
      "[Comm\\Trelvane\\EventServer]\nKey1 = dword:0\nKey2 = dword:7\nKey3 = dword:0xFFFFFFFF\n"
      "Key4 = \"text\"\n[Comm\\Trelvane\\SendFile]\nLoginProof = dword:0x01020304\n"
      "HeaderProof = dword:0x10000\nAnswerProof = dword:0x55\n[Comm\\Trelvane\\Redundancy]\n"
      "MainLink = \"192.168.255.1\"\nPort = dword:9001\n"));
  // serial_ports.txt: the demo's line, the com tests' map, lines the reader refuses.
  ok &= Save(settings, "serial-demo", Settings(2, 1, "com1 = /work/build/com1\n"));
  // The open asks for port 12, whose line carries a comment behind its value. Around it stand
  // numbers at 0, 40 and 41, a name without a number, a line without a sign and one without a
  // value.
  ok &= Save(settings, "serial-map", Settings(2, 12,
      "# ports\nCOM0 = /dev/null\ncom12 = line # comment\ncom40 = x\ncom41 = y\ncom = z\n"
      "com1\ncom2 =\n"));
  // extra_ports.txt: the driver tests' first lines.
  ok &= Save(settings, "extra-com5", Settings(3, 0, "COM5:19200,N,8,1\r\n"));
  ok &= Save(settings, "extra-lower", Settings(3, 0, "com7,9600,N,8,1\r\nCOM8\r\n"));
  ok &= Save(settings, "extra-other", Settings(3, 0, "modem\n"));
  // A single line of 306 characters, counting its newline.
  ok &= Save(settings, "extra-long", Settings(3, 0, "COM2," + std::string(300, '1') + "\n"));

  // User libraries: the usrlib tests' variants.
  const Lib user_c{{u"UCOUNT", u"UTEN"}, "USER_C blocks \xe9t\xe9", "USER_C 1.2"};
  const Lib brevantix{{u"BCOUNT"}, "Brevantix blocks", ""};
  ok &= Save(usrlib, "valid-both", UserLibs(0x0C, user_c, brevantix));
  ok &= Save(usrlib, "valid-swapped", UserLibs(0x0D, user_c, brevantix));
  // An empty Lib still takes its place in the input, as a count of 0 and two 0xFF marks, so that
  // the second library is found behind it.
  ok &= Save(usrlib, "brevantix-alone", UserLibs(0x08 | 2, Lib{}, brevantix));
  ok &= Save(usrlib, "invalid", UserLibs(0x08, user_c, brevantix));
  ok &= Save(usrlib, "no-blocks", UserLibs(0x0C, Lib{{}, "none", ""}, brevantix));
  // The long name has 16 characters; the longest one in long-texts has 15.
  ok &= Save(usrlib, "fault-long", UserLibs(0x0C, Lib{{u"UCOUNT", u"UCOUNT_TOO_LONG_"}, "", ""}, brevantix));
  // The second unit is written as C4 00, a character outside ASCII that still fits in one byte.
  ok &= Save(usrlib, "fault-char", UserLibs(0x0C, Lib{{u"UCOUNT", u"U\u00C4"}, "", ""}, brevantix));
  ok &= Save(usrlib, "fault-empty", UserLibs(0x0C, Lib{{u""}, "", ""}, brevantix));
  ok &= Save(usrlib, "fault-twice", UserLibs(0x0C, Lib{{u"UCOUNT", u"UCOUNT"}, "", ""}, brevantix));
  ok &= Save(usrlib, "fault-no-export", UserLibs(0x0C, Lib{{u"UCOUNT", u"UGHOST"}, "", ""}, brevantix));
  // The options are those of the other faults with the bit 0x10 added.
  ok &= Save(usrlib, "fault-endless", UserLibs(0x1C, Lib{{u"UCOUNT"}, "", ""}, brevantix));
  // These two differ by one name, 1024 here and 1025 in the next.
  ok &= Save(usrlib, "full", UserLibs(0x0C, Lib{{}, "", "", 24}, brevantix));
  ok &= Save(usrlib, "over", UserLibs(0x0C, Lib{{}, "", "", 25}, brevantix));
  // The texts of 400 and 300 characters become the count bytes 200 and 150, so neither needs
  // filling up nor meets the 0xFF mark.
  ok &= Save(usrlib, "long-texts",
             UserLibs(0x0C, Lib{{u"ABCDEFGHIJKLMNO", u"_x", u"A"}, std::string(400, 'i'),
                                std::string(300, 'v')},
                      brevantix));
  return ok;
}
