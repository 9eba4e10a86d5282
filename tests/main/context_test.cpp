/*
 * Runs open_context and choose_game_folder against a real temporary folder, with the shell played
 * by a scripted handle. A successful open_context returns a context that owns the exclusive lock
 * on the channel folder's "lock" file, so the tests depend on when that object dies: a second open
 * is refused while it lives. State passes between the two calls through folder.json, which
 * choosing writes and opening reads back. The tests at the end need neither context nor lock and
 * check platform::write_file_atomically alone.
 */
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

#include <gtest/gtest.h>

#include "main/context.hpp"
#include "core/settings.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The shell's part, scripted: a data folder and a picker that answers what the test says.
class TestApp : public AppHandle {
 public:
  explicit TestApp(fs::path data) : data_(std::move(data)) {}
  Result<fs::path> app_data_folder() override { return data_; }
  Result<std::optional<fs::path>> pick_folder(const std::string& title) override {
    // Recorded before anything else happens, so an empty list proves the picker was never opened.
    titles.push_back(title);
    // Runs while choose_game_folder is still inside its picker call, so a test can look at the
    // state of that moment. The check is needed because calling an empty std::function throws.
    if (on_pick) on_pick();
    return answer;
  }
  void exit_application(int) override {}

  // nullopt plays the user cancelling the picker, and is the answer until a test sets one.
  std::optional<fs::path> answer;
  std::function<void()> on_pick;
  std::vector<std::string> titles;

 private:
  fs::path data_;
};

class ContextTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. The WriteFileAtomically tests do not use
  // this fixture and run in either case.
  void SetUp() override {
    if (std::string_view(settings::RELEASE_KEY_HEX).empty())
      GTEST_SKIP() << "this build has no release key";
  }
  // Only builds the path. The folder itself appears when open_context or a test's write_text makes
  // it.
  fs::path channel() const { return dir / "alpha"; }
  // Must stay declared before app, whose initializer reads dir.path(); members are initialized in
  // order of declaration.
  TempDir dir;
  TestApp app{dir.path()};
};

TEST_F(ContextTest, FirstRunCreatesChannelFolderAndLockOnly) {
  auto context = open_context(app);
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_TRUE(fs::is_regular_file(channel() / "lock"));
  EXPECT_EQ(fs::file_size(channel() / "lock"), 0u);
  // The default game folder is worked out on each open while there is no record of a choice. It is
  // neither saved to folder.json nor created on disk.
  EXPECT_FALSE(fs::exists(channel() / "folder.json"));
  EXPECT_EQ(context->game_folder, channel() / "Orvel Vesk");
  EXPECT_EQ(context->folder_choice_path, channel() / "folder.json");
  EXPECT_EQ(context->launcher_folder(), channel() / "launcher");
  EXPECT_FALSE(fs::exists(context->game_folder));
}

TEST_F(ContextTest, LockExcludesSecondHandleInSameProcessUntilDropped) {
  auto first = open_context(app);
  ASSERT_TRUE(first);
  auto second = open_context(app);
  ASSERT_FALSE(second);
  EXPECT_EQ(localize_error(second.error()), context_text::lock_held);
  // Assigning an error destroys the context that the Result held, and the lock goes with it. The
  // open that follows succeeds only because of this step.
  first = fail(LauncherError::bare("dropped"));
  EXPECT_TRUE(open_context(app));
}

TEST_F(ContextTest, TemporaryFilesOfKilledRunsGoOnceTheLockIsHeld) {
  // Only files with write_file_atomically's names are the launcher's own leftovers here.
  const std::pair<const char*, bool> files[] = {
      {".tmpQ1w2E3", true},   {".tmpQ1w2E", false}, {".tmpQ1w2E3x", false},
      {".tmpQ1-2E3", false},  {".TMPz9Y8x7", false}, {"folder.json.tmpQ1w2E3", false},
  };
  // The name to be removed is ".tmp" and exactly six ASCII letters or digits, with nothing before
  // it. The others each break one part of that: five characters, seven, a hyphen, capitals in the
  // prefix, and text in front.
  for (const auto& [name, removed] : files) write_text(channel() / name, "x");
  // "Fo1der" has six fitting characters, so the name alone would match. The folder survives
  // because the clean-up looks at the kind of entry too.
  write_text(channel() / ".tmpFo1der" / "inside", "a folder of someone else's");

  auto holder = open_context(app);
  ASSERT_TRUE(holder) << holder.error().message();
  for (const auto& [name, removed] : files)
    EXPECT_EQ(fs::exists(channel() / name), !removed) << name;
  EXPECT_TRUE(fs::exists(channel() / ".tmpFo1der" / "inside"));

  // A run that does not get the lock removes nothing: the holder may be writing it.
  write_text(channel() / ".tmpWr1t3n", "being written");
  // holder is still alive, so this open is refused. "Wr1t3n" fits the pattern, and a run that got
  // the lock would have removed the file.
  ASSERT_FALSE(open_context(app));
  EXPECT_TRUE(fs::exists(channel() / ".tmpWr1t3n"));
}

TEST_F(ContextTest, LockExcludesOtherProcessAndDiesWithIt) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no fork: the platform contract suite holds the lock in another "
                  "process and kills it";
#else
  // The child reports through this pipe once it has tried the lock. The parent's blocking read
  // makes it wait for that; without it the parent could open first and take the lock itself.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Must stay alive until the process is killed, since destroying it would release the lock in
    // the ordinary way.
    auto held = open_context(app);
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();  // killed by the parent while holding the lock
    // _exit skips destructors and exit handlers, so the child cannot delete the temporary folder
    // it shares with the parent or finish the parent's test run a second time.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = open_context(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(localize_error(refused.error()), context_text::lock_held);
  kill(child, SIGKILL);
  // kill only sends the signal. Waiting for the child to end makes sure its handles are closed
  // before the lock is tried again.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(open_context(app)) << "a crashed holder leaves no lock";
  close(ready[0]);
  close(ready[1]);
#endif
}

// Absolute paths in the host's own form: a drive and a root on Windows, a root on POSIX.
#ifdef _WIN32
const std::string ROOT = "C:";
#else
const std::string ROOT = "";
#endif

// A JSON string of the path's UTF-8 text, as folder.json holds it: backslashes doubled.
std::string json_quoted(const fs::path& path) {
  std::string text = test::utf8_path(path), out = "\"";
  // Only backslashes are escaped, so a\b becomes "a\\b". A path with a quote or a control
  // character would not give valid JSON here.
  for (char ch : text) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  return out + "\"";
}

// One folder.json text and one of three outcomes: no folder means a bare error, invalid_path means
// the text was read but refused as a path, and otherwise folder is the exact game folder expected.
// With invalid_path set, folder only marks that the text was readable and is not compared.
struct FolderJsonCase {
  const char* name;
  std::string text;
  std::optional<std::string> folder;  // nullopt: a bare reader error
  bool invalid_path = false;
};

TEST_F(ContextTest, FolderJsonCases) {
  // Unless a row tests the root itself, valid paths start with ROOT so that they are absolute on
  // each host. The "NUL after" row gives its length, four characters and the NUL, because a plain
  // literal would end at the NUL and turn into a valid file.
  std::vector<FolderJsonCase> cases = {
      {"plain", "\"" + ROOT + "/games/Orvel Vesk\"", ROOT + "/games/Orvel Vesk"},
      {"white space and line break after", " \t\"" + ROOT + "/g/Orvel Vesk\"\r\n \n",
       ROOT + "/g/Orvel Vesk"},
      {"escapes decoded", "\"" + ROOT + R"(/g/\u00e9\\x\/y")", ROOT + "/g/é\\x/y"},
      {"other character after", R"("/g/Orvel Vesk"x)", std::nullopt},
      {"second value", R"("/a" "/b")", std::nullopt},
      {"not a string", R"({"path":"/g"})", std::nullopt},
      {"number", "5", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF\"/g\"", std::nullopt},
      {"NUL after", std::string("\"/g\"\0", 5), std::nullopt},
      {"escaped NUL inside", R"("/g/Orvel\u0000Vesk")", std::nullopt},
      {"escaped NUL at the end", R"("/g/Orvel Vesk\u0000")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty string", R"("")", "", true},
      {"relative", R"("games/Orvel Vesk")", "games/Orvel Vesk", true},
      {"drive without root", R"("D:Orvel Vesk")", "D:Orvel Vesk", true},
  };
#ifdef _WIN32
  // Windows counts a share as absolute but not a root without a drive, which POSIX would accept.
  // The JSON text doubles each backslash, so four in front decode to the two that begin a share.
  cases.push_back({"a share", R"("\\\\srv\\share\\Orvel Vesk")", R"(\\srv\share\Orvel Vesk)"});
  cases.push_back({"a root without a drive", R"("/games/Orvel Vesk")", "/games/Orvel Vesk", true});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(channel() / "folder.json", c.text);
    // Lives for one round only. Its lock is released at the end of the loop body, or the next case
    // would be refused as held.
    auto context = open_context(app);
    // Stops the test if a bad text was accepted, because the branch below calls error(), which
    // needs a failed result.
    ASSERT_FALSE(context && !c.folder) << "accepted " << context->game_folder;
    if (!c.folder) {
      EXPECT_EQ(context.error().kind(), LauncherError::Kind::bare);
      EXPECT_TRUE(localize_error(context.error()).en.starts_with("Launcher error: "));
    } else if (c.invalid_path) {
      ASSERT_FALSE(context);
      EXPECT_EQ(localize_error(context.error()), context_text::invalid_path);
    } else {
      ASSERT_TRUE(context) << context.error().message();
      EXPECT_EQ(test::utf8_path(context->game_folder), *c.folder);
    }
    EXPECT_EQ(read_text(channel() / "folder.json"), c.text) << "never changed by reading";
  }
}

TEST_F(ContextTest, ChooseFolderWritesCandidateExactly) {
  fs::path chosen = dir / "Drive D";
  fs::create_directories(chosen);
  app.answer = chosen;
  auto written = choose_game_folder(app, "en");
  ASSERT_TRUE(written) << ::testing::PrintToString(written.error());
  std::string stored = read_text(channel() / "folder.json");
  EXPECT_EQ(stored, json_quoted(chosen / "Orvel Vesk"));
  EXPECT_FALSE(fs::exists(chosen / "Orvel Vesk")) << "the candidate is not created";
  // written is still alive here, so this open also shows that the lock was given up when
  // choose_game_folder returned.
  auto context = open_context(app);
  ASSERT_TRUE(context) << ::testing::PrintToString(context.error());
  EXPECT_EQ(context->game_folder, chosen / "Orvel Vesk");

  // Non-ASCII stays as UTF-8 and a backslash is doubled.
  fs::path odd = dir.path() / fs::path(u8"Игры\\x");
  // On POSIX this is one folder whose name contains a backslash. On Windows the backslash
  // separates two folders, hence create_directories.
  fs::create_directories(odd);
  app.answer = odd;
  // The context from the open above still holds the lock, which the next choose_game_folder needs
  // for itself.
  context = fail(LauncherError::bare("dropped"));
  written = choose_game_folder(app, "ru");
  ASSERT_TRUE(written) << ::testing::PrintToString(written.error());
  EXPECT_EQ(read_text(channel() / "folder.json"), json_quoted(odd / "Orvel Vesk"));
  for (const auto& entry : fs::directory_iterator(channel()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
}

TEST_F(ContextTest, ChooseFolderTitleFollowsLanguageExactly) {
  // Only the exact text "ru" selects Russian. Other case or a trailing space falls back to
  // English.
  for (auto [lang, title] : {std::pair{"ru", context_text::picker_title.ru},
                             std::pair{"RU", context_text::picker_title.en},
                             std::pair{"en", context_text::picker_title.en},
                             std::pair{"ru ", context_text::picker_title.en}}) {
    // Cleared in each round, so a size of 1 means one picker for this language.
    app.titles.clear();
    app.answer.reset();  // cancelled
    // Cancelling counts as success, not as an error.
    ASSERT_TRUE(choose_game_folder(app, lang));
    ASSERT_EQ(app.titles.size(), 1u);
    EXPECT_EQ(app.titles[0], title) << lang;
  }
  EXPECT_FALSE(fs::exists(channel() / "folder.json")) << "a cancelled picker changes nothing";
}

TEST_F(ContextTest, ChooseFolderRefusals) {
  fs::path chosen = dir / "chosen";
  // An existing empty folder is accepted.
  fs::create_directories(chosen / "Orvel Vesk");
  app.answer = chosen;
  EXPECT_TRUE(choose_game_folder(app, "en"));

  // A hidden file is enough to make the folder count as not empty.
  write_text(chosen / "Orvel Vesk" / ".hidden", "x");
  // Replaces the record left by the accepted choice with a known text, so the last check can show
  // that neither refusal below touched it.
  write_text(channel() / "folder.json", "\"" + ROOT + "/kept\"");
  auto busy = choose_game_folder(app, "en");
  ASSERT_FALSE(busy);
  EXPECT_EQ(localize_error(busy.error()), context_text::folder_not_empty);

  fs::path with_file = dir / "with-file";
  write_text(with_file / "Orvel Vesk", "a file");
  app.answer = with_file;
  // A file in the candidate's place gives the general bare error, not the text about a folder that
  // is not empty.
  auto generic = choose_game_folder(app, "en");
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().kind(), LauncherError::Kind::bare);
  EXPECT_EQ(read_text(channel() / "folder.json"), "\"" + ROOT + "/kept\"");
}

TEST_F(ContextTest, ChooseFolderRefusedBeforePickerWhenInstalled) {
  // This is the default game folder. The content is not valid JSON, so the presence of
  // current.json alone is enough for the refusal.
  write_text(channel() / "Orvel Vesk" / "current.json", "damaged");
  app.answer = dir / "elsewhere";
  auto refused = choose_game_folder(app, "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(localize_error(refused.error()), context_text::already_installed);
  EXPECT_TRUE(app.titles.empty());
}

TEST_F(ContextTest, LockHeldWhilePickerIsOpen) {
  // Stays empty until the hook runs, which lets the test tell "picker never opened" from "open
  // refused".
  std::optional<Result<LauncherContext>> during;
  app.on_pick = [&] { during = open_context(app); };
  ASSERT_TRUE(choose_game_folder(app, "en"));
  ASSERT_TRUE(during);
  ASSERT_FALSE(*during);
  EXPECT_EQ(localize_error(during->error()), context_text::lock_held);
}

TEST(WriteFileAtomically, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "current.json";
  ASSERT_TRUE(platform::write_file_atomically(target, "first"));
  ASSERT_TRUE(platform::write_file_atomically(target, "second"));
  EXPECT_EQ(read_text(target), "second");
  // The target is the only entry, so both temporary files are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, FailedMoveKeepsTargetAndRemovesTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "current.json";
  fs::create_directories(target / "occupied");  // a non-empty folder cannot be replaced
  auto result = platform::write_file_atomically(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LauncherError::Kind::bare);
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  // Counts the occupied target folder itself; a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto missing_parent = platform::write_file_atomically(dir / "absent" / "x.json", "new");
  EXPECT_FALSE(missing_parent);
}

}  // namespace
}  // namespace vesk
