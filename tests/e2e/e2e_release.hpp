/*
 * Runs the real publisher and launcher executables against a local nginx and turns what they print
 * into values that tests can compare. A test publishes a game folder into the served folder, runs
 * the launcher command with its application data redirected to a temporary folder, and reads the
 * parsed answer, the files on disk and the server's access log. Publishing also keeps a copy of
 * each archive and manifest under the archive's hash, so a test can still compare with an older
 * release after a newer one has replaced it. The server exists only once the fixture's setup has
 * run without skipping.
 */
#pragma once
// Shared pieces of the install end-to-end tests: a served release folder, the two
// executables, and what their output means.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/manifest.hpp"
#include "install/builds.hpp"
#include "core/settings.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline const json lock_message = {{"en", "The game is already running or installing."},
                                  {"ru", "Уже идёт установка или игра запущена."}};

// The required files plus the given ones.
inline void make_game(const fs::path& dir, const std::map<std::string, std::string>& files) {
  test::write_game_files(dir);
  for (const auto& [name, data] : files) test::write_text(dir / name, data);
}

// What one launcher command printed.
struct CliRun {
  int status = -1;
  std::vector<json> progress;
  std::string kind;  // "ok" or "error"
  json answer;
  std::string out, err;
  // The order of printing is kept. The entries are const, so operator[] cannot add a missing key:
  // each progress object must have a "phase". The local list hides the member of the same name.
  std::vector<json> phase(const std::string& name) const {
    std::vector<json> out;
    for (const json& p : progress)
      if (p["phase"] == name) out.push_back(p);
    return out;
  }
};

// Reads the output line by line: any number of progress lines, then at most one answer. A progress
// line after the answer, a second answer or an unknown line fails the test, but parsing goes on.
// With no answer at all, kind stays empty and answer stays null, which callers use to recognise a
// hand-over.
inline CliRun parse_run(const test::ProcessResult& r) {
  CliRun run;
  run.status = r.status;
  run.out = r.out;
  run.err = r.err;
  for (const std::string& line : r.lines()) {
    if (line.starts_with("progress ")) {
      EXPECT_TRUE(run.kind.empty()) << "progress after the answer: " << line;
      run.progress.push_back(json::parse(line.substr(9)));
    } else if (line.starts_with("ok ") || line.starts_with("error ")) {
      EXPECT_TRUE(run.kind.empty()) << "second answer: " << line;
      // The first space ends the kind and the rest is JSON: "ok {}" gives the kind "ok" and an
      // empty object.
      auto space = line.find(' ');
      run.kind = line.substr(0, space);
      run.answer = json::parse(line.substr(space + 1));
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return run;
}

// Sorted, because directory iteration has no fixed order, and with forward slashes on every
// platform, so that a listing can be compared with a literal. Folders end in "/"; an empty folder
// gives an empty string, and a missing one throws.
inline std::string folder_listing(const fs::path& dir) {
  std::string out;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(entry.path().lexically_relative(dir).generic_string() +
                    (entry.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += n + "\n";
  return out;
}

// Block i starts at offsets[i]; offsets.back() is the archive size.
inline std::vector<std::uint64_t> block_offsets(const Release& release) {
  // There is one offset more than there are chunks: sizes 4096 and 1000 give 0, 4096 and 5096.
  std::vector<std::uint64_t> offsets{0};
  for (const Chunk& c : release.chunks) offsets.push_back(offsets.back() + c.size);
  return offsets;
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function only. A derived SetUp that calls this one must check
    // IsSkipped() before it goes on, or it would use a null server.
    if (std::string_view(settings::RELEASE_KEY_HEX).empty()) GTEST_SKIP() << "no release key";
    server = std::make_unique<test::Nginx>(www.path(), test::port_of(settings::DOWNLOAD_URL));
  }

  test::Environment env(test::Environment extra = {}) const {
    extra.merge(test::app_data_environment(data.path()));
    return extra;
  }
  CliRun cli(std::vector<std::string> args, test::Environment extra = {}) {
    args.insert(args.begin(), test::bin("orvel-vesk-cli").string());
    return parse_run(test::run_process(args, env(std::move(extra))));
  }
  fs::path channel() const { return data / "game.orvelvesk.launcher" / "alpha"; }
  // This is the folder used when no other was chosen; a test that writes folder.json has to work
  // with its own path instead.
  fs::path game_folder() const { return channel() / "Orvel Vesk"; }
  fs::path build_folder(const Release& r) const { return build_folder_of(game_folder(), r); }

  // Publishes a game folder into the served folder with the build's release key and returns
  // the release as the launcher will read it.
  Release publish(const fs::path& game, std::uint64_t version,
                  std::vector<std::string> extra = {"--chunk-size", "1048576"}) {
    std::vector<std::string> args = {test::bin("orvel-vesk-publish").string(),
                                     "game",
                                     "--secret",
                                     (test::pki() / "release.key").string(),
                                     "--version",
                                     std::to_string(version),
                                     "--input",
                                     game.string(),
                                     "--output",
                                     www.path().string()};
    // A caller that passes its own extra arguments replaces the default, so the 1 MiB chunk size
    // is then no longer given.
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::run_process(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Read back at once, because the next publish overwrites windows-x64.json.
    Release release = served();
    archives[release.hash] = test::read_text(www / release.archive);
    manifests[release.hash] = test::read_text(www / "windows-x64.json");
    return release;
  }
  // A manifest that fails verification marks the test as failed and yields an empty release, since
  // a function that returns a value cannot use the ASSERT macros.
  Release served() const {
    auto verified = verify_release_manifest(test::read_text(www / "windows-x64.json"),
                                            test::build_key().public_key, "windows-x64");
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().message());
    return verified ? verified->release : Release{};
  }
  // Works only for releases that went through publish; at() throws for any other hash.
  std::string archive_bytes(const Release& r) const { return archives.at(r.hash); }

  // The Range headers of the requests for an archive, in order.
  std::vector<std::string> ranges_of(const Release& r) const {
    std::vector<std::string> out;
    for (const auto& e : server->access_log())
      if (e.uri == "/" + r.archive) out.push_back(e.range);
    return out;
  }
  // Both ends are inclusive, as in HTTP: the first 1000 bytes are range(0, 999), so a range to the
  // end of an archive stops at size - 1.
  static std::string range(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  }

  test::TempDir data;
  test::TempDir www;
  test::TempDir work;
  // Declared after the folders, so it is destroyed before them and the served folder outlives its
  // server.
  std::unique_ptr<test::Nginx> server;
  // What was published, by the archive's hash (served files may be replaced since).
  std::map<std::string, std::string> archives;
  std::map<std::string, std::string> manifests;
};

}  // namespace vesk::e2e
