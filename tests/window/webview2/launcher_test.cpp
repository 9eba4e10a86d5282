// The launcher executable itself on the stand-in runtime under Wine, built without a release
// key (so that no command of its page reaches a server): start-up's failure line and status,
// and the three commands from the page to the launcher's core and back.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime_double_test.hpp"

namespace vesk::test {
namespace {

const json missing_key = {{"en", "Missing release key"}, {"ru", "Нет ключа выпуска"}};

class WindowsLauncherTest : public RuntimeDoubleTest {
 protected:
  void start() { start_program("OrvelVeskLauncher-keyless.exe"); }
};

TEST_F(WindowsLauncherTest, WithoutAnyRuntimeStartUpSaysSoOnStandardErrorAndEndsWith101) {
  unregister_double();
  start();
  EXPECT_EQ(probe_->wait(), 101);
  // One line; the C library's text mode ends it as Windows does.
  std::string err = probe_->error_output();
  ASSERT_TRUE(err.ends_with("\r\n")) << err;
  EXPECT_EQ(err.substr(0, err.size() - 2),
            "Could not start Orvel Vesk Launcher: The Microsoft Edge WebView2 Runtime is not "
            "installed. Install it from Microsoft and start the launcher again.");
  EXPECT_TRUE(probe_->lines().empty());
  EXPECT_EQ(top_level_windows_of(probe_->id()), 0) << "no dialog of the launcher's own";
}

TEST_F(WindowsLauncherTest, TheThreeCommandsReachTheCoreAndTheirAnswersThePage) {
  start();
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  wait_event("navigate");
  // As the page calls them: a first check with its channel, then play and the folder choice.
  call(1, "synchronize", {{"requested", false},
                          {"manual", false},
                          {"countInstall", false},
                          {"channel", "__vesk_channel__:d1:1"}});
  call(2, "play", json::object());
  call(3, "choose_folder", {{"lang", "ru"}});
  for (std::uint64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    json answer = answer_of(id);
    EXPECT_EQ(answer[1], 1) << "rejected";
    EXPECT_EQ(json::parse(answer[3].get<std::string>()), missing_key);
  }
  EXPECT_EQ(close_and_wait(window), 0);
  EXPECT_TRUE(probe_->lines().empty()) << "the launcher writes nothing in normal work";
  EXPECT_EQ(probe_->error_output(), "");
}

}  // namespace
}  // namespace vesk::test
