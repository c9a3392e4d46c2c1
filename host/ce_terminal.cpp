// The status panel on a terminal: the bottom rows of the screen, redrawn in place.
#include "host/ce_terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Cursor saved and restored around every drawing: whoever writes next writes where the
// text above the panel goes on.
constexpr const char* kSave = "\x1b" "7";
constexpr const char* kRestore = "\x1b" "8";

struct Terminal {
  std::mutex lock;
  std::string body, hint;          // what the panel shows
  int height = 0, width = 0;       // the screen when its rows were set aside
  std::vector<std::string> shown;  // what stands in the rows set aside, the screen's last
};

// Never destroyed: a thread may still draw while the process ends.
Terminal& term() {
  static Terminal* t = new Terminal;
  return *t;
}

void write_all(const std::string& s) {
  const char* data = s.data();
  size_t size = s.size();
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone: nothing to show it on
    data += n;
    size -= size_t(n);
  }
}

std::string at(int row) { return "\x1b[" + std::to_string(row) + ";1H"; }
std::string region(int bottom) { return "\x1b[1;" + std::to_string(bottom) + "r"; }

// The lines of a text, each cut to `width` columns (UTF-8 continuation bytes take none) and
// with control characters, which would move the cursor, shown as '?'.
std::vector<std::string> lines_of(const std::string& text, int width) {
  std::vector<std::string> lines(1);
  int used = 0;
  bool cut = false;  // the character being read lies past the width
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
      used = 0;
      continue;
    }
    if ((uint8_t(c) & 0xC0) != 0x80) {
      cut = width > 0 && used >= width;
      if (!cut) ++used;
    }
    if (!cut) lines.back() += (uint8_t(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  if (lines.back().empty()) lines.pop_back();  // the text's own last '\n'
  return lines;
}

// Some pseudo-terminals report no size: the panel then takes a common screen's.
void screen_size(int* height, int* width) {
  winsize size{};
  bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0;
  *height = known ? size.ws_row : 24;
  *width = known ? size.ws_col : 80;
}

// The panel's rows cleared and given back to the scrolling region (all of the screen); the
// cursor where it stood.
std::string release(Terminal& t) {
  if (t.shown.empty()) return "";
  std::string s = kSave;
  for (int row = t.height - int(t.shown.size()) + 1; row <= t.height; ++row)
    s += at(row) + "\x1b[K";
  s += std::string("\x1b[r") + kRestore;
  t.shown.clear();
  return s;
}

// Both streams held while the cursor is away, so that no line this process writes lands in
// the panel's rows.
class StreamsHeld {
 public:
  StreamsHeld() {
    flockfile(stdout);
    flockfile(stderr);
  }
  ~StreamsHeld() {
    funlockfile(stderr);
    funlockfile(stdout);
  }
  StreamsHeld(const StreamsHeld&) = delete;
  StreamsHeld& operator=(const StreamsHeld&) = delete;
};

void draw_locked(Terminal& t) {
  int height, width;
  screen_size(&height, &width);
  // A column short of the width: a full row would leave the cursor waiting to wrap.
  std::string text = t.hint.empty() ? t.body : t.body + "\n" + t.hint + "\n";
  std::vector<std::string> lines = lines_of(text, width - 1);
  // At least a row stays for the text above the panel.
  if (int(lines.size()) > height - 1) lines.resize(size_t(height > 1 ? height - 1 : 0));
  const int n = int(lines.size());
  std::string s;
  if (height != t.height || width != t.width) {
    // The terminal gave the whole screen back to the scrolling region and may have moved
    // the panel's rows, though never above the cursor: all below it goes, and the rows are
    // set aside anew.
    if (!t.shown.empty()) s += "\x1b[J";
    t.shown.clear();
    t.height = height;
    t.width = width;
  }
  const int had = int(t.shown.size());
  if (n > had) {
    // Room below the cursor: the text above scrolls up (into the scrollback at the top)
    // as far as needed, and the cursor comes back to its line and column (an index, unlike
    // a newline, keeps the column).
    int more = n - had;
    for (int i = 0; i < more; ++i) s += "\x1b" "D";
    s += "\x1b[" + std::to_string(more) + "A";
  }
  s += kSave;
  if (n != had) {
    for (int row = height - had + 1; row <= height - n; ++row) s += at(row) + "\x1b[K";
    s += region(height - n);
    t.shown.assign(size_t(n), std::string(1, '\0'));  // every row written below
  }
  for (int i = 0; i < n; ++i) {
    if (t.shown[size_t(i)] == lines[size_t(i)]) continue;
    s += at(height - n + 1 + i) + lines[size_t(i)] + "\x1b[K";
    t.shown[size_t(i)] = lines[size_t(i)];
  }
  s += kRestore;
  if (s.size() > 4) write_all(s);  // more than saving and restoring the cursor
}

}  // namespace

void host_terminal_show(const std::string& body, const std::string& hint) {
  Terminal& t = term();
  StreamsHeld held;
  std::lock_guard<std::mutex> guard(t.lock);
  t.body = body;
  t.hint = hint;
  draw_locked(t);
}

void host_terminal_poll() {
  Terminal& t = term();
  StreamsHeld held;
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.shown.empty()) return;
  int height, width;
  screen_size(&height, &width);
  if (height != t.height || width != t.width) draw_locked(t);
}

void host_terminal_close() {
  Terminal& t = term();
  StreamsHeld held;
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.shown.empty()) return;
  // From the start of the cursor's line: what stands there is the terminal's echo of a key
  // (^C) at most, since every line written ends.
  std::string s = release(t) + "\r";
  for (const std::string& line : lines_of(t.body, 0)) s += line + "\x1b[K\r\n";
  write_all(s);
  t.body.clear();
  t.hint.clear();
  t.height = t.width = 0;
}
