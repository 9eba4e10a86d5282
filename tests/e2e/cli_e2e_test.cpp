// The command-line twin against a real nginx over HTTPS.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_release.hpp"
#include "core/settings.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// The compact form the CLI prints.
const std::string lock_message = e2e::lock_message.dump();

// Byte-exact output: the lines as printed, not parsed.
class CliTest : public e2e::ReleaseTest {
 protected:
  test::ProcessResult raw(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), test::bin("orvel-vesk-cli").string());
    return test::run_process(args, env(), input);
  }
  void serve_manifest(const std::string& text) { write_text(www / "windows-x64.json", text); }
};

json answer_of(const test::ProcessResult& r, const char* kind) {
  auto lines = r.lines();
  EXPECT_FALSE(lines.empty()) << r.err;
  if (lines.empty()) return nullptr;
  std::string prefix = std::string(kind) + " ";
  EXPECT_TRUE(lines.back().starts_with(prefix)) << lines.back();
  return json::parse(lines.back().substr(prefix.size()));
}

TEST_F(CliTest, PlainCheckReportsTheOfferedReleaseAndWritesNothing) {
  Release release = test::release_of(std::string(10'000, 'z'), 5, 12'345, 4096);
  serve_manifest(test::signed_text(release, test::build_key()));
  auto r = raw({"synchronize"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.lines().size(), 1u) << r.out;
  std::string expected_path = json(game_folder().string()).dump();
  EXPECT_EQ(r.lines()[0], "ok {\"launcher\":\"Launcher " + std::to_string(settings::LAUNCHER_BUILD) +
                              "\",\"path\":" + expected_path +
                              ",\"local\":false,\"installed\":null,\"available\":5,"
                              "\"size\":10000,\"unpacked\":12345,\"error\":null}");
  EXPECT_FALSE(fs::exists(game_folder())) << "a plain check creates no game folder";
  EXPECT_TRUE(fs::exists(channel() / "lock"));

  auto log = server->access_log();
  ASSERT_FALSE(log.empty());
  auto game = std::find_if(log.begin(), log.end(),
                           [](const auto& e) { return e.uri == "/windows-x64.json"; });
  ASSERT_NE(game, log.end());
  EXPECT_EQ(game->cache_control, "no-cache");
}

TEST_F(CliTest, CheckFailuresLandInTheStateNotInARejection) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* en;
  };
  Release release = test::release_of("archive", 5, 10);
  const Case cases[] = {
      {"unsigned by the build key",
       [&] { serve_manifest(test::signed_text(release, test::generate_test_key())); },
       "Update signature verification failed"},
      {"not a manifest", [&] { serve_manifest("{\"release\":1}"); }, "Invalid update manifest"},
      {"absent", [&] { fs::remove(www / "windows-x64.json"); }, "Update manifest unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = raw({"synchronize"});
    ASSERT_EQ(r.status, 0) << r.err;
    json state = answer_of(r, "ok");
    EXPECT_EQ(state["error"]["en"], c.en);
    EXPECT_TRUE(state["available"].is_null());
    EXPECT_EQ(state["size"], 0);
    EXPECT_EQ(state["unpacked"], 0);
  }
}

TEST_F(CliTest, ServerDownIsReportedInTheState) {
  server.reset();  // nothing listens on the download port
  auto r = raw({"synchronize"});
  ASSERT_EQ(r.status, 0) << r.err;
  json state = answer_of(r, "ok");
  EXPECT_EQ(state["error"],
            json({{"en", "Could not check for updates. Check your connection and try again."},
                  {"ru", "Не удалось проверить обновления. Проверьте подключение и повторите попытку."}}));
  EXPECT_TRUE(state["installed"].is_null());
}

TEST_F(CliTest, SecondCommandIsRefusedWhilePickerHoldsTheLock) {
  fs::path chosen = data / "Games";
  fs::create_directories(chosen);
  test::Child picker({test::bin("orvel-vesk-cli").string(), "choose_folder", "--lang", "ru"},
                     env());
  auto line = picker.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(picker {"title":"Где создать папку Orvel Vesk?"})");

  for (auto args : {std::vector<std::string>{"synchronize"}, std::vector<std::string>{"play"},
                    std::vector<std::string>{"choose_folder"}}) {
    auto refused = raw(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "error " + lock_message + "\n");
  }

  picker.write(chosen.string() + "\n");
  EXPECT_EQ(picker.read_line(), "ok null");
  EXPECT_EQ(picker.wait(), 0);
  EXPECT_EQ(read_text(channel() / "folder.json"), json((chosen / "Orvel Vesk").string()).dump());

  auto check = raw({"synchronize"});
  json state = answer_of(check, "ok");
  EXPECT_EQ(state["path"], (chosen / "Orvel Vesk").string());
}

TEST_F(CliTest, PickerCancelAndTitles) {
  auto cancelled = raw({"choose_folder"}, "\n");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_EQ(cancelled.out,
            "picker {\"title\":\"Where should we create the Orvel Vesk folder?\"}\nok null\n");
  auto closed = raw({"choose_folder", "--lang", "RU"}, "");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out,
            "picker {\"title\":\"Where should we create the Orvel Vesk folder?\"}\nok null\n");
  EXPECT_FALSE(fs::exists(channel() / "folder.json"));

  fs::create_directories(data / "d" / "Orvel Vesk" / "taken");
  auto busy = raw({"choose_folder"}, (data / "d").string() + "\n");
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.lines().back(),
            R"(error {"en":"The Orvel Vesk folder is not empty. Choose another folder.","ru":"Папка Orvel Vesk занята. Выберите другую папку."})");
}

TEST_F(CliTest, BadFolderJsonRefusesEveryCommand) {
  write_text(channel() / "folder.json", "\"relative/path\"");
  for (auto args : {std::vector<std::string>{"synchronize"}, std::vector<std::string>{"play"},
                    std::vector<std::string>{"choose_folder"}}) {
    auto r = raw(args, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error {\"en\":\"Invalid installation path\",\"ru\":\"Недопустимый путь установки\"}\n");
  }
  write_text(channel() / "folder.json", "[1]");
  auto r = raw({"play"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("error {\"en\":\"Launcher error: ")) << r.out;
}

TEST_F(CliTest, PlayWithoutInstallation) {
  auto r = raw({"play"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error {\"en\":\"Game not installed\",\"ru\":\"Игра не установлена\"}\n");
}

TEST(KeylessBuild, EveryCommandFailsWithMissingReleaseKey) {
  test::TempDir data;
  for (auto args : {std::vector<std::string>{"synchronize"}, std::vector<std::string>{"play"},
                    std::vector<std::string>{"choose_folder"}}) {
    args.insert(args.begin(), test::bin("orvel-vesk-cli-keyless").string());
    auto r = test::run_process(args, test::app_data_environment(data.path()), "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error {\"en\":\"Missing release key\",\"ru\":\"Нет ключа выпуска\"}\n");
  }
  EXPECT_FALSE(fs::exists(data / "game.orvelvesk.launcher")) << "nothing is created before the key";
}

TEST_F(CliTest, UsageErrorsAreRefusedBeforeAnyBodyRuns) {
  const std::vector<std::string> cases[] = {
      {},
      {"install"},
      {"synchronize", "--count_install"},
      {"synchronize", "requested"},
      {"play", "--manual"},
      {"choose_folder", "--lang"},
      {"choose_folder", "--language", "ru"},
  };
  for (const auto& args : cases) {
    auto r = raw(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(fs::exists(channel())) << "no body ran";
}

}  // namespace
}  // namespace vesk
