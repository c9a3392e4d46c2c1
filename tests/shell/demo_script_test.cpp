// scripts/demo.sh as a new user runs it, on a terminal of its own: how it ends (a signal to
// the script, Ctrl+C, a driver that dies) with the driver and the helpers it starts, and the
// README's examples against the demo it lays out.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ws_driver.h"
#include "tests/support/driver_proc.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine running sanitizer builds side by side starts and ends a driver
// slowly, and one that is on time costs nothing of it.
constexpr auto kSoon = 60s;

void write_text(const fs::path& path, const std::string& text, bool runnable = false) {
  std::ofstream(path) << text;
  if (runnable) fs::permissions(path, fs::perms::owner_all);
}

// A checkout as scripts/demo.sh finds it once its build is done: the script itself, the
// driver, the module bus and the demo application where the build puts them, and stand-ins
// for the two steps that install and build (scripts/deps.sh, cmake), which have nothing
// left to do.
class DemoTree {
 public:
  DemoTree() : dir_(testproc::make_root("/tmp/trelvane-demo")) {
    const fs::path source = TRELVANE_SOURCE_DIR;
    for (const char* folder : {"scripts", "tools", "bin", "build/sim/rmod_bus", "build/demo"})
      fs::create_directories(dir_ / folder);
    fs::copy_file(source / "scripts/demo.sh", dir_ / "scripts/demo.sh");
    fs::copy_file(source / "tools/hmi_stand_in.py", dir_ / "tools/hmi_stand_in.py");
    write_text(dir_ / "tools/CMakeLists.txt", "");
    write_text(dir_ / "scripts/deps.sh", "exit 0\n");
    write_text(dir_ / "bin/cmake", "#!/bin/sh\nexit 0\n", true);
    testproc::install_driver(TRELVANE_DRIVER_EXE, (dir_ / "build/trelvane_rx_5000").string());
    testproc::install_driver(TRELVANE_RMOD_BUS, (dir_ / "build/sim/rmod_bus/rmod_bus").string());
    fs::copy_file(TRELVANE_DEMO_IMAGE, dir_ / "build/demo/q7.cod");
  }
  ~DemoTree() { testproc::remove_root(dir_); }
  const fs::path& dir() const { return dir_; }
  fs::path trelvane() const { return dir_ / "demo/System_Disk/Trelvane"; }

 private:
  fs::path dir_;
};

// Whether a process still runs. The test process takes in the orphans of what it starts, so
// that one the script leaves behind is its child here, and reaped once it has ended.
bool runs(pid_t pid) {
  int status = 0;
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return false;
  if (done == 0) return true;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// `bash scripts/demo.sh ARGS` on a pseudo-terminal of its own, as typed at a shell's prompt:
// the terminal's first process (the shell) runs the script as a job in a process group of
// its own in the terminal's foreground, waits for it, says how it ended and stays, as the
// shell and its terminal would.
class Demo {
 public:
  Demo(const DemoTree& tree, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"bash", (tree.dir() / "scripts/demo.sh").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string path = (tree.dir() / "bin").string() + ":" + std::getenv("PATH");
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 120;
    shell_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (shell_ == 0) {
      ::setenv("PATH", path.c_str(), 1);
      ::signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal on, and takes it back
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::execv("/bin/bash", argv.data());
        ::_exit(127);
      }
      ::setpgid(job, job);
      int status = 0;
      ::waitpid(job, &status, 0);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      std::printf("\r\n[the job ended: %d]\r\n", status);
      std::fflush(stdout);
      for (;;) ::pause();
    }
  }
  ~Demo() {
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    for (pid_t p : started_)
      if (runs(p)) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    if (master_ >= 0) ::close(master_);
  }
  // The script's process, once the shell has started it.
  pid_t pid() {
    if (script_ <= 0) script_ = child_of(shell_, "bash");
    return script_;
  }
  int master() const { return master_; }
  const std::string& seen() const { return seen_; }

  // Reads the terminal until `ready` holds for what it showed; false after the time-out.
  bool read_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kSoon) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      drain(50);
    }
    return true;
  }
  bool shows(const std::string& text) {
    return read_until([&] { return seen_.find(text) != std::string::npos; });
  }
  // The script's children by their names ("trelvane_rx_500", "socat", "rmod_bus"); kept, so
  // that none is left running after the test.
  pid_t child(const std::string& name) {
    pid_t p = child_of(pid(), name);
    if (p > 0) started_.push_back(p);
    return p;
  }
  // Waits for the script's end, as the shell saw it; its wait status, or -1.
  int wait_end() {
    const std::string said = "[the job ended: ";
    if (!read_until([&] { return seen_.find(said) != std::string::npos; })) return -1;
    return std::atoi(seen_.c_str() + seen_.find(said) + said.size());
  }
  // What the script and its driver wrote, without the shell's line.
  std::string script_output() const {
    std::string out = seen_.substr(0, seen_.find("[the job ended: "));
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
  }

 private:
  static pid_t child_of(pid_t parent, const std::string& name) {
    const std::string self = std::to_string(parent);
    std::istringstream children(
        testproc::read_file("/proc/" + self + "/task/" + self + "/children"));
    for (pid_t p; children >> p;)
      if (testproc::read_file("/proc/" + std::to_string(p) + "/comm") == name + "\n") return p;
    return 0;
  }
  void drain(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      char chunk[4096];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return;
      seen_.append(chunk, size_t(n));
      wait_ms = 0;
    }
  }

  pid_t shell_ = -1, script_ = -1;
  int master_ = -1;
  std::string seen_;
  std::vector<pid_t> started_;
};

std::string describe(int status) {
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "killed by signal " + std::to_string(WTERMSIG(status));
}

// However the demo is ended, the script waits for its driver and then ends the helpers it
// started (socat, the module bus), and exits with the driver's exit code: a stop signal sent
// to the script reaches the driver, which stops in order (saving q7.hot), also when the
// driver took it itself (Ctrl+C signals the whole process group; the driver ends at once at
// a second stop signal).
TEST(DemoScript, EndsWithItsDriverAndTheHelpersAfterIt) {
  struct Case {
    const char* how;
    std::function<void(Demo&, pid_t driver)> end;
    int exit_code;
    bool orderly;
  } cases[] = {
      {"SIGTERM to the script", [](Demo& d, pid_t) { ::kill(d.pid(), SIGTERM); }, 0, true},
      {"SIGINT to the script", [](Demo& d, pid_t) { ::kill(d.pid(), SIGINT); }, 0, true},
      {"Ctrl+C on the terminal",
       [](Demo& d, pid_t) { ASSERT_EQ(::write(d.master(), "\x03", 1), 1); }, 0, true},
      {"SIGKILL to the driver", [](Demo&, pid_t driver) { ::kill(driver, SIGKILL); }, 128 + 9,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    DemoTree tree;
    Demo demo(tree, {"/port=0"});
    ASSERT_TRUE(demo.shows("Project: DEMO, Ver=")) << demo.seen();
    pid_t driver = demo.child("trelvane_rx_500"), socat = demo.child("socat"),
          bus = demo.child("rmod_bus");
    ASSERT_GT(driver, 0);
    ASSERT_GT(socat, 0);
    ASSERT_GT(bus, 0);
    c.end(demo, driver);
    int status = demo.wait_end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code)
        << describe(status) << "\n" << demo.seen();
    EXPECT_FALSE(runs(driver)) << "the driver runs on";
    EXPECT_FALSE(runs(socat)) << "socat runs on";
    EXPECT_FALSE(runs(bus)) << "the module bus runs on";
    EXPECT_EQ(fs::exists(tree.dir() / "demo/q7.hot"), c.orderly);
    const std::string seen = demo.script_output();
    if (c.orderly) {
      EXPECT_NE(seen.find("\n  Driver ended\x1b[K\r"), std::string::npos) << seen;
    } else {
      // The killed driver left its panel's rows set aside; the script gave them back.
      EXPECT_EQ(seen.substr(seen.size() - 7), "\x1b" "7\x1b[r\x1b" "8");
    }
  }
}

// The README's examples, run as README.md prints them against the demo the script laid out:
// each changes what the demo shows, and the output is what README.md shows.
TEST(DemoScript, ReadmeExamplesShowTheirChange) {
  const std::string readme = testproc::read_file(TRELVANE_README);
  const std::string look_board = "grep slot1.out demo/System_Disk/Trelvane/field_out.txt";
  const std::string switch_off =
      "sed -i 's/^slot0.in = .*/slot0.in = 0x0000/' demo/System_Disk/Trelvane/field_in.txt";
  const std::string look_modules =
      "grep -E 'addr1.do|watchdog' demo/System_Disk/Trelvane/rmod_com1_out.txt";
  const std::string input_off =
      "sed -i 's/^addr3.di0 = .*/addr3.di0 = 0/' demo/System_Disk/Trelvane/rmod_com1_in.txt";
  const std::string look_output = "grep addr1.do demo/System_Disk/Trelvane/rmod_com1_out.txt";
  for (const std::string& text :
       {look_board, switch_off, look_modules, input_off, look_output,
        std::string("slot1.out = 0x00000003    <- or 0x00000002"),
        std::string("slot1.out = 0x00000001    <- or 0x00000000"),
        std::string("addr1.do = 0x01\n    addr1.watchdog = on 3000 ms\n"
                    "    addr2.watchdog = on 3000 ms\n    addr3.watchdog = off\n"),
        std::string("addr1.do = 0x00\n")})
    EXPECT_NE(readme.find(text), std::string::npos) << "README.md lacks: " << text;

  DemoTree tree;
  Demo demo(tree, {"/port=0"});
  ASSERT_TRUE(demo.shows("Project: DEMO, Ver=")) << demo.seen();
  demo.child("trelvane_rx_500");
  demo.child("socat");
  demo.child("rmod_bus");
  // A command in the checkout's top folder, where README.md's commands are typed.
  int runs_made = 0;
  auto run = [&](const std::string& command) {
    const fs::path out = tree.dir() / ("out." + std::to_string(runs_made++));
    testproc::Process p;
    p.start("/bin/sh", {"-c", "cd " + tree.dir().string() + " && " + command}, out.string(),
            (tree.dir() / "err").string());
    EXPECT_TRUE(p.wait_end(kSoon)) << command;
    return testproc::read_file(out);
  };
  // The lines that `command` prints once they are one of `expected`, within the time-out;
  // what it printed last otherwise.
  auto settles = [&](const std::string& command, const std::vector<std::string>& expected) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + kSoon;
    while (std::chrono::steady_clock::now() < until) {
      out = run(command);
      for (const std::string& e : expected)
        if (out == e) return out;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  };
  const std::string on = "slot1.out = 0x00000003\n", blink_on = "slot1.out = 0x00000002\n";
  const std::string off = "slot1.out = 0x00000001\n", blink_off = "slot1.out = 0x00000000\n";
  std::string out = settles(look_board, {on, blink_on});
  EXPECT_TRUE(out == on || out == blink_on) << out;
  run(switch_off);
  out = settles(look_board, {off, blink_off});
  EXPECT_TRUE(out == off || out == blink_off) << out;
  EXPECT_NE(testproc::read_file(tree.trelvane() / "field_in.txt").find("# Field inputs"),
            std::string::npos)
      << "the file's comments are kept";

  // The watchdog of the two modules with outputs is set within the first sweep.
  const std::string modules =
      "addr1.do = 0x01\naddr1.watchdog = on 3000 ms\naddr2.watchdog = on 3000 ms\n"
      "addr3.watchdog = off\n";
  EXPECT_EQ(settles(look_modules, {modules}), modules);
  run(input_off);
  EXPECT_EQ(settles(look_output, {"addr1.do = 0x00\n"}), "addr1.do = 0x00\n");
  EXPECT_NE(testproc::read_file(tree.trelvane() / "rmod_com1_in.txt").find("# Live inputs"),
            std::string::npos);

  ::kill(demo.pid(), SIGTERM);
  int status = demo.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Orphans of the script come to this process, which can then tell and end them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return ws::RunTestsInPrivateNetwork(argc, argv);
}
