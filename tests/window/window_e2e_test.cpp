// The window under a private X server: the launcher built without a release key, and the
// shell around the test pages of vesk-shell-probe (also without a key, so that no page
// reaches a server).

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "window_fixture.hpp"

namespace vesk::test {
namespace {

TEST_F(WindowTest, LauncherPaintsThePageOnItsDarkBackgroundAndTheFirstAnswer) {
  auto launcher = start({VESK_LAUNCHER_KEYLESS_EXE});
  XClient x(x_server->display());
  unsigned long window = x.wait_for_window(launcher->pid(), std::string(TITLE));
  ASSERT_NE(window, 0u);

  // The page has painted once its accent colour is on screen.
  const Rgb accent{0xFF, 0xB1, 0x3E};
  std::vector<Rgb> pixels;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool painted = false;
  auto light = [](const Rgb& p) { return p.r > 0xE0 && p.g > 0xE0 && p.b > 0xE0; };
  int captures = 0;
  while (!painted && std::chrono::steady_clock::now() < deadline) {
    pixels = x.pixels(window);
    ++captures;
    // Before and while the page paints, the window never flashes a light theme colour.
    auto lit = std::count_if(pixels.begin(), pixels.end(), light);
    EXPECT_LT(lit, static_cast<long>(pixels.size() / 20)) << "capture " << captures;
    painted = std::find(pixels.begin(), pixels.end(), accent) != pixels.end();
  }
  ASSERT_TRUE(painted) << "the page never showed its accent colour";
  auto background = std::count(pixels.begin(), pixels.end(), BACKGROUND);
  EXPECT_GT(background, static_cast<long>(pixels.size() / 10))
      << "the page's own background colour covers much of the window";
  // The footer's far corner has nothing of its own on it.
  Geometry size = x.geometry(window);
  EXPECT_EQ(pixels[static_cast<std::size_t>((size.height - 4) * size.width + size.width - 4)],
            BACKGROUND);

  // Without a key the first synchronize is refused at once, and the page's error line
  // (its own colour) shows the answer.
  {
    const Rgb error_line{0xFF, 0xB7, 0x9B};
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      pixels = x.pixels(window);
      shown = std::find(pixels.begin(), pixels.end(), error_line) != pixels.end();
    }
    EXPECT_TRUE(shown) << "the answer of the first synchronize never showed";
  }

  x.request_close(window);
  EXPECT_EQ(finish(*launcher), 0);
}

// --- the launcher's page, probed ----------------------------------------------------------

TEST_F(WindowTest, FirstSynchronizeReachesTheCoreAndItsAnswerRenders) {
  auto probe = start_probe("launcher");
  Event call = wait_for(*probe, "call", "synchronize");
  EXPECT_EQ(call.body.value("requested", true), false);
  EXPECT_EQ(call.body.value("manual", true), false);
  EXPECT_EQ(call.body.value("countInstall", true), false);
  EXPECT_TRUE(call.body.contains("channel"));

  Event answer = wait_for(*probe, "answer", "rejected");
  EXPECT_EQ(answer.body,
            (json{{"en", "Missing release key"}, {"ru", "Нет ключа выпуска"}}));

  Event rendered = wait_for(*probe, "report", "rendered");
  ASSERT_TRUE(rendered.body["error"].is_object());
  EXPECT_EQ(rendered.body["error"]["text"], "Missing release key");
  EXPECT_EQ(rendered.body["error"]["hidden"], false);
  EXPECT_EQ(quit(*probe), 0);
}

// The web processes below pid (WebKit may put a helper between them).
std::vector<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid: parent, name
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  auto below = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      pid = table.count(pid) ? table[pid].first : 0;
      if (pid == root) return true;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, row] : table)
    if (row.second.starts_with("WebKitWebProces") && below(pid)) out.push_back(pid);
  return out;
}

TEST_F(WindowTest, AKilledWebProcessIsReplacedAndThePageLoadsAgain) {
  auto probe = start_probe("launcher");
  wait_for(*probe, "call", "synchronize");
  wait_for(*probe, "answer", "rejected");
  wait_for(*probe, "report", "rendered");
  auto first = web_processes_of(probe->pid());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(kill(first[0], SIGKILL), 0);

  // The page that loads again asks for the state again, from a new web process, and shows it.
  wait_for(*probe, "call", "synchronize");
  wait_for(*probe, "answer", "rejected");
  Event rendered = wait_for(*probe, "report", "rendered");
  EXPECT_EQ(rendered.body["error"]["text"], "Missing release key");
  auto second = web_processes_of(probe->pid());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, LauncherPageRequestsResolveToTheirFiles) {
  auto probe = start_probe("launcher");
  Event loaded = wait_for(*probe, "report", "loaded");
  EXPECT_EQ(loaded.body["path"], "/");
  EXPECT_EQ(loaded.body["title"], TITLE);

  // The picture through its own path, the typeface through the style sheet.
  Event image = wait_for(*probe, "report", "image");
  ASSERT_TRUE(image.body.is_object()) << "/assets/expedition.webp did not load";
  EXPECT_GT(image.body.value("width", 0), 0);
  EXPECT_GT(image.body.value("height", 0), 0);
  Event font = wait_for(*probe, "report", "font");
  ASSERT_TRUE(font.body.is_object());
  EXPECT_GE(font.body.value("faces", 0), 1);

  // /launcher has no file of its own, nor launcher.html or launcher/index.html.
  send(*probe, {{"action", "navigate"}, {"path", "/launcher"}});
  Event again = wait_for(*probe, "report", "loaded");
  EXPECT_EQ(again.body["path"], "/launcher");
  EXPECT_EQ(again.body["title"], TITLE);
  EXPECT_EQ(quit(*probe), 0);
}

// --- policy, bridge and navigation on the test page ---------------------------------------

TEST_F(WindowTest, PageRunsOnlyItsHashedScriptAndReachesNoOtherOrigin) {
  Listener other_origin;
  auto probe = start_probe("checks", other_origin.port());
  Event loaded = wait_for(*probe, "report", "loaded");
  EXPECT_EQ(loaded.body["origin"], "vesk://launcher");
  EXPECT_EQ(loaded.body["secure"], true);
  EXPECT_EQ(loaded.body["inlineRan"], false);
  EXPECT_EQ(loaded.body["unhashedRan"], false) << "a same-origin script without its hash ran";
  EXPECT_EQ(loaded.body["marker"], "Проверка") << "the page is read as UTF-8";
  EXPECT_EQ(loaded.body["markerColor"], "rgb(10, 20, 30)") << "its own style sheet applies";
  EXPECT_NE(loaded.body["styledColor"], "rgb(1, 2, 3)") << "an inline style applied";
  EXPECT_EQ(loaded.body["bridgeKeys"], (json{"Channel", "invoke"}));

  send(*probe, {{"action", "csp"}, {"port", other_origin.port()}});
  Event csp = wait_for(*probe, "report", "csp");
  EXPECT_EQ(csp.body["evalRan"], false);
  EXPECT_EQ(csp.body["functionRan"], false);
  EXPECT_EQ(csp.body["insertedRan"], false) << "an inline script added to the page ran";
  EXPECT_EQ(csp.body["attributeRan"], false);
  EXPECT_EQ(csp.body["fetchOther"], "blocked");
  EXPECT_EQ(csp.body["fetchOwn"], "blocked") << "the page opens no connections at all";
  EXPECT_EQ(csp.body["image"], "blocked");
  EXPECT_EQ(csp.body["socket"], "blocked");
  EXPECT_EQ(other_origin.accepted(), 0) << "the page reached another origin";
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, BridgeDeliversAnswersRejectionsAndChannelMessagesInOrder) {
  auto probe = start_probe("checks");
  wait_for(*probe, "report", "loaded");
  send(*probe, {{"action", "bridge"}});
  Event bridge = wait_for(*probe, "report", "bridge");
  const json& r = bridge.body;
  EXPECT_EQ(r["isPromise"], true);
  EXPECT_EQ(r["stream"], "done");
  json expected = json::array();
  for (int i = 0; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(r["receivedAtAnswer"], expected) << "every message, in order, before the answer";
  EXPECT_EQ(r["refuse"]["rejected"],
            (json{{"en", "refused by the test"}, {"ru", "refused by the test"}}));
  EXPECT_EQ(r["fail"]["rejected"], (json{{"en", "A failure"}, {"ru", "Сбой"}}));
  EXPECT_EQ(r["unknown"]["rejected"]["en"], "command no_such_command not found");
  EXPECT_EQ(r["notAName"]["rejected"]["en"], "invalid command name");
  ASSERT_TRUE(r["unserialisable"]["rejected"].is_object());
  EXPECT_TRUE(r["unserialisable"]["rejected"]["en"].get<std::string>().starts_with(
      "invalid args for command echo"));
  EXPECT_EQ(r["echo"]["resolved"], r["sample"]);
  EXPECT_EQ(r["echo"]["resolved"]["text"], "Привет \u2028 \"q\" \\ </script>");
  EXPECT_EQ(r["echoNoArgs"]["resolved"], json::object());
  EXPECT_EQ(r["stillFrozen"], true);
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, NavigationsAndNewWindowsAwayFromThePageAreRefused) {
  Listener other_origin;
  auto probe = start_probe("checks");
  Event loaded = wait_for(*probe, "report", "loaded");
  for (const char* how : {"location", "file", "open", "link"}) {
    SCOPED_TRACE(how);
    send(*probe, {{"action", "navigate"}, {"how", how}, {"port", other_origin.port()}});
    Event still = wait_for(*probe, "report", "still-here");
    EXPECT_EQ(still.body["how"], how);
    EXPECT_EQ(still.body["token"], loaded.body["token"]) << "the page was replaced";
  }
  EXPECT_EQ(other_origin.accepted(), 0);

  // Its own origin stays open: /sub is served by sub/index.html.
  send(*probe, {{"action", "navigate"}, {"how", "own"}, {"path", "/sub"}});
  Event sub = wait_for(*probe, "report", "loaded");
  EXPECT_EQ(sub.body["title"], "Sub page");
  EXPECT_EQ(sub.body["path"], "/sub");
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, LocalStorageLastsFromOneRunToTheNext) {
  {
    auto probe = start_probe("checks");
    wait_for(*probe, "report", "loaded");
    send(*probe, {{"action", "storage-set"}, {"value", "ru"}});
    EXPECT_EQ(wait_for(*probe, "report", "storage").body["value"], "ru");
    EXPECT_EQ(quit(*probe), 0);
  }
  EXPECT_TRUE(fs::is_directory(home_ / "data" / "game.orvelvesk.launcher" / "webview"))
      << "website data live below the application data folder";
  auto probe = start_probe("checks");
  wait_for(*probe, "report", "loaded");
  send(*probe, {{"action", "storage-get"}});
  EXPECT_EQ(wait_for(*probe, "report", "storage").body["value"], "ru");
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, ZoomShortcutsAndControlWheelNeverReachThePage) {
  auto probe = start_probe("checks");
  wait_for(*probe, "report", "loaded");
  XClient x(x_server->display());
  unsigned long window = x.wait_for_window(probe->pid(), std::string(TITLE));
  ASSERT_NE(window, 0u);
  std::string id = std::to_string(window);
  ASSERT_EQ(xdotool(x_server->display(), {"windowfocus", id}), 0);
  ASSERT_EQ(xdotool(x_server->display(), {"mousemove", "--window", id, "500", "300"}), 0);
  // What the page has been handed since the last look, modifiers on their own left out
  // (xdotool presses Shift for "+" and NumLock for the keypad).
  auto arrived = [&] {
    send(*probe, {{"action", "measure"}});
    Event measure = wait_for(*probe, "report", "measure");
    std::vector<std::string> keys;
    for (std::string key : measure.body["keys"].get<std::vector<std::string>>()) {
      std::string bare = key.starts_with("ctrl+") ? key.substr(5) : key;
      if (bare != "Control" && bare != "Shift" && bare != "NumLock") keys.push_back(key);
    }
    return std::pair{measure, keys};
  };
  // On a busy machine the web view drops every wheel turn for a while after the load (the
  // shell sees them go by): sideways turns until one arrives, told apart from those below.
  bool turns_arrive = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !turns_arrive && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(xdotool(x_server->display(), {"click", "7"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto keys = arrived().second;
    turns_arrive = std::find(keys.begin(), keys.end(), "sideways-wheel") != keys.end();
  }
  ASSERT_TRUE(turns_arrive) << "no wheel turn ever reached the page";

  // A plain key and a plain wheel turn pass; the same with Ctrl never arrive.
  ASSERT_EQ(xdotool(x_server->display(),
                    {"key", "a", "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+0", "ctrl+KP_Add",
                     "ctrl+KP_Subtract", "ctrl+KP_0", "b"}),
            0);
  // The Ctrl turns stand between two plain ones: wheel events reach the page in order, but
  // later than keys, so once the second plain turn is there, a leaked Ctrl turn would be too.
  ASSERT_EQ(xdotool(x_server->display(),
                    {"click", "5", "keydown", "ctrl", "click", "4", "click", "5", "keyup",
                     "ctrl", "click", "5"}),
            0);
  // Each measure hands over what arrived since the last one: a busy machine spreads the
  // events over several.
  Event measure;
  std::vector<std::string> keys;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::count(keys.begin(), keys.end(), "wheel") < 2 && std::chrono::steady_clock::now() < until;) {
    auto [last, more] = arrived();
    measure = last;
    for (const std::string& key : more)
      if (key != "sideways-wheel") keys.push_back(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "wheel", "wheel"}));
  EXPECT_EQ(measure.body["width"], 1000);
  EXPECT_EQ(measure.body["ratio"], 1);
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, DroppedFilesAreTakenByTheShellAndNeverReachThePage) {
  fs::path dropped = home_ / "dropped.txt";
  write_text(dropped, "a file from elsewhere");
  auto probe = start_probe("checks");
  Event loaded = wait_for(*probe, "report", "loaded");
  XClient x(x_server->display());
  unsigned long window = x.wait_for_window(probe->pid(), std::string(TITLE));
  ASSERT_NE(window, 0u);

  XClient::DropOutcome outcome = x.drop_file(window, 500, 300, "file://" + dropped.string());
  EXPECT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.data_requested) << "nothing reads what was dropped";

  send(*probe, {{"action", "measure"}});
  Event measure = wait_for(*probe, "report", "measure");
  EXPECT_EQ(measure.body["token"], loaded.body["token"]) << "the drop replaced the page";
  EXPECT_EQ(measure.body["drags"], json::array()) << "the page saw the drag";
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, FolderPickerAnswersTheChosenFolderOrCancel) {
  fs::path chosen = home_ / "chosen folder";
  fs::create_directories(chosen);
  auto probe = start_probe("checks");
  wait_for(*probe, "report", "loaded");
  XClient x(x_server->display());
  const std::string display = x_server->display();

  const std::string title = "Где создать папку Orvel Vesk?";
  send(*probe, {{"action", "pick"}, {"title", title}});
  unsigned long dialog = x.wait_for_window(probe->pid(), title);
  ASSERT_NE(dialog, 0u) << "no picker with that title";
  ASSERT_EQ(xdotool(display, {"windowfocus", std::to_string(dialog)}), 0);
  ASSERT_EQ(xdotool(display, {"key", "ctrl+l"}), 0);
  ASSERT_EQ(xdotool(display, {"type", "--delay", "5", chosen.string()}), 0);
  ASSERT_EQ(xdotool(display, {"key", "Return"}), 0);
  Event picked = wait_for(*probe, "report", "picked");
  EXPECT_EQ(picked.body["resolved"], chosen.string());

  send(*probe, {{"action", "pick"}, {"title", "Pick and cancel"}});
  dialog = x.wait_for_window(probe->pid(), "Pick and cancel");
  ASSERT_NE(dialog, 0u);
  ASSERT_EQ(xdotool(display, {"windowfocus", std::to_string(dialog)}), 0);
  ASSERT_EQ(xdotool(display, {"key", "Escape"}), 0);
  Event cancelled = wait_for(*probe, "report", "picked");
  EXPECT_TRUE(cancelled.body.contains("resolved"));
  EXPECT_TRUE(cancelled.body["resolved"].is_null());
  EXPECT_EQ(quit(*probe), 0);
}

TEST_F(WindowTest, EndingTheApplicationEndsTheLoopWithItsCode) {
  auto probe = start_probe("checks");
  wait_for(*probe, "report", "loaded");
  EXPECT_EQ(quit(*probe, 7), 7);
  EXPECT_NE(probe->rest_of_output.find("exit 7"), std::string::npos);
}

TEST_F(WindowTest, EmptyPageShowsTheDarkBackgroundRatherThanWhite) {
  auto probe = start_probe("blank");
  wait_for(*probe, "report", "painted");
  XClient x(x_server->display());
  unsigned long window = x.wait_for_window(probe->pid(), std::string(TITLE));
  ASSERT_NE(window, 0u);

  // The page's frame is on screen once its marker is; all around it is the view's colour.
  const Rgb marker{0xFF, 0x00, 0xFF};
  std::vector<Rgb> pixels;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    pixels = x.pixels(window);
    if (!pixels.empty() && pixels[0] == marker) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(pixels.empty());
  ASSERT_EQ(pixels[0], marker) << "the page never reached the screen";
  auto marked = std::count(pixels.begin(), pixels.end(), marker);
  EXPECT_EQ(marked, 64);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), BACKGROUND),
            static_cast<long>(pixels.size()) - marked);
  x.request_close(window);
  EXPECT_EQ(finish(*probe), 0);
}

}  // namespace
}  // namespace vesk::test
