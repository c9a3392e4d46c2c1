// The terminal window: status lines, message loop, single instance and messages from a
// second process, message boxes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/ce_window.h"
#include "host/pac_sdk.h"
#include "tests/host/host_test_root.h"

namespace {

constexpr const char* kCaption = "Trelvane-RX-5000";

struct Seen {
  std::vector<UINT> messages;
  std::vector<LPARAM> lparams;
};

// Ends the loop on "End Driver" (command 1000) or on the button release 514 of message 1148.
LRESULT record_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->messages.push_back(message == WM_COMMAND ? UINT(wparam) : message);
  seen->lparams.push_back(lparam);
  if ((message == WM_COMMAND && wparam == 1000) || (message == 1148 && lparam == 514))
    DestroyWindow(w);
  return 0;
}

}  // namespace

using HostWindow = TempRoot;

TEST_F(HostWindow, LinesReachTheStatusFileAndLoopRunsMessages) {
  if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "stdout is a terminal: the panel is drawn there";
  Seen seen;
  HWND w = host_window_create(kCaption, record_proc, &seen);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(host_window_create(kCaption, record_proc, &seen), nullptr);  // one per process
  EXPECT_EQ(FindWindow(nullptr, kCaption), w);
  std::thread worker([&] {
    SetDlgItemText(w, 1003, "Project: No application, Extra_port: None");
    SetDlgItemText(w, 1004, "Elapsed time : 0. 0: 0: 1");
    EXPECT_FALSE(SetDlgItemText(w, 2000, "no such control"));
    PostMessage(w, 1532, 0, 0);
    PostMessage(w, WM_COMMAND, 1000, 0);
  });
  EXPECT_EQ(host_window_run(w), 0);
  worker.join();
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0], 1532u);
  EXPECT_EQ(seen.messages[1], 1000u);
  std::string status = Read(Trelvane("status.txt"));
  EXPECT_NE(status.find(kCaption), std::string::npos);
  EXPECT_NE(status.find("Project: No application, Extra_port: None"), std::string::npos);
  EXPECT_NE(status.find("Elapsed time : 0. 0: 0: 1"), std::string::npos);
  EXPECT_FALSE(SetDlgItemText(w, 1003, "after the end"));  // destroyed: ignored
  EXPECT_FALSE(PostMessage(w, 1532, 0, 0));
  EXPECT_EQ(FindWindow(nullptr, kCaption), nullptr);
}

TEST_F(HostWindow, SecondProcessFindsAndWakesTheFirst) {
  Seen seen;
  HWND w = host_window_create(kCaption, record_proc, &seen);
  ASSERT_NE(w, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DestroyWindow(w);  // the parent's window as copied into this process is not ours
    HWND other = FindWindow(nullptr, kCaption);
    if (!other) _exit(10);
    if (!PostMessage(other, 1148, 0, 515) || !PostMessage(other, 1148, 0, 514)) _exit(11);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  host_window_run(w);  // the two messages are waiting in the FIFO
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0], 1148u);
  EXPECT_EQ(seen.lparams[0], 515);
  EXPECT_EQ(seen.lparams[1], 514);
  // The caption is free again: the next copy can start.
  HWND next = host_window_create(kCaption, record_proc, &seen);
  EXPECT_NE(next, nullptr);
  DestroyWindow(next);
  host_window_run(next);
}

TEST_F(HostWindow, MessageBoxesAndTrayIcon) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox(nullptr, "Copy Trelvane Folder to \\System_Disk", "", MB_OK), IDOK);
  host_set_message_box_answer(IDYES);
  EXPECT_EQ(MessageBox(nullptr, "Are you sure to terminate Trelvane driver",
                       "Confirm Trelvane Driver Termination", MB_YESNO | MB_ICONEXCLAMATION),
            IDYES);
  host_set_message_box_answer(0);
  if (!isatty(STDIN_FILENO)) {
    EXPECT_EQ(MessageBox(nullptr, "question", "caption", MB_YESNO), IDNO);  // no terminal: No
  }
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Copy Trelvane Folder to \\System_Disk"), std::string::npos);
  EXPECT_NE(printed.find("Confirm Trelvane Driver Termination"), std::string::npos);

  NOTIFYICONDATA icon{152, nullptr, 0, NIF_ICON | NIF_MESSAGE | NIF_TIP, 1148, 129,
                      "Double-click to maxmize!"};
  EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, &icon));
  EXPECT_TRUE(host_tray_icon_shown());
  EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &icon));
  EXPECT_FALSE(host_tray_icon_shown());
}

namespace {

// In the child: the window's "End Driver" asks on the terminal; the exit code tells the answer.
LRESULT end_driver_proc(HWND w, UINT message, WPARAM wparam, LPARAM, void*) {
  if (message == WM_COMMAND && wparam == 1000) {
    int answer = MessageBox(w, "Are you sure to terminate Trelvane driver",
                            "Confirm Trelvane Driver Termination", MB_YESNO);
    _exit(answer == IDYES ? 20 : 21);
  }
  return 0;
}

// Reads the terminal until `text` shows, for at most 10 s.
bool read_until(int master, std::string* screen, const char* text) {
  char chunk[512];
  for (int waited = 0; screen->find(text) == std::string::npos; ) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if ((waited += 100) >= 10000) return false;
      continue;
    }
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return false;
    screen->append(chunk, size_t(n));
  }
  return true;
}

// A child whose controlling terminal is a new pseudo-terminal (its session's own, the child in
// its foreground) runs `body`, which ends the child; the terminal's master end, or -1.
struct TerminalChild {
  pid_t pid = -1;
  int master = -1;
};

TerminalChild OnTerminal(const std::function<void()>& body) {
  TerminalChild t;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return t;
  }
  std::string slave_name = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(30);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    body();
    _exit(32);
  }
  if (child < 0) {
    close(master);
    return t;
  }
  return {child, master};
}

}  // namespace

// On a terminal: the panel is drawn there, "e" + Enter is "End Driver", the question is asked.
TEST_F(HostWindow, TerminalEndDriverAsksTheQuestion) {
  for (const char* reply : {"y\n", "n\n"}) {
    auto [child, master] = OnTerminal([] {
      HWND w = host_window_create("Terminal-Test", end_driver_proc, nullptr);
      if (!w) _exit(31);
      SetDlgItemText(w, 1003, "Project: No application, Extra_port: None");
      host_window_run(w);
    });
    ASSERT_GE(child, 0);
    // Wait for the panel, then press "e", then answer.
    std::string screen;
    bool shown = read_until(master, &screen, "Project: No application, Extra_port: None");
    EXPECT_TRUE(shown);
    bool asked = shown && write(master, "e\n", 2) == 2 && read_until(master, &screen, "[y/N]");
    EXPECT_TRUE(asked);
    if (!asked) kill(child, SIGKILL);  // our own child, stuck
    EXPECT_NE(screen.find("Confirm Trelvane Driver Termination"), std::string::npos);
    ASSERT_EQ(write(master, reply, 2), 2);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), reply[0] == 'y' ? 20 : 21);
  }
}

// A reboot ends the process from whichever thread asked for it: on a terminal the panel's
// rows go back to the scrolling region first, and its last lines, without the hint to end
// the driver, stand below the reboot's message.
TEST_F(HostWindow, ARebootOnATerminalLeavesThePanelsLastLines) {
  auto [child, master] = OnTerminal([] {
    HWND w = host_window_create("Reboot-Test", end_driver_proc, nullptr);
    if (!w) _exit(31);
    SetDlgItemText(w, 1003, "Project: No application, Extra_port: None");
    host_window_flush(w);
    pac_Reboot();
  });
  ASSERT_GE(child, 0);
  std::string screen;
  EXPECT_TRUE(read_until(master, &screen, "(type e and Enter to end the driver)")) << screen;
  read_until(master, &screen, "never shown");  // to the end of the output
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PAC_REBOOT_EXIT_CODE) << status;
  size_t reboot = screen.find("controller reboot requested");
  ASSERT_NE(reboot, std::string::npos) << screen;
  size_t given_back = screen.find("\x1b[r", reboot);
  ASSERT_NE(given_back, std::string::npos) << screen;
  std::string last = screen.substr(given_back);
  EXPECT_NE(last.find("Reboot-Test"), std::string::npos) << last;
  EXPECT_NE(last.find("  Project: No application, Extra_port: None"), std::string::npos) << last;
  EXPECT_EQ(last.find("(type e"), std::string::npos) << last;
}
