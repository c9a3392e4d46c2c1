// The tray application's window on a terminal, and messages between two processes.
#include "host/ce_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/ce_files.h"
#include "host/ce_terminal.h"

namespace {

constexpr uint32_t kLocalMark = 0x574E444C;   // a window of this process
constexpr uint32_t kRemoteMark = 0x574E4452;  // a window of another process on this ROOT
constexpr uint32_t kWireMark = 0x31574D53;    // a message record on the FIFO

// The in-process form of a message. The window's queue holds these whether they came from
// PostMessage, the FIFO or the terminal.
struct Message {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

struct WireMessage {  // one FIFO record; smaller than PIPE_BUF, so written whole
  // Fixed-width fields: 4 + 4 + 8 + 8 = 24 bytes with no padding, so sender and receiver agree on
  // the layout.
  uint32_t mark;
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};

// Other threads change the texts and flags or add to the queue under `lock`, then may write a byte
// to `wake`. The thread in host_window_run takes the queue, draws and finally closes the
// descriptors.
struct Window {
  // Stays 0 until host_window_create has succeeded. It comes first here and in RemoteWindow, so a
  // handle's first word tells which of the two it is.
  uint32_t mark = 0;
  std::string caption;
  HostWindowProc proc = nullptr;
  void* context = nullptr;
  std::mutex lock;  // lines, queue, flags
  std::string lines[HOST_WINDOW_CONTROLS];
  // Set from the start, so the loop's first pass draws the panel.
  bool dirty = true;
  bool visible = true;
  // Not reset once set: the loop ends, and later posts and text changes are refused.
  bool destroyed = false;
  bool say_running = false;   // the next status-file write is followed by the running line
  bool said_running = false;
  std::deque<Message> queue;
  // A pipe that ends the loop's poll early: [0] is polled, [1] is written by wake_locked.
  int wake[2] = {-1, -1};
  // The flock lasts as long as this stays open, so a process that dies gives the caption up too.
  int lock_fd = -1;
  int fifo_fd = -1;
  std::string fifo_path;
  std::string input;  // terminal input not yet ended by Enter
};

struct RemoteWindow {
  uint32_t mark;
  std::string fifo_path;
};

std::mutex g_windows_lock;
// Guarded by g_windows_lock. It still points to the ended window until another one is created.
Window* g_window = nullptr;  // the process's one window
// Every window and remote handle ever made, kept for the life of the process: other threads
// may still hold a handle after the window's end.
std::vector<void*>* g_kept = new std::vector<void*>;
std::atomic<bool> g_icon{false};
std::atomic<int> g_answer{0};
// While set, draw leaves the terminal alone.
std::atomic<bool> g_in_box{false};
// The panel's last line while the window runs: what typing on the terminal does.
const char* const kEndHint = "(type e and Enter to end the driver)";

// File names below ROOT for a caption: letters, digits, '-' and '_' kept.
std::string caption_file(const std::string& caption, const char* suffix) {
  // "My App" with ".lock" becomes "My_App.lock". Captions that differ only in replaced characters,
  // such as "A B" and "A_B", therefore share their files.
  std::string name;
  for (char c : caption)
    name += (isalnum((unsigned char)c) || c == '-' || c == '_') ? c : '_';
  char path[HOST_PATH_MAX];
  std::string controller = "\\System_Disk\\Trelvane\\" + name + suffix;
  if (host_map_path(controller.c_str(), path, sizeof path) != 0) return "";
  return path;
}

// Only a process in the terminal's foreground reads it: a read from the background would
// stop the driver (SIGTTIN).
bool terminal_input() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Null for a null handle or one of another kind. A destroyed window still passes, so callers to
// whom that matters test `destroyed` themselves.
Window* local(HWND h) {
  auto* w = static_cast<Window*>(h);
  return (w && w->mark == kLocalMark) ? w : nullptr;
}

RemoteWindow* remote(HWND h) {
  auto* r = static_cast<RemoteWindow*>(h);
  return (r && r->mark == kRemoteMark) ? r : nullptr;
}

// Called with w->lock held, so the pipe cannot be closed under the write.
void wake_locked(Window* w) {
  if (w->wake[1] >= 0) {
    char b = 1;
    // The pipe does not block. If it is full the byte is lost, but the bytes already in it wake
    // the loop just as well.
    ssize_t ignored = write(w->wake[1], &b, 1);
    (void)ignored;
  }
}

// Call with w->lock held. Empty controls take no row: a hidden window "Demo" whose one filled
// control says "Ready" gives "Demo  [in the tray]\n  Ready\n".
std::string panel_text(Window* w) {
  std::string text = w->caption + (w->visible ? "" : "  [in the tray]") + "\n";
  for (int k = 0; k < HOST_WINDOW_CONTROLS; ++k)
    if (!w->lines[k].empty()) text += "  " + w->lines[k] + "\n";
  return text;
}

// `last`: the window has ended, and the panel shows how it was left, without the hint.
void draw(Window* w, bool force, bool last = false) {
  // The text is copied under the lock and written after it is released, so a slow terminal does
  // not hold up threads that change the window.
  std::string text, caption;
  bool say_running = false;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (!w->dirty && !force) return;
    // Cleared before the output, so a change made while drawing marks the window again and gets
    // its own drawing.
    w->dirty = false;
    text = panel_text(w);
    caption = w->caption;
    // Takes the request and clears it in one step, so one request gives at most one line.
    std::swap(say_running, w->say_running);
  }
  if (isatty(STDOUT_FILENO)) {
    // The dirty flag is already cleared here; MessageBox sets it again when it ends, so the
    // skipped state still gets drawn.
    if (g_in_box.load()) return;  // the question is answered first
    host_terminal_show(text, kEndHint);
    if (last) host_terminal_close();
  } else {
    char path[HOST_PATH_MAX];
    if (host_map_path("\\System_Disk\\Trelvane\\status.txt", path, sizeof path) == 0) {
      host_write_file_atomic(path, text.data(), text.size(), false);
      // After the write, so that the file already shows what the line announces.
      if (say_running) {
        printf("%s running, status in %s\n", caption.c_str(), path);
        fflush(stdout);
      }
    }
  }
}

// Runs without w->lock, so the procedure may itself set texts, post messages or destroy the
// window. Its result is dropped.
void dispatch(Window* w, const Message& m) {
  if (w->proc) w->proc(w, m.message, m.wparam, m.lparam, w->context);
}

// Moves the waiting records to the queue, for the loop's next pass to dispatch. The descriptor
// does not block, so an empty FIFO ends the loop with a failed read.
void read_fifo(Window* w) {
  WireMessage record;
  for (;;) {
    ssize_t n = read(w->fifo_fd, &record, sizeof record);
    if (n != ssize_t(sizeof record)) break;  // a short record cannot come from a sender
    if (record.mark != kWireMark) continue;
    std::lock_guard<std::mutex> guard(w->lock);
    w->queue.push_back({record.message, WPARAM(record.wparam), LPARAM(record.lparam)});
  }
}

// Terminal input: "e" + Enter is the "End Driver" button.
void read_terminal(Window* w) {
  char chunk[256];
  ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0) return;
  // A line may arrive in pieces: "e" from one read waits here until a later one brings the '\n'.
  w->input.append(chunk, size_t(n));
  size_t end;
  while ((end = w->input.find('\n')) != std::string::npos) {
    std::string line = w->input.substr(0, end);
    w->input.erase(0, end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "e" || line == "E") {
      std::lock_guard<std::mutex> guard(w->lock);
      // No wake is needed: this runs on the loop's own thread, which looks at the queue again
      // before it next polls.
      w->queue.push_back({WM_COMMAND, WPARAM(1000), 0});
    }
  }
  // Whole lines are gone by now, so this bounds an unfinished one.
  if (w->input.size() > 1024) w->input.clear();
}

void release(Window* w) {
  if (w->fifo_fd >= 0) close(w->fifo_fd);
  // The name goes while the lock is still held. Once the lock is free, another copy may make its
  // own FIFO there, which this would delete.
  if (!w->fifo_path.empty()) unlink(w->fifo_path.c_str());
  if (w->lock_fd >= 0) close(w->lock_fd);  // frees the caption for the next copy
  w->fifo_fd = w->lock_fd = -1;
  // Threads in wake_locked hold the same lock, so they see either an open pipe or -1, not a
  // descriptor number that has been reused.
  std::lock_guard<std::mutex> guard(w->lock);
  for (int& fd : w->wake)
    if (fd >= 0) close(fd), fd = -1;
}

}  // namespace

HWND host_window_create(const char* caption, HostWindowProc proc, void* context) {
  std::lock_guard<std::mutex> guard(g_windows_lock);
  // One live window per process; a destroyed one may be replaced.
  if (g_window && !g_window->destroyed) return nullptr;
  auto* w = new Window;
  w->caption = caption ? caption : "";
  w->proc = proc;
  w->context = context;
  if (pipe2(w->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    delete w;
    return nullptr;
  }
  std::string lock_path = caption_file(w->caption, ".lock");
  // Without a path below ROOT the window still works inside this process, with neither lock nor
  // FIFO.
  if (!lock_path.empty()) {
    w->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (w->lock_fd >= 0 && flock(w->lock_fd, LOCK_EX | LOCK_NB) != 0) {
      // fifo_path is still empty here, so the running copy's FIFO is not removed.
      release(w);
      delete w;
      return nullptr;  // another copy runs on this ROOT
    }
    w->fifo_path = caption_file(w->caption, ".fifo");
    struct stat st {};
    // Anything but a FIFO under this name is removed first. A FIFO left by an earlier run is kept,
    // which is why EEXIST is no failure below.
    if (lstat(w->fifo_path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) unlink(w->fifo_path.c_str());
    if (mkfifo(w->fifo_path.c_str(), 0600) != 0 && errno != EEXIST) w->fifo_path.clear();
    if (!w->fifo_path.empty())
      w->fifo_fd = open(w->fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  w->mark = kLocalMark;
  g_window = w;
  g_kept->push_back(w);
  return w;
}

// Each pass empties the queue, draws what changed, then waits for a wake byte, a FIFO record,
// terminal input or 250 ms.
int host_window_run(HWND h) {
  Window* w = local(h);
  if (!w) return 0;
  bool terminal_gone = false;
  for (;;) {
    for (;;) {
      Message m;
      {
        std::lock_guard<std::mutex> guard(w->lock);
        // Leaves the inner loop only. Messages still queued when the window is destroyed are not
        // dispatched.
        if (w->destroyed || w->queue.empty()) break;
        m = w->queue.front();
        w->queue.pop_front();
      }
      dispatch(w, m);
    }
    {
      std::lock_guard<std::mutex> guard(w->lock);
      if (w->destroyed) break;
    }
    draw(w, false);
    host_terminal_poll();
    pollfd fds[3];
    int n = 0;
    fds[n++] = {w->wake[0], POLLIN, 0};
    if (w->fifo_fd >= 0) fds[n++] = {w->fifo_fd, POLLIN, 0};
    // Asked anew on every pass, since the shell can move the process between foreground and
    // background.
    bool terminal = !terminal_gone && terminal_input();
    if (terminal) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    // After a timeout or a signal the loop starts over. The 250 ms thus also bound how long a new
    // screen size or a change made without a wake byte waits.
    if (poll(fds, nfds_t(n), 250) <= 0) continue;
    char drain[64];
    // Any number of wake bytes counts as one. They are drained before the queue is looked at, so a
    // later post leaves a byte that ends the next poll.
    while (read(w->wake[0], drain, sizeof drain) > 0) {
    }
    if (w->fifo_fd >= 0) read_fifo(w);
    // The terminal was added last, so its entry is n - 1 with or without a FIFO.
    if (terminal && (fds[n - 1].revents & (POLLIN | POLLHUP))) {
      // A hung-up terminal would end every poll at once, so it is not polled again.
      if (fds[n - 1].revents & POLLHUP) terminal_gone = true;
      else read_terminal(w);
    }
  }
  draw(w, true, true);
  // g_windows_lock comes before w->lock, which release takes; MessageBox keeps the same order.
  // Taking them the other way round could deadlock.
  std::lock_guard<std::mutex> guard(g_windows_lock);
  release(w);
  return 0;
}

BOOL SetWindowText(HWND h, const char* caption) {
  Window* w = local(h);
  if (!w || !caption) return FALSE;
  std::lock_guard<std::mutex> guard(w->lock);
  w->caption = caption;
  // No wake byte: the loop notices the flag on its next pass.
  w->dirty = true;
  return TRUE;
}

BOOL SetDlgItemText(HWND h, int control, const char* text) {
  Window* w = local(h);
  int k = control - HOST_CONTROL_FIRST;
  if (!w || !text || k < 0 || k >= HOST_WINDOW_CONTROLS) return FALSE;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->destroyed) return FALSE;
    // An unchanged text costs no redraw, so callers may set it as often as they like.
    if (w->lines[k] == text) return TRUE;
    w->lines[k].assign(text, strnlen(text, 1024));
    w->dirty = true;
    wake_locked(w);
  }
  return TRUE;
}

UINT GetDlgItemText(HWND h, int control, char* buffer, int size) {
  Window* w = local(h);
  int k = control - HOST_CONTROL_FIRST;
  if (!buffer || size <= 0) return 0;
  // The buffer holds a valid empty string even when the handle or control is refused.
  buffer[0] = 0;
  if (!w || k < 0 || k >= HOST_WINDOW_CONTROLS) return 0;
  std::lock_guard<std::mutex> guard(w->lock);
  snprintf(buffer, size_t(size), "%s", w->lines[k].c_str());
  // The length after any cut: "Running" in a buffer of 4 gives "Run" and 3.
  return UINT(strlen(buffer));
}

BOOL ShowWindow(HWND h, int command) {
  Window* w = local(h);
  if (!w) return FALSE;
  std::lock_guard<std::mutex> guard(w->lock);
  bool was = w->visible;
  w->visible = command != SW_HIDE;
  w->dirty = true;
  // Returns whether the window was visible before, not whether the call worked.
  return was ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND h) { return local(h) ? TRUE : FALSE; }

// Only marks the window and wakes the loop, which draws the last state and frees the files. The
// object itself stays in g_kept, so old handles can still be tested.
BOOL DestroyWindow(HWND h) {
  Window* w = local(h);
  if (!w) return FALSE;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->destroyed) return FALSE;
    w->destroyed = true;
    wake_locked(w);
  }
  return TRUE;
}

HWND FindWindow(const char*, const char* caption) {
  if (!caption) return nullptr;
  {
    std::lock_guard<std::mutex> guard(g_windows_lock);
    if (g_window && !g_window->destroyed && g_window->caption == caption) return g_window;
  }
  std::string lock_path = caption_file(caption, ".lock");
  if (lock_path.empty()) return nullptr;
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The lock file may outlast its process, so its existence proves nothing; a lock that cannot be
  // taken shows a running copy.
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // also drops the lock if we just took it
  if (!held) return nullptr;
  static std::mutex remote_lock;
  static RemoteWindow* last = nullptr;  // the handle of the caption asked for last
  std::lock_guard<std::mutex> guard(remote_lock);
  std::string fifo = caption_file(caption, ".fifo");
  // Repeated searches for one caption share a handle, so polling for a window does not make g_kept
  // grow.
  if (!last || last->fifo_path != fifo) {
    last = new RemoteWindow{kRemoteMark, fifo};
    std::lock_guard<std::mutex> kept(g_windows_lock);
    g_kept->push_back(last);
  }
  return last;
}

BOOL PostMessage(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  if (Window* w = local(h)) {
    {
      std::lock_guard<std::mutex> guard(w->lock);
      if (w->destroyed) return FALSE;
      w->queue.push_back({message, wparam, lparam});
      wake_locked(w);
    }
    return TRUE;
  }
  RemoteWindow* r = remote(h);
  if (!r || r->fifo_path.empty()) return FALSE;
  // Without O_CREAT and with O_NONBLOCK this fails at once when the FIFO is gone or nobody has it
  // open for reading.
  int fd = open(r->fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FALSE;
  struct stat st {};
  WireMessage record{kWireMark, message, uint64_t(wparam), int64_t(lparam)};
  // Checked on the open descriptor, so the record goes into a FIFO and not into some other file of
  // that name.
  bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
            write(fd, &record, sizeof record) == ssize_t(sizeof record);
  close(fd);
  return ok ? TRUE : FALSE;
}

int MessageBox(HWND, const char* text, const char* caption, UINT type) {
  bool yes_no = (type & 0x0F) == MB_YESNO;
  // Set before the question is printed, so a panel drawn by another thread does not land on it.
  g_in_box = true;
  fprintf(stderr, "\n[%s] %s\n", caption ? caption : "", text ? text : "");
  int answer = IDOK;
  if (yes_no) {
    answer = IDNO;
    // A fixed answer goes before the terminal; 0 means none is set.
    if (int fixed = g_answer.load()) {
      answer = fixed;
    } else if (terminal_input()) {
      fprintf(stderr, "Yes or No? [y/N] ");
      fflush(stderr);
      char line[64] = {};
      size_t n = 0;
      // Read byte by byte up to the newline, so that input typed after the answer stays for
      // read_terminal.
      char c;
      while (n < sizeof line - 1 && read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line[n++] = c;
      // The first character decides: "yes" gives IDYES, while an empty line or end of input leaves
      // 0 there and gives IDNO.
      answer = (line[0] == 'y' || line[0] == 'Y') ? IDYES : IDNO;
    }
    fprintf(stderr, "%s\n", answer == IDYES ? "Yes" : "No");
  }
  g_in_box = false;
  std::lock_guard<std::mutex> windows(g_windows_lock);
  if (g_window) {
    std::lock_guard<std::mutex> guard(g_window->lock);
    g_window->dirty = true;  // what changed meanwhile is drawn now
  }
  return answer;
}

void host_set_message_box_answer(int answer) { g_answer = answer; }

// Keeps just whether the icon is shown. NIM_MODIFY succeeds without effect, and other messages
// give FALSE.
BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data) {
  if (message == NIM_ADD) g_icon = true;
  else if (message == NIM_DELETE) g_icon = false;
  else if (message != NIM_MODIFY) return FALSE;
  return TRUE;
}

bool host_window_visible(HWND h) {
  Window* w = local(h);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(w->lock);
  return w->visible;
}

bool host_tray_icon_shown() { return g_icon.load(); }

void host_window_flush(HWND h) {
  // Draws on the calling thread, even when nothing has changed.
  if (Window* w = local(h)) draw(w, true);
}

void host_window_say_running(HWND h) {
  Window* w = local(h);
  if (!w) return;
  std::lock_guard<std::mutex> guard(w->lock);
  if (w->destroyed || w->said_running) return;
  // said_running stays set and blocks later calls, while say_running is cleared by the draw that
  // takes it.
  w->said_running = w->say_running = true;
  w->dirty = true;
  wake_locked(w);
}
