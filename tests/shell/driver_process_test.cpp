// The installed executable in a temporary controller root: start-folder check, the status
// window's lines, the orderly end on SIGTERM/SIGINT, the single instance.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver_proc.h"
#include "tests/e2e/ws_driver.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) { return testproc::read_file(path); }

class TempRoot {
 public:
  TempRoot() : dir_(testproc::make_root("/tmp/trelvane-shell")) {}
  ~TempRoot() { testproc::remove_root(dir_); }
  const fs::path& dir() const { return dir_; }
  fs::path trelvane() const { return dir_ / "System_Disk" / "Trelvane"; }
  // Copies the driver into the folder (relative to the root); returns its path.
  fs::path install(const fs::path& folder = "System_Disk/Trelvane") const {
    fs::create_directories(dir_ / folder);
    fs::path exe = dir_ / folder / "trelvane_rx_5000";
    testproc::install_driver(TRELVANE_DRIVER_EXE, exe);
    return exe;
  }
  std::string status() const { return read_file(trelvane() / "status.txt"); }

 private:
  fs::path dir_;
};

// One driver process; standard input is empty, standard output and error go to files.
class Driver {
 public:
  Driver(const fs::path& exe, const std::vector<std::string>& args, const fs::path& logs) {
    out_ = logs / ("out." + std::to_string(counter_));
    err_ = logs / ("err." + std::to_string(counter_++));
    proc_.start(exe, args, out_, err_);
  }
  // Waits for the end; false when the process still runs after the time-out.
  bool wait_end(std::chrono::milliseconds timeout) { return proc_.wait_end(timeout); }
  void signal(int sig) { proc_.signal(sig); }
  int exit_code() const { return proc_.exit_code(); }
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }
  std::vector<std::pair<pid_t, uint64_t>> blocked_signals() { return proc_.blocked_signals(); }
  std::string err() const { return read_file(err_); }
  std::string out() const { return read_file(out_); }

 private:
  static inline int counter_ = 0;
  fs::path out_, err_;
  testproc::Process proc_;
};

// Waits until the status file holds the text.
bool wait_status(const TempRoot& root, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (root.status().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the driver's standard output holds the text.
bool wait_out(const Driver& driver, const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (driver.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The one line a driver whose standard output is not a terminal prints once it runs.
std::string running_line(const TempRoot& root) {
  return "Trelvane-RX-5000 running, status in " + (root.trelvane() / "status.txt").string() +
         "\n";
}

// Generous: a loaded machine running sanitizer builds side by side ends a driver slowly, and a
// driver that ends on time costs nothing of it.
constexpr auto kEndTimeout = std::chrono::seconds(30);

TEST(DriverProcess, StartedFromAnotherFolderShowsTheCopyMessageAndEnds) {
  for (const char* folder : {"elsewhere", "System_Disk", "System_Disk/Other"}) {
    SCOPED_TRACE(folder);
    TempRoot root;
    Driver driver(root.install(folder), {"/wait"}, root.dir());
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 1);
    EXPECT_NE(driver.err().find("Copy Trelvane Folder to \\System_Disk"), std::string::npos)
        << driver.err();
    EXPECT_FALSE(fs::exists(root.trelvane() / "status.txt"));
  }
}

TEST(DriverProcess, WaitRunsTheMainLoopAndEndsInOrderOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempRoot root;
    fs::path exe = root.install();
    // What an interrupted download or save left behind goes at start, and so does what the
    // atomic writer left in an HMI upload, its install, a user file or the schedule file;
    // other files stay.
    for (const char* folder : {"Email_ETH/Sirevoy", "System_Disk/Trelvane/Sirevoy",
                               "Micro_SD/Sirevo/user"})
      fs::create_directories(root.dir() / folder);
    const std::vector<fs::path> gone = {
        root.trelvane() / "q7.cod.tmp", root.trelvane() / "q7.upd.tmp", root.dir() / "q7.hot.tmp",
        root.dir() / "Email_ETH/Sirevoy/Sirevoy_00.txt.tmp29926.0",
        root.trelvane() / "Sirevoy/Sirevoy_07.txt.tmp29926.1",
        root.trelvane() / "Sirevoy/passwd.txt.tmp29926.2",
        root.dir() / "Micro_SD/Sirevo/user/photo.jpg.tmp29926.3",
        root.trelvane() / "schedule_in_pac.txt.tmp29926.4"};
    const std::vector<fs::path> kept = {root.trelvane() / "notes.tmp",
                                        root.dir() / "Micro_SD/Sirevo/user/photo.jpg.tmp29926.",
                                        root.dir() / "Micro_SD/data.csv.tmp29926.5"};
    for (const std::vector<fs::path>* files : {&gone, &kept})
      for (const fs::path& left : *files) std::ofstream(left) << "half";
    Driver driver(exe, {"/wait"}, root.dir());
    // Standard output is a file: one line says that the driver runs, once the status file
    // shows it running, and where that file is.
    ASSERT_TRUE(wait_out(driver, running_line(root))) << driver.out();
    EXPECT_NE(root.status().find("Project: No application, Extra_port: None"), std::string::npos)
        << root.status();
    for (const fs::path& left : gone) EXPECT_FALSE(fs::exists(left)) << left;
    for (const fs::path& left : kept) EXPECT_TRUE(fs::exists(left)) << left;
    EXPECT_TRUE(wait_status(root, "Elapsed time : 0. 0: 0: 0")) << root.status();
    EXPECT_TRUE(wait_status(root, "RX-5xx3 driver Version 1.11, Dec.10,2018 build 1"));
    EXPECT_EQ(root.status().find("Driver ended"), std::string::npos);
    driver.signal(sig);
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 0) << driver.err();
    // The status file outlives the process and says that it has ended.
    std::string status = root.status();
    EXPECT_NE(status.find("\n  Driver ended\n"), std::string::npos) << status;
    EXPECT_EQ(status.substr(status.size() - 15), "  Driver ended\n") << status;
    EXPECT_EQ(driver.out(), running_line(root));  // once, and nothing else
  }
}

// The stored application starts cold, the orderly end saves "\q7.hot", and "/hot" starts it
// again from there.
TEST(DriverProcess, StoredApplicationRunsAndTheOrderlyEndSavesTheHotImage) {
#ifndef TRELVANE_DEMO_IMAGE
  GTEST_SKIP() << "no demo application in this tree";
#else
  ASSERT_TRUE(fs::exists(TRELVANE_DEMO_IMAGE));
  TempRoot root;
  fs::path exe = root.install();
  fs::copy_file(TRELVANE_DEMO_IMAGE, root.trelvane() / "q7.cod");
  {
    Driver driver(exe, {}, root.dir());
    ASSERT_TRUE(wait_status(root, "Project: DEMO, Ver=")) << root.status();
    EXPECT_NE(root.status().find("Extra_port: None"), std::string::npos);
    driver.signal(SIGTERM);
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 0) << driver.err();
  }
  ASSERT_TRUE(fs::exists(root.dir() / "q7.hot"));
  std::ofstream(root.trelvane() / "status.txt", std::ios::trunc).close();
  {
    Driver driver(exe, {"/wait", "/hot"}, root.dir());
    EXPECT_TRUE(wait_status(root, "Project: DEMO, Ver=")) << root.status();
    driver.signal(SIGTERM);
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 0) << driver.err();
  }
#endif
}

// Only the main thread takes SIGINT and SIGTERM, also when the program that started the
// driver left them blocked: every other thread blocks them, so that a stop signal never lands
// on a thread that is starting or ending (where a ThreadSanitizer build lost it).
TEST(DriverProcess, OnlyTheMainThreadTakesTheStopSignals) {
#ifndef TRELVANE_DEMO_IMAGE
  GTEST_SKIP() << "no demo application in this tree";
#else
  TempRoot root;
  fs::path exe = root.install();
  fs::copy_file(TRELVANE_DEMO_IMAGE, root.trelvane() / "q7.cod");
  sigset_t exit_signals, saved;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &exit_signals, &saved), 0);
  Driver driver(exe, {"/port=0"}, root.dir());  // starts with both blocked
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // The application runs: the worker, the cycle and monitor threads and the host's are up.
  ASSERT_TRUE(wait_status(root, "Project: DEMO, Ver=")) << root.status();
  const uint64_t both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  std::vector<std::pair<pid_t, uint64_t>> threads = driver.blocked_signals();
  EXPECT_GE(threads.size(), 4u);
  for (const auto& [tid, blocked] : threads) {
    if (tid == driver.pid()) EXPECT_EQ(blocked & both, 0u) << "the main thread";
    else EXPECT_EQ(blocked & both, both) << "thread " << tid;
  }
  driver.signal(SIGTERM);
  ASSERT_TRUE(driver.wait_end(kEndTimeout));
  EXPECT_EQ(driver.exit_code(), 0) << driver.err();
#endif
}

TEST(DriverProcess, QuestionMarkEndsBeforeTheKernelStarts) {
  TempRoot root;
  Driver driver(root.install(), {"/port=1502", "?"}, root.dir());
  ASSERT_TRUE(driver.wait_end(kEndTimeout));
  EXPECT_EQ(driver.exit_code(), 0);
  EXPECT_EQ(root.status().find("Project:"), std::string::npos) << root.status();
  // The options, in short, on standard output.
  std::string out = driver.out();
  for (const char* word : {"Usage:", "/port=N", "/hot", "/wait", "/comN", "? or /?"})
    EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << out;
  EXPECT_EQ(out.find("running, status in"), std::string::npos) << out;  // it never ran
}

// "/hot" without a saved state starts nothing, and says so.
TEST(DriverProcess, HotStartWithoutASavedStateSaysSo) {
  TempRoot root;
  Driver driver(root.install(), {"/hot", "/port=0"}, root.dir());
  EXPECT_TRUE(wait_status(root, "Project: No application")) << root.status();
  driver.signal(SIGTERM);
  ASSERT_TRUE(driver.wait_end(kEndTimeout));
  EXPECT_EQ(driver.exit_code(), 0);
  EXPECT_NE(driver.err().find("no saved state: \\q7.hot does not exist"), std::string::npos)
      << driver.err();
  EXPECT_NE(driver.err().find("started with no application"), std::string::npos) << driver.err();
}

// A socket that holds a port on every address, as another program would (port 0: any free
// one); -1 when it cannot.
int hold_port(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                  (type == SOCK_STREAM && ::listen(fd, 1) != 0))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Server ports that another program holds: the driver runs on without those services and
// says which port, why and (for the workstation listener) how to choose another, on standard
// error and in the status window.
TEST(DriverProcess, ServerPortsThatCannotOpenAreReported) {
  int any = hold_port(SOCK_STREAM, 0);  // a free port, held
  ASSERT_GE(any, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(any, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint16_t>> held;  // besides the free port
    std::string option, status;
    std::vector<std::string> said, unsaid;
  } cases[] = {
      {"the workstation listener", {}, "/port=" + port,
       "No listener on TCP port " + port + ": the port is in use",
       {"no workstation listener: TCP port " + port + " cannot be opened (the port is in use",
        "/port=N"},
       {}},
      // The fixed ports are held only in a network of this test's own (below).
      {"discovery and the event server", {{SOCK_DGRAM, 11173}, {SOCK_STREAM, 9000}}, "/port=0",
       "No discovery on UDP port 11173: the port is in use",
       {"no discovery: UDP port 11173 cannot be opened (the port is in use",
        "no event server: TCP port 9000 cannot be opened (the port is in use"},
       {"no workstation listener"}},  // /port=0 asks for none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.held.empty() && !ws::InPrivateNetwork()) continue;
    std::vector<int> holders;
    for (auto [type, fixed] : c.held) {
      holders.push_back(hold_port(type, fixed));
      ASSERT_GE(holders.back(), 0) << fixed;
    }
    TempRoot root;
    Driver driver(root.install(), {"/wait", c.option}, root.dir());
    EXPECT_TRUE(wait_status(root, c.status)) << root.status();
    EXPECT_TRUE(wait_status(root, "Project: No application")) << root.status();
    driver.signal(SIGTERM);
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 0);
    for (int fd : holders) ::close(fd);
    std::string err = driver.err();
    for (const std::string& text : c.said) EXPECT_NE(err.find(text), std::string::npos) << err;
    for (const std::string& text : c.unsaid) EXPECT_EQ(err.find(text), std::string::npos) << err;
  }
  ::close(any);
}

TEST(DriverProcess, SettingsFilesAndRefusedOptions) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, std::string>> files;  // below System_Disk/Trelvane
    std::vector<std::string> args;
    const char* project_line;
    const char* message;  // expected on standard error, or nullptr
  } cases[] = {
      {"lower-case com line overrides /com", {{"extra_ports.txt", "com7,9600,N,8,1\r\nCOM8\r\n"}},
       {"/wait", "/COM1"}, "Project: No application, Extra_port: com7,9600,N,8,1", nullptr},
      {"other beginning is ignored", {{"extra_ports.txt", "modem\n"}}, {"/wait", "/COM1"},
       "Project: No application, Extra_port: COM1", nullptr},
      {"over-long line is refused", {{"extra_ports.txt", "COM2," + std::string(300, '1') + "\n"}},
       {"/wait"}, "Project: No application, Extra_port: None", "longer than 254"},
      {"out-of-range port is refused", {}, {"/port=70000", "/wait"},
       "Project: No application, Extra_port: None", "/port=70000"},
      {"malformed controller and registry files",
       {{"controller.txt", "slots = 99\n\x01\x02 garbage\nrotary = 7\n"},
        {"registry.txt", "[Comm\\LAN1\\Parms\\TcpIp\nIpAddress = multi:\"1.2.3.4\n\xff\xfe\n"}},
       {"/wait"}, "Project: No application, Extra_port: None", "controller.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    for (const auto& [name, text] : c.files) std::ofstream(root.trelvane() / name) << text;
    Driver driver(root.install(), c.args, root.dir());
    EXPECT_TRUE(wait_status(root, c.project_line)) << root.status() << driver.err();
    driver.signal(SIGTERM);
    ASSERT_TRUE(driver.wait_end(kEndTimeout));
    EXPECT_EQ(driver.exit_code(), 0);
    if (c.message) {
      EXPECT_NE(driver.err().find(c.message), std::string::npos) << driver.err();
    }
  }
}

TEST(DriverProcess, UnreadableExtraPortsFileIsIgnored) {
  TempRoot root;
  fs::create_directories(root.trelvane() / "extra_ports.txt");  // a folder, not a file
  Driver driver(root.install(), {"/wait", "/COM3"}, root.dir());
  EXPECT_TRUE(wait_status(root, "Project: No application, Extra_port: COM3")) << root.status();
  driver.signal(SIGTERM);
  ASSERT_TRUE(driver.wait_end(kEndTimeout));
  EXPECT_EQ(driver.exit_code(), 0);
}

TEST(DriverProcess, SecondCopyWakesTheFirstAndEnds) {
  TempRoot root;
  fs::path exe = root.install();
  Driver first(exe, {"/wait"}, root.dir());
  ASSERT_TRUE(wait_status(root, "Project: No application"));
  EXPECT_TRUE(wait_status(root, "Trelvane-RX-5000  [in the tray]\n"));  // hidden at start
  Driver second(exe, {"/wait"}, root.dir());
  ASSERT_TRUE(second.wait_end(kEndTimeout));
  EXPECT_EQ(second.exit_code(), 0) << second.err();
  // The first copy's window is shown, as after a double-click on its tray icon.
  EXPECT_TRUE(wait_status(root, "Trelvane-RX-5000\n")) << root.status();
  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  ASSERT_TRUE(first.wait_end(kEndTimeout));
  EXPECT_EQ(first.exit_code(), 0);
}

// "End Driver" from the terminal: "e", the confirmation question, "y". The HMI program gets
// its quit pair and the application is not stopped (no "\q7.hot").
TEST(DriverProcess, EndDriverFromTheTerminalAsksAndEndsWithoutHotImage) {
  TempRoot root;
  fs::path exe = root.install();
  // With an application running when the demo image is there, so that a stop would show.
  std::string project = "Project: No application, Extra_port: None";
  const char* option = "/wait";
#ifdef TRELVANE_DEMO_IMAGE
  fs::copy_file(TRELVANE_DEMO_IMAGE, root.trelvane() / "q7.cod");
  project = "Project: DEMO, Ver=";
  option = "/port=0";
#endif
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), option, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto read_until = [&](const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char chunk[512];
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, size_t(n));
      }
    }
    return seen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(read_until(project)) << seen;
  EXPECT_EQ(seen.find("running, status in"), std::string::npos) << seen;  // the panel shows it
  ASSERT_EQ(write(master, "e\n", 2), 2);
  EXPECT_TRUE(read_until("Are you sure to terminate Trelvane driver")) << seen;
  ASSERT_EQ(write(master, "y\n", 2), 2);

  int status = 0;
  auto until = std::chrono::steady_clock::now() + kEndTimeout;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};  // keeps the terminal drained
    char chunk[512];
    if (poll(&p, 1, 20) <= 0 || read(master, chunk, sizeof chunk) <= 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_EQ(done, pid) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(root.dir() / "q7.hot"));

  // Registers 8203 and 8204 of the shared-register file: 8-byte cells after a 64-byte head.
  std::string shm = read_file(root.trelvane() / "fleetmem.shm");
  ASSERT_GT(shm.size(), 64u + 8205u * 8u);
  auto reg = [&](size_t address) {
    return uint16_t(uint8_t(shm[64 + address * 8]) | uint8_t(shm[64 + address * 8 + 1]) << 8);
  };
  EXPECT_EQ(reg(8203), 0x5155);
  EXPECT_EQ(reg(8204), 0x4954);
}

// The panel in a real terminal (tmux): redrawn in place in the bottom rows while what is
// written to the terminal scrolls above it, so that the scrollback holds the lines before the
// driver, its messages and one panel; at the end the terminal has all its rows back and the
// panel's last state, without the hint, stands below the driver's messages.
TEST(DriverProcess, ThePanelOnATerminalIsRedrawnInPlaceAndLeftWithItsLastState) {
  TempRoot root;
  fs::path exe = root.install();
  // With an application its run time changes the panel every second: a few seconds of it.
  int seconds = 0;
#ifdef TRELVANE_DEMO_IMAGE
  fs::copy_file(TRELVANE_DEMO_IMAGE, root.trelvane() / "q7.cod");
  seconds = 3;
#endif
  int held = hold_port(SOCK_STREAM, 0);  // the workstation's port, taken: a message
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string socket = (root.dir() / "tmux.sock").string();
  int calls = 0;
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
    const fs::path out = root.dir() / ("tmux.out." + std::to_string(calls++));
    testproc::Process p;
    p.start("/usr/bin/tmux", args, out.string(), (root.dir() / "tmux.err").string());
    EXPECT_TRUE(p.wait_end(kEndTimeout)) << "tmux " << args[4];
    return read_file(out);
  };
  auto screen = [&] { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "panel"}); };
  auto wait_screen = [&](const std::function<bool(const std::string&)>& ready) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready(screen())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  auto shows = [](const std::string& text) {
    return [text](const std::string& seen) { return seen.find(text) != std::string::npos; };
  };
  // The line shows whole seconds and may pass one by.
  auto ran = [seconds](const std::string& seen) {
    const std::string line = "Elapsed time : 0. 0: 0:";
    size_t at = seen.rfind(line);
    return at != std::string::npos && std::atoi(seen.c_str() + at + line.size()) >= seconds;
  };
  // More lines before the driver than the screen holds: the panel's rows are made by
  // scrolling them up.
  const std::string command = "for i in $(seq 40); do echo a line before the driver $i; done; " +
                              exe.string() + " /port=" + port +
                              "; echo driver exit $?; exec sleep 600";
  tmux({"new-session", "-d", "-s", "panel", "-x", "100", "-y", "30", command});
  EXPECT_TRUE(wait_screen(ran)) << screen() << read_file(root.dir() / "tmux.err");
  pid_t shell = std::atoi(tmux({"display", "-p", "-t", "panel", "#{pane_pid}"}).c_str());
  std::istringstream children(read_file("/proc/" + std::to_string(shell) + "/task/" +
                                        std::to_string(shell) + "/children"));
  pid_t driver = 0;
  children >> driver;
  ASSERT_GT(driver, 0) << screen();
  ::kill(driver, SIGTERM);
  EXPECT_TRUE(wait_screen(shows("driver exit 0"))) << screen();
  std::string text = screen();
  std::string geometry = tmux({"display", "-p", "-t", "panel",
                               "#{scroll_region_upper} #{scroll_region_lower} #{alternate_on}"});
  tmux({"kill-server"});
  ::close(held);

  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Trelvane-RX-5000"), 1u) << text;
  EXPECT_EQ(count("(type e and Enter to end the driver)"), 0u) << text;
  // In the order they were written, the panel's last state below the driver's message, and
  // the shell's next line right below the panel.
  size_t at = 0;
  std::vector<std::string> order;
  for (int i = 1; i <= 40; ++i)
    order.push_back("a line before the driver " + std::to_string(i) + "\n");
  order.insert(order.end(), {
      "trelvane: no workstation listener: TCP port " + port + " cannot be opened",
      "\nTrelvane-RX-5000", "\n  Project: ", "\n  Elapsed time : ",
      "\n  Driver ended\ndriver exit 0\n"});
  for (const std::string& line : order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "after " << at << ": " << line << "\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
  // The whole screen scrolls again, and it is the normal one.
  EXPECT_EQ(geometry, "0 29 0\n");
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
