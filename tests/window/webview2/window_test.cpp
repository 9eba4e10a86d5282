// The Windows window under Wine: the web view runtime shell of vesk-shell-probe against the
// tests' stand-in runtime, registered in this Wine prefix the way an installed runtime is
// (the "pv" value of the runtime's client key, its library in the per-user runtime folder).

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/page_files.hpp"
#include "shell/webview2/text.hpp"
#include "runtime_double_test.hpp"

namespace vesk::shell {
// Declared by hand; the response test below computes its expected policy from this table, so the
// header is compared with what the table yields, not with a copied text.
const PageTable& test_pages();
}  // namespace vesk::shell

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using webview2::narrow;
using webview2::wide;
constexpr char ORIGIN[] = "https://launcher.vesk";

// Nothing is started in SetUp, so a test can first unregister the runtime or set VESK_DOUBLE_FAIL
// and only then call start().
class WindowsWindowTest : public RuntimeDoubleTest {
 protected:
  // A failed ASSERT inside start_program leaves only that function, so the test goes on after
  // start() and needs its own check before it relies on the program.
  void start(const std::string& mode = "checks") { start_program("vesk-shell-probe.exe", mode); }
};

TEST_F(WindowsWindowTest, OpensAtThePageSizeWithItsLimitsAndIconAndClosesWithZero) {
  start();
  HWND window = main_window();
  // Must stop the test: PostMessageW with a null handle posts to the calling thread, so
  // close_and_wait would never reach the program.
  ASSERT_NE(window, nullptr) << "no window titled Orvel Vesk Launcher";
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, 1000);
  EXPECT_EQ(client.bottom - client.top, 640);
  // The window carries the executable's icon (as seen in its own process: Wine answers
  // WM_GETICON from another process with nothing).
  json controller = wait_event("controller");
  EXPECT_EQ(controller["parentTitle"], "Orvel Vesk Launcher");
  EXPECT_EQ(controller["bigIcon"], true);
  EXPECT_EQ(controller["smallIcon"], true);

  // The web view fills the client area and follows it.
  json bounds = wait_event("bounds");
  // wait_event returns the first record of its name, so this is the size the view was given first,
  // before the resize below.
  EXPECT_EQ(bounds["width"], 1000);
  EXPECT_EQ(bounds["height"], 640);

  // Far below the minimum: the client area stops at 740 x 490; maximizing stays possible.
  SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOMOVE);
  // Without SWP_ASYNCWINDOWPOS the resize is finished when SetWindowPos returns, so the size can
  // be read at once without polling.
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, 740);
  EXPECT_EQ(client.bottom - client.top, 490);
  // The minimum must not come from a fixed-size window: both the maximize button and the sizing
  // border have to remain in the style.
  EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_MAXIMIZEBOX);
  EXPECT_TRUE(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME);

  EXPECT_EQ(close_and_wait(window), 0);
  // The record is read from the log file, which outlives the program, so it can still be checked
  // after the exit.
  EXPECT_FALSE(wait_event("close").is_null()) << "the web view was closed with the window";
}

TEST_F(WindowsWindowTest, RuntimeStartsWithThePageDataAndSettingsOfTheLauncher) {
  start();
  json environment = wait_event("environment");
  EXPECT_EQ(environment["runtimeType"], 0) << "the installed runtime, no private copy";
  EXPECT_EQ(environment["options"], false);
  std::string data = environment["userDataFolder"];
  EXPECT_TRUE(data.ends_with("\\game.orvelvesk.launcher\\webview")) << data;
  // Two parent_path steps strip "webview" and "game.orvelvesk.launcher", which leaves the local
  // application data folder itself. The text goes through wide() because a path built from narrow
  // text would be read in the system's code page.
  EXPECT_EQ(fs::path(wide(data)).parent_path().parent_path(), known_folder(FOLDERID_LocalAppData));

  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  json background = wait_event("background");
  EXPECT_EQ(background["rgb"], "08131E");
  EXPECT_EQ(background["alpha"], 255);
  EXPECT_EQ(wait_event("drop")["allowed"], false) << "drops stay the shell's";
  EXPECT_EQ(wait_event("filter")["uri"], std::string(ORIGIN) + "/*");

  std::map<std::string, bool> settings;
  // A setting recorded more than once keeps its last value. The whole map is compared, so a
  // missing or an additional setting fails as well as a wrong value.
  for (const json& record : records())
    if (record.value("event", "") == "settings") settings[record["name"]] = record["value"];
  EXPECT_EQ(settings, (std::map<std::string, bool>{{"contextMenus", false},
                                                   {"devTools", false},
                                                   {"hostObjects", false},
                                                   {"script", true},
                                                   {"statusBar", false},
                                                   {"webMessage", true},
                                                   {"zoom", false}}));

  // The bridge is injected before the page's script, which the first load then requests.
  std::vector<json> all = records();
  // Captures the list by reference, so it searches whatever snapshot was last assigned to it.
  auto position = [&](const std::string& event) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].value("event", "") == event) return static_cast<long>(i);
    // -1 sorts before every real index, so a missing script record would pass the order check
    // below; waiting for that event first rules this out.
    return -1L;
  };
  json script = wait_event("script");
  std::string text = script["text"];
  EXPECT_NE(text.find("chrome.webview"), std::string::npos);
  EXPECT_NE(text.find("Object.defineProperty(window, \"vesk\""), std::string::npos);
  json navigate = wait_event("navigate");
  // Read again once both events have been seen, so that the snapshot is sure to hold them.
  all = records();
  EXPECT_LT(position("script"), position("navigate"));
  EXPECT_EQ(navigate["uri"], std::string(ORIGIN) + "/");
  EXPECT_EQ(navigate["refused"], false);
  EXPECT_EQ(close_and_wait(window), 0);
}

TEST_F(WindowsWindowTest, EveryPageResponseHasItsTypeAndEveryHtmlPageThePolicy) {
  start();
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  const std::string policy = shell::content_security_policy(shell::test_pages());
  struct Case {
    const char* path;
    int status;
    const char* type;
    bool html;
  };
  // The paths cover a direct file, a query, a folder's index, the fallback and an escape: %79 is
  // "y", so "/st%79le.css" must serve the style sheet.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", true},
      {"/index.html", 200, "text/html; charset=utf-8", true},
      {"/style.css", 200, "text/css; charset=utf-8", false},
      {"/checks.js?v=2", 200, "text/javascript; charset=utf-8", false},
      {"/sub", 200, "text/html; charset=utf-8", true},         // sub/index.html
      {"/launcher", 200, "text/html; charset=utf-8", true},    // falls back to index.html
      {"/st%79le.css", 200, "text/css; charset=utf-8", false},  // percent-decoded
  };
  // All requests are queued before any response is awaited. Each response is then found by its
  // full address, query and escapes included, so their order does not matter.
  for (const Case& c : cases) control({{"request", std::string(ORIGIN) + c.path}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string uri = std::string(ORIGIN) + c.path;
    json response = wait_record(
        [&](const json& r) { return r.value("event", "") == "response" && r.value("uri", "") == uri; },
        uri);
    EXPECT_EQ(response["status"], c.status);
    // Ends the test if the wait ran out: the record is then null, its headers are null too, and
    // value() on them would throw.
    ASSERT_TRUE(response["headers"].is_object());
    EXPECT_EQ(response["headers"].value("Content-Type", ""), c.type);
    if (c.html)
      EXPECT_EQ(response["headers"].value("Content-Security-Policy", ""), policy);
    else
      EXPECT_FALSE(response["headers"].contains("Content-Security-Policy"));
    EXPECT_GT(response["size"].get<int>(), 0);
  }
  // The sub page is its own file, not the fallback.
  json sub = wait_record([&](const json& r) { return r.value("uri", "") == std::string(ORIGIN) + "/sub"; },
                         "/sub");
  // Status and type would be the same for index.html, so only the body tells the two pages apart.
  EXPECT_NE(sub["body"].get<std::string>().find("Sub page"), std::string::npos);
  EXPECT_EQ(close_and_wait(window), 0);
}

TEST_F(WindowsWindowTest, NavigationsAndNewWindowsAwayFromThePageAreRefused) {
  start();
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  wait_event("navigate");
  for (const char* uri : {"https://example.invalid/", "http://launcher.vesk/",
                          "file:///C:/windows/win.ini", "https://launcher.vesk.evil/"}) {
    SCOPED_TRACE(uri);
    control({{"navigate", uri}});
    json navigate = wait_record(
        [&](const json& r) { return r.value("event", "") == "navigate" && r.value("uri", "") == uri; },
        uri);
    EXPECT_EQ(navigate["refused"], true);
  }
  // The counterpart of the loop above: a shell that refused every navigation would pass there but
  // fail here.
  control({{"navigate", std::string(ORIGIN) + "/sub"}});
  json own = wait_record([&](const json& r) {
    return r.value("event", "") == "navigate" && r.value("uri", "") == std::string(ORIGIN) + "/sub";
  }, "own navigation");
  EXPECT_EQ(own["refused"], false) << "its own origin stays open";

  control({{"open", "https://example.invalid/popup"}});
  EXPECT_EQ(wait_event("new-window")["handled"], true);
  // The one window counted is the main window.
  EXPECT_EQ(top_level_windows_of(probe_->id()), 1) << "no second window";
  // Nothing the page asks for leaves the page's origin for a network.
  for (const json& record : records()) EXPECT_FALSE(record.value("network", false)) << record.dump();
  EXPECT_EQ(close_and_wait(window), 0);
}

TEST_F(WindowsWindowTest, BridgeAnswersRejectionsAndChannelMessagesReachThePageInOrder) {
  start();
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  wait_event("navigate");
  // Holds what breaks most easily on the way into a script: non-ASCII letters, the line separator
  // U+2028, quotes, a backslash and a closing script tag. The echo must return it unchanged.
  const json sample = {{"text", "Привет \u2028 \"q\" \\ </script>"}, {"n", 3}};
  call(1, "echo", sample);
  call(2, "refuse", json::object());
  call(3, "fail", json::object());
  call(4, "no_such_command", json::object());
  // Built by hand because call() takes the command as a string, while here it is the number 7 and
  // the arguments are absent.
  control({{"post", json{{"doc", "d1"}, {"id", 5}, {"command", 7}}.dump()}});
  // The last part of the channel name, 9, is the id its messages carry; their kind is 2, which
  // sets them apart from the answer to call 6.
  call(6, "stream", {{"count", 200}, {"channel", "__vesk_channel__:d1:9"}});
  // Carries no id, so there is no answer to wait for.
  control({{"post", "not json at all"}});

  json echo = answer_of(1);
  EXPECT_EQ(echo[0], "d1");
  EXPECT_EQ(echo[1], 0);
  // The fourth item is JSON text inside a string, so it is parsed a second time before it is
  // compared.
  EXPECT_EQ(json::parse(echo[3].get<std::string>()), sample);
  json refuse = answer_of(2);
  EXPECT_EQ(refuse[1], 1);
  EXPECT_EQ(json::parse(refuse[3].get<std::string>()),
            (json{{"en", "refused by the test"}, {"ru", "refused by the test"}}));
  EXPECT_EQ(json::parse(answer_of(3)[3].get<std::string>()), (json{{"en", "A failure"}, {"ru", "Сбой"}}));
  EXPECT_EQ(json::parse(answer_of(4)[3].get<std::string>())["en"], "command no_such_command not found");
  EXPECT_EQ(json::parse(answer_of(5)[3].get<std::string>())["en"], "invalid command name");

  // Waiting for the answer first means that messages sent before it are already in the log when
  // delivered() is read below.
  json streamed = answer_of(6);
  EXPECT_EQ(streamed[1], 0);
  std::vector<int> received;
  bool answered_after_all = false;
  for (const json& item : delivered()) {
    if (item[1] == 2 && item[2] == 9) received.push_back(json::parse(item[3].get<std::string>())["n"]);
    // Judged at the moment the answer comes by: with 199 messages ahead of it and one behind, the
    // count would be 199 and the flag false.
    if (item[1] == 0 && item[2] == 6) answered_after_all = received.size() == 200;
  }
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(received, expected) << "every message, in order";
  EXPECT_TRUE(answered_after_all) << "the answer comes after every message sent before it";
  EXPECT_EQ(close_and_wait(window), 0);
}

// The picker's file name box, found among the dialog's descendants.
HWND edit_of(HWND dialog) {
  // Stays null when no box matches, for instance while the dialog is still being built; the caller
  // polls until it is set.
  HWND found = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        // The callback can capture nothing, as Windows takes a plain function pointer, so the
        // result travels through the LPARAM.
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        if (std::wstring(name) == L"Edit" && IsWindowVisible(child)) {
          *reinterpret_cast<HWND*>(data) = child;
          // FALSE ends the enumeration, so the first visible box wins.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST_F(WindowsWindowTest, FolderPickerAnswersTheChosenFolderOrCancel) {
  fs::path chosen = folder_ / L"chosen folder";
  fs::create_directories(chosen);
  start();
  HWND window = main_window();
  ASSERT_NE(window, nullptr);
  wait_event("navigate");

  // The title is also how the test finds the dialog among the program's windows.
  const std::string title = "Где создать папку Orvel Vesk?";
  call(1, "pick", {{"title", title}});
  HWND dialog = nullptr;
  ASSERT_TRUE(eventually([&] { return (dialog = window_of(probe_->id(), wide(title))) != nullptr; }))
      << "no picker with that title";
  HWND edit = nullptr;
  ASSERT_TRUE(eventually([&] { return (edit = edit_of(dialog)) != nullptr; }));
  // Sent, not posted: the text must be in the box before the OK click is handled.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  json picked = answer_of(1);
  EXPECT_EQ(picked[1], 0);
  EXPECT_EQ(fs::path(wide(json::parse(picked[3].get<std::string>()).get<std::string>())), chosen);

  // A different title, so the search cannot match the first picker.
  call(2, "pick", {{"title", "Pick and cancel"}});
  ASSERT_TRUE(eventually([&] { return (dialog = window_of(probe_->id(), L"Pick and cancel")) != nullptr; }));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  json cancelled = answer_of(2);
  EXPECT_EQ(cancelled[1], 0);
  // Compared with the text "null", since the item holds JSON text. Cancelling is a successful
  // answer of kind 0, not a refusal.
  EXPECT_EQ(cancelled[3], "null");
  EXPECT_EQ(close_and_wait(window), 0);
}

TEST_F(WindowsWindowTest, EndingTheApplicationEndsTheLoopWithItsCode) {
  start();
  ASSERT_NE(main_window(), nullptr);
  wait_event("navigate");
  call(1, "quit", {{"code", 7}});
  // No WM_CLOSE is posted here; the quit command alone has to end the program.
  EXPECT_EQ(probe_->wait(), 7);
  // Kept in a variable because both iterators must come from the same container.
  auto lines = probe_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exit 7"), lines.end());
}

TEST_F(WindowsWindowTest, WithoutAnyRuntimeTheShellSaysSoAndTheProgramEndsWith101) {
  // Undoes the registration made by SetUp, before the program starts and looks for a runtime.
  // TearDown unregisters once more.
  unregister_double();
  start();
  EXPECT_EQ(probe_->wait(), 101);
  std::string err = probe_->error_output();
  EXPECT_NE(err.find("Could not start: The Microsoft Edge WebView2 Runtime is not installed."),
            std::string::npos)
      << err;
  EXPECT_EQ(top_level_windows_of(probe_->id()), 0);
}

TEST_F(WindowsWindowTest, AWebViewThatCannotBeCreatedEndsTheBuildWith101) {
  struct Case {
    const wchar_t* fail;
    const char* says;
  };
  for (const Case& c : {Case{L"environment", "The Microsoft Edge WebView2 Runtime could not be started"},
                        Case{L"controller", "the web view could not be created"}}) {
    SCOPED_TRACE(narrow(c.fail));
    // Set before start(), since a process normally receives its environment when it is created.
    // SetUp clears the variable again for the next test.
    SetEnvironmentVariableW(L"VESK_DOUBLE_FAIL", c.fail);
    start();
    EXPECT_EQ(probe_->wait(), 101);
    std::string err = probe_->error_output();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // Drops this round's process first; otherwise start_program would build the next Child before
    // its assignment destroyed this one.
    probe_.reset();
  }
}

}  // namespace
}  // namespace vesk::test
