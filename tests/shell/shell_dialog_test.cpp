// The status dialog's handlers and the worker's word list, in-process on the host's window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/status_lines.h"
#include "host/ce_files.h"
#include "host/ce_window.h"
#include "host/fleetmem.h"
#include "shell/driver_dlg.h"
#include "tests/support/driver_proc.h"

namespace fs = std::filesystem;

namespace {

TEST(WorkerWords, SplitAtBlanksAndTabsKeepingAtMost32) {
  // The blank and tab between the first two words count as one separator, and the tab at the end
  // adds no empty word, so the result is 3.
  std::string text = "\\System_Disk\\Trelvane\\trelvane_rx_5000.exe \t/wait  /port=1502\t";
  char* words[33] = {};
  EXPECT_EQ(drv_split_words(text.data(), words, 32), 3);
  EXPECT_STREQ(words[0], "\\System_Disk\\Trelvane\\trelvane_rx_5000.exe");
  EXPECT_STREQ(words[1], "/wait");
  EXPECT_STREQ(words[2], "/port=1502");

  // "exe" and w1 to w39 make 40 words. With the limit of 32 the slots 0 to 31 are filled, "exe" in
  // slot 0, so the last word kept is w31.
  std::string many = "exe \t";
  for (int i = 1; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_EQ(drv_split_words(many.data(), words, 32), 32);
  EXPECT_STREQ(words[31], "w31");

  std::string empty = " \t ";
  EXPECT_EQ(drv_split_words(empty.data(), words, 32), 0);
}

// A dialog on a fresh host window, without the worker thread (OnInitDialog is not run).
class DialogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs, so TearDown checks the
  // window handle for null before using it.
  void SetUp() override {
    root_ = testproc::make_root("/tmp/trelvane-dlg");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    dlg_.m_hWnd = host_window_create(DRV_WINDOW_CAPTION, nullptr, &dlg_);
    ASSERT_NE(dlg_.m_hWnd, nullptr);
  }
  void TearDown() override {
    // The window ends with its test: its loop, run once, gives the caption back, so the next
    // test in this process can make its own.
    if (dlg_.m_hWnd != nullptr) {
      DestroyWindow(dlg_.m_hWnd);
      host_window_run(dlg_.m_hWnd);
    }
    // drv_dialog is global and may still point at this fixture's dlg_, which ends with the test.
    // The message box answer is also shared by the tests in this process.
    drv_dialog = nullptr;
    host_set_message_box_answer(0);
    testproc::remove_root(root_);
  }
  std::string line(int control) {
    // The buffer starts zeroed, so a control without text reads as an empty string.
    char text[256] = {};
    GetDlgItemText(dlg_.m_hWnd, control, text, sizeof text);
    return text;
  }
  fs::path root_;
  // Each test gets a new fixture and so a new dialog, with no tray state left from an earlier
  // test.
  CDriverDlg dlg_;
};

TEST_F(DialogTest, TrayDoubleClickShowsAndTheReleaseRemovesTheIcon) {
  dlg_.OnMoveToTray(0, 0);
  EXPECT_TRUE(host_tray_icon_shown());
  EXPECT_FALSE(host_window_visible(dlg_.m_hWnd));

  dlg_.OnTrayNotify(0, TRAY_BUTTON_UP);  // a release without a double-click is ignored
  EXPECT_TRUE(host_tray_icon_shown());
  dlg_.OnTrayNotify(0, 512);
  EXPECT_FALSE(host_window_visible(dlg_.m_hWnd));

  // The double-click shows the window but keeps the icon. Only the release after it removes the
  // icon, so the same release that was ignored above now counts.
  dlg_.OnTrayNotify(0, TRAY_DOUBLE_CLICK);
  EXPECT_TRUE(host_window_visible(dlg_.m_hWnd));
  EXPECT_TRUE(host_tray_icon_shown());
  dlg_.OnTrayNotify(0, TRAY_BUTTON_UP);
  EXPECT_FALSE(host_tray_icon_shown());
}

TEST_F(DialogTest, OkHidesToTheTrayAndEscapeLeavesTheDialogOpen) {
  ShowWindow(dlg_.m_hWnd, SW_SHOW);
  // A true result means that the command was handled, here by doing nothing: the window stays
  // visible.
  EXPECT_TRUE(dlg_.OnCommand(IDCANCEL, 0));
  EXPECT_TRUE(host_window_visible(dlg_.m_hWnd));
  EXPECT_TRUE(dlg_.OnCommand(IDOK, 0));
  EXPECT_FALSE(host_window_visible(dlg_.m_hWnd));
  EXPECT_TRUE(host_tray_icon_shown());
  EXPECT_FALSE(dlg_.OnCommand(4711, 0));  // left to the base class
}

TEST_F(DialogTest, StatusLinesNeedTheDialogAndIgnoreNull) {
  // drv_dialog is still null here, as SetUp does not set it, so the text is dropped.
  drv_show_status_line3("before the dialog");
  EXPECT_EQ(line(IDC_PROJECT_LINE), "");
  drv_dialog = &dlg_;
  drv_show_status_line3("Project: No application, Extra_port: None");
  drv_show_status_line4("Elapsed time : 0. 0: 0: 1");
  drv_show_lib_version("v");
  drv_show_lib_info("i");
  drv_show_lib2_info("j");
  // Null must leave the line as it was: the check below still finds the earlier text.
  drv_show_status_line3(nullptr);
  EXPECT_EQ(line(IDC_PROJECT_LINE), "Project: No application, Extra_port: None");
  EXPECT_EQ(line(IDC_ELAPSED_LINE), "Elapsed time : 0. 0: 0: 1");
  EXPECT_EQ(line(IDC_LIB_VERSION), "v");
  EXPECT_EQ(line(IDC_LIB_INFO), "i");
  EXPECT_EQ(line(IDC_LIB2_INFO), "j");
  dlg_.DestroyWindow();
  EXPECT_EQ(drv_dialog.load(), nullptr);
  drv_show_status_line4("after the window");  // ignored, no crash
}

TEST_F(DialogTest, EndDriverAsksThenWritesTheQuitPairWithoutHotImage) {
  UserShare_Set_Short(FLEET_REG_HMI_RUN1, 0);
  UserShare_Set_Short(FLEET_REG_HMI_RUN2, 0);
  host_set_message_box_answer(IDNO);
  dlg_.OnCommand(IDC_END_DRIVER, 0);
  // Starting at -1 makes a read that stores nothing fail the checks for 0.
  int16_t r1 = -1, r2 = -1;
  UserShare_Get_Short(FLEET_REG_HMI_RUN1, &r1);
  UserShare_Get_Short(FLEET_REG_HMI_RUN2, &r2);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);

  host_set_message_box_answer(IDYES);
  // Set so that the null check below shows that ending the driver cleared it.
  drv_dialog = &dlg_;
  dlg_.OnCommand(IDC_END_DRIVER, 0);
  UserShare_Get_Short(FLEET_REG_HMI_RUN1, &r1);
  UserShare_Get_Short(FLEET_REG_HMI_RUN2, &r2);
  EXPECT_EQ(r1, FLEET_QUIT_CODE_1);
  EXPECT_EQ(r2, FLEET_QUIT_CODE_2);
  EXPECT_EQ(drv_dialog.load(), nullptr);  // the window is destroyed
  EXPECT_FALSE(fs::exists(root_ / "q7.hot"));
}

}  // namespace
