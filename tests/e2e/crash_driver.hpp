#pragma once
// Killing the command-line twin at every moment of an install, an update, a repair and a
// launcher self-update, and what must hold after each kill; the order of durable writes read
// from a system-call trace.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_release.hpp"
#include "install/zip_writer.hpp"
#include "launcher/launcher_fixture.hpp"
#include "launcher/update.hpp"
#include "launcher/swap.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "support/network_fixture.hpp"

namespace vesk::e2e {

enum class Scenario { first_install, update, repair, self_update, self_update_commit };

inline constexpr Scenario ALL_SCENARIOS[] = {Scenario::first_install, Scenario::update,
                                             Scenario::repair, Scenario::self_update,
                                             Scenario::self_update_commit};

inline const char* name_of(Scenario s) {
  switch (s) {
    case Scenario::first_install: return "first install";
    case Scenario::update: return "update";
    case Scenario::repair: return "repair";
    case Scenario::self_update: return "launcher self-update";
    case Scenario::self_update_commit: return "launcher receipt commit";
  }
  return "?";
}

inline bool is_game(Scenario s) {
  return s == Scenario::first_install || s == Scenario::update || s == Scenario::repair;
}

// One traced system call, its arguments as strace printed them.
struct TracedCall {
  int pid = 0;
  std::string name;
  std::string args;
  std::string result;
};

// Reads an `strace -f -y` log; calls split by another thread's call are joined again and
// placed where they returned.
inline std::vector<TracedCall> read_trace(const fs::path& log) {
  std::vector<TracedCall> calls;
  std::map<int, std::string> unfinished;
  std::istringstream in(test::read_text(log));
  for (std::string line; std::getline(in, line);) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    int pid = std::atoi(line.c_str());
    std::string rest = line.substr(space + 1);
    while (rest.starts_with(" ")) rest.erase(0, 1);
    if (rest.ends_with(" <unfinished ...>")) {
      unfinished[pid] = rest.substr(0, rest.size() - 17);
      continue;
    }
    if (rest.starts_with("<... ")) {
      std::size_t resumed = rest.find(" resumed>");
      if (resumed == std::string::npos) continue;
      rest = unfinished[pid] + rest.substr(resumed + 9);
      unfinished.erase(pid);
    }
    // The result follows the last " = "; strace pads a resumed call's: ")   = 0".
    std::size_t open = rest.find('(');
    std::size_t eq = rest.rfind(" = ");
    if (open == std::string::npos || eq == std::string::npos) continue;
    std::size_t close = rest.find_last_not_of(' ', eq);
    if (close == std::string::npos || close < open || rest[close] != ')') continue;
    calls.push_back({pid, rest.substr(0, open), rest.substr(open + 1, close - open - 1),
                     rest.substr(eq + 3)});
  }
  return calls;
}

// The quoted strings of a call's arguments, unescaped the way strace escapes them.
inline std::vector<std::string> quoted(const std::string& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != '"') continue;
    std::string s;
    for (++i; i < args.size() && args[i] != '"'; ++i) {
      if (args[i] == '\\' && i + 1 < args.size()) {
        char c = args[++i];
        if (c == 'x' && i + 2 < args.size()) {
          s.push_back(static_cast<char>(std::stoi(args.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else if (c == 'n') s.push_back('\n');
        else if (c == 't') s.push_back('\t');
        else s.push_back(c);
      } else {
        s.push_back(args[i]);
      }
    }
    out.push_back(s);
  }
  return out;
}

// The path strace -y shows after a descriptor: "3</a/b>" gives "/a/b".
inline std::optional<std::string> fd_path(const std::string& text) {
  std::size_t open = text.find('<');
  if (open == std::string::npos) return std::nullopt;
  std::size_t close = text.find(">", open);
  // A path may itself hold '>'; the descriptor's text ends at the last one before ", " or end.
  std::size_t comma = text.find(">, ", open);
  if (comma != std::string::npos) close = comma;
  else close = text.rfind('>');
  if (close == std::string::npos || close <= open) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

// A call's arguments split at the top-level commas (not those inside strings or paths).
inline std::vector<std::string> arguments(const std::string& args) {
  std::vector<std::string> out(1);
  bool in_string = false;
  int depth = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (in_string) {
      out.back().push_back(c);
      if (c == '\\' && i + 1 < args.size()) out.back().push_back(args[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '<' || c == '[' || c == '{') ++depth;
    else if ((c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back();
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}

// The absolute paths a file-name call names, in order: "*at" names are joined to the path of
// their folder descriptor (strace -y shows it).
inline std::vector<std::string> named_paths(const TracedCall& c) {
  std::vector<std::string> args = arguments(c.args), out;
  std::optional<std::string> folder;
  for (const std::string& a : args) {
    if (a.starts_with("\"")) {
      std::string name = quoted(a).front();
      if (!name.starts_with("/") && folder) name = *folder + "/" + name;
      out.push_back(fs::path(name).lexically_normal().string());
      folder.reset();
    } else if (auto path = fd_path(a)) {
      folder = *path;
    }
  }
  return out;
}

// Follows what is written and flushed below a root and reports each rename that commits a
// state (a folder renamed to "build-...", a file renamed onto current.json or pending.json)
// while something that state refers to is not yet flushed.
class DurabilityModel {
 public:
  explicit DurabilityModel(fs::path root) : root_(std::move(root)) {}

  std::vector<std::string> violations;
  int commits = 0;

  void apply(const TracedCall& c) {
    const std::string& n = c.name;
    if (c.result.starts_with("-1")) return;
    if (n == "openat" || n == "open") {
      auto path = fd_path(c.result);
      if (!path || !under_root(*path)) return;
      bool creates = c.args.find("O_CREAT") != std::string::npos;
      bool truncates = c.args.find("O_TRUNC") != std::string::npos;
      if (creates) entry_changed(*path);
      if (creates || truncates) dirty_files_.insert(*path);
    } else if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" ||
               n == "ftruncate" || n == "fchmod" || n == "fallocate" || n == "copy_file_range") {
      if (n == "copy_file_range") {
        // The second descriptor is the one written.
        std::size_t second = c.args.find(", ", c.args.find(", ") + 2);
        if (second == std::string::npos) return;
        if (auto path = fd_path(c.args.substr(second + 2)); path && under_root(*path))
          dirty_files_.insert(*path);
        return;
      }
      if (auto path = fd_path(c.args); path && under_root(*path)) dirty_files_.insert(*path);
    } else if (n == "chmod" || n == "fchmodat") {
      auto names = named_paths(c);
      if (!names.empty() && under_root(names[0])) dirty_files_.insert(names[0]);
    } else if (n == "mkdir" || n == "mkdirat") {
      auto names = named_paths(c);
      if (!names.empty() && under_root(names[0])) entry_changed(names[0]);
    } else if (n == "unlink" || n == "unlinkat" || n == "rmdir") {
      auto names = named_paths(c);
      if (names.empty() || !under_root(names[0])) return;
      entry_changed(names[0]);
      forget_below(names[0]);
    } else if (n == "rename" || n == "renameat" || n == "renameat2") {
      auto names = named_paths(c);
      if (names.size() < 2 || !under_root(names[1])) return;
      const std::string& from = names[0];
      const std::string& to = names[1];
      check_commit(from, to);
      entry_changed(from);
      entry_changed(to);
      move_below(from, to);
    } else if (n == "fsync" || n == "fdatasync") {
      auto path = fd_path(c.args);
      if (!path) return;
      dirty_files_.erase(*path);
      dirty_entries_.erase(*path);
    }
  }

 private:
  bool under_root(const std::string& path) const {
    return path.starts_with(root_.string() + "/") || path == root_.string();
  }
  static bool below(const std::string& path, const std::string& folder) {
    return path == folder || path.starts_with(folder + "/");
  }
  void entry_changed(const std::string& path) {
    fs::path p(path);
    dirty_entries_[p.parent_path().string()].insert(p.filename().string());
  }
  void forget_below(const std::string& folder) {
    std::erase_if(dirty_files_, [&](const std::string& p) { return below(p, folder); });
    std::erase_if(dirty_entries_, [&](const auto& e) { return below(e.first, folder); });
  }
  void move_below(const std::string& from, const std::string& to) {
    std::set<std::string> files;
    for (const std::string& p : dirty_files_)
      files.insert(below(p, from) ? to + p.substr(from.size()) : p);
    dirty_files_ = std::move(files);
    std::map<std::string, std::set<std::string>> entries;
    for (auto& [folder, names] : dirty_entries_)
      entries[below(folder, from) ? to + folder.substr(from.size()) : folder].insert(
          names.begin(), names.end());
    dirty_entries_ = std::move(entries);
  }
  // Everything below folder, and folder's own entry up to the root, is flushed.
  void require_durable(const std::string& folder, const std::string& what) {
    for (const std::string& p : dirty_files_)
      if (below(p, folder)) violations.push_back(what + ": unflushed file " + p);
    for (const auto& [f, names] : dirty_entries_)
      if (below(f, folder) && !names.empty())
        violations.push_back(what + ": unflushed entries of " + f + " (" + *names.begin() + ")");
    for (fs::path p(folder); p.has_parent_path() && under_root(p.parent_path().string()) &&
                             p != p.parent_path();
         p = p.parent_path()) {
      auto it = dirty_entries_.find(p.parent_path().string());
      if (it != dirty_entries_.end() && it->second.contains(p.filename().string()))
        violations.push_back(what + ": unflushed entry " + p.string());
    }
  }
  void check_commit(const std::string& from, const std::string& to) {
    fs::path target(to);
    std::string name = target.filename().string();
    if (name.starts_with("build-")) {
      ++commits;
      // The folder's content is what becomes visible; its new entry is flushed afterwards.
      std::string what = "rename to " + to;
      for (const std::string& p : dirty_files_)
        if (below(p, from)) violations.push_back(what + ": unflushed file " + p);
      for (const auto& [f, names] : dirty_entries_)
        if (below(f, from) && !names.empty())
          violations.push_back(what + ": unflushed entries of " + f);
    } else if (name == "current.json" || name == "pending.json") {
      ++commits;
      std::string what = "rename onto " + to;
      if (dirty_files_.contains(from)) violations.push_back(what + ": unflushed " + from);
      // Every build folder beside the record, with its own entry and the folders above.
      std::string folder = target.parent_path().string();
      std::error_code ec;
      bool any = false;
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with("build-")) {
          any = true;
          require_durable(e.path().string(), what);
        }
      if (!any) violations.push_back(what + ": no build folder beside it");
    }
  }

  fs::path root_;
  std::set<std::string> dirty_files_;
  std::map<std::string, std::set<std::string>> dirty_entries_;
};

// The block hashes of a file that verify against a release, in archive order, as far as the
// file's verified prefix goes (prefix_only) or wherever they sit.
inline std::set<std::string> verified_blocks(const fs::path& file, const Release& release,
                                             bool prefix_only) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return out;
  std::string bytes = test::read_text(file);
  std::uint64_t offset = 0;
  for (const Chunk& c : release.chunks) {
    bool ok = offset + c.size <= bytes.size() &&
              platform::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) +
                                                 offset, c.size)) == c.hash;
    if (ok) out.insert(c.hash);
    else if (prefix_only) break;
    offset += c.size;
  }
  return out;
}

// The system calls that rename or delete.
inline constexpr std::string_view CHANGES = "rename,renameat,renameat2,unlink,unlinkat,rmdir";

class CrashTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (IsSkipped()) return;
    next_exe = test::bin("orvel-vesk-cli-next");
    if (!fs::exists(next_exe)) GTEST_SKIP() << "orvel-vesk-cli-next was not built";
    launcher_context = launcher_update_context(channel() / "launcher", test::build_key().public_key);

    // Two games that share most blocks: the update changes one block of the large file and
    // adds a file.
    std::string large = test::test_bytes(3 * 262'144 + 1000, 7);
    game1 = work / "game1";
    make_game(game1, {{"Tessarine/Content/Paks/data.pak", large},
                      {"Tessarine/Config/settings.ini", "quality=high\n"},
                      {"Manual/readme.txt", "Orvel Vesk\n"}});
    game2 = work / "game2";
    large[262'144 + 10] ^= 0x5a;
    make_game(game2, {{"Tessarine/Content/Paks/data.pak", large},
                      {"Tessarine/Config/settings.ini", "quality=high\n"},
                      {"Manual/readme.txt", "Orvel Vesk\n"},
                      {"Manual/changes.txt", "2\n"}});
    damaged_game1 = work / "game1-damaged";
    fs::copy(game1, damaged_game1, fs::copy_options::recursive);
    fs::remove(damaged_game1 / "Tessarine/Binaries/Win64/uebridge.exe");
    release1 = publish(game1, 1, chunking);
    release2 = publish(game2, 2, chunking);
    games[1] = game1;
    games[2] = game2;
  }

  // Stored entries in blocks small enough that a download has phases worth killing.
  const std::vector<std::string> chunking = {"--chunk-size", "131072", "--compression", "store"};

  void serve_game(const Release& r) {
    test::write_text(www / "windows-x64.json", manifests.at(r.hash));
  }

  // What the killed and the clean runs execute, and the state they start from.
  struct Setup {
    std::vector<std::string> argv;
    fs::path snapshot;       // the data folder to start from
    const Release* target = nullptr;  // the game release the clean run ends with
    const Release* previous = nullptr;
  };

  fs::path data_root() const { return data.path(); }

  void restore(const fs::path& snapshot) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_root())) fs::remove_all(e.path());
    fs::copy(snapshot, data_root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void save(const fs::path& snapshot) {
    fs::remove_all(snapshot);
    fs::create_directories(snapshot);
    fs::copy(data_root(), snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  CliRun run_cli(const std::vector<std::string>& argv) {
    return parse_run(test::run_process(argv, env()));
  }

  std::vector<std::string> cli_args(std::vector<std::string> args) const {
    args.insert(args.begin(), test::bin("orvel-vesk-cli").string());
    return args;
  }

  struct LauncherPublished {
    Release release;
    std::string manifest;
  };
  LauncherPublished old_receipt, next_release;

  // The state every scenario but the first install starts from.
  void install_release1(Setup& setup) {
    serve_game(release1);
    CliRun installed = run_cli(cli_args({"synchronize", "--requested"}));
    EXPECT_EQ(installed.answer["installed"], 1) << installed.out << installed.err;
    setup.previous = &release1;
  }

  Setup prepare(Scenario s) {
    Setup setup;
    fs::path snapshot = work / ("snapshot-" + std::to_string(static_cast<int>(s)));
    for (const auto& e : fs::directory_iterator(data_root())) fs::remove_all(e.path());
    setup.snapshot = snapshot;
    switch (s) {
      case Scenario::first_install:
        serve_game(release1);
        setup.argv = cli_args({"synchronize", "--requested"});
        setup.target = &release1;
        break;
      case Scenario::update:
      case Scenario::repair: {
        install_release1(setup);
        setup.argv = cli_args({"synchronize", "--requested"});
        if (s == Scenario::update) {
          serve_game(release2);
          setup.target = &release2;
        } else {
          fs::remove(build_folder(release1) / "game/Tessarine/Binaries/Win64/uebridge.exe");
          setup.target = &release1;
        }
        break;
      }
      case Scenario::self_update:
      case Scenario::self_update_commit: {
        install_release1(setup);
        setup.target = &release1;
        publish_launchers();
        setup.argv = cli_args({"synchronize", "--manual"});
        if (s == Scenario::self_update_commit) {
          CliRun staged = run_cli(setup.argv);
          EXPECT_TRUE(staged.kind.empty()) << "hand-over: " << staged.out << staged.err;
          EXPECT_TRUE(fs::exists(launcher_folder() / "pending.json"));
          setup.argv = {(launcher_build_folder(launcher_context, next_release.release) /
                         test::EXE).string(),
                        "synchronize"};
        }
        break;
      }
    }
    save(snapshot);
    return setup;
  }

  fs::path launcher_folder() const { return channel() / "launcher"; }

  // An earlier update left the running build's folder and receipt; the next build is served.
  void publish_launchers() {
    std::string old_exe = test::read_text(test::bin("orvel-vesk-cli"));
    std::string old_package = test::package_of(old_exe);
    old_receipt.release = test::launcher_release(old_package, settings::LAUNCHER_BUILD, old_exe.size());
    old_receipt.manifest = test::signed_text(old_receipt.release, test::build_key());
    test::write_text(launcher_folder() / "current.json", old_receipt.manifest);
    fs::path old_build = launcher_build_folder(launcher_context, old_receipt.release);
    test::write_text(old_build / "package.zip", old_package);
    test::write_text(old_build / test::EXE, old_exe);

    std::string next_bytes = test::read_text(next_exe);
    ZipWriterEntry exe = ZipWriterEntry::from_file(std::string(test::EXE), next_exe, 0100755);
    std::string package = test::zip_of({exe});
    next_release.release =
        test::launcher_release(package, settings::LAUNCHER_BUILD + 1, next_bytes.size());
    next_release.manifest = test::signed_text(next_release.release, test::build_key());
    test::write_text(www / next_release.release.archive, package);
    test::write_text(www / "launcher-windows-x64.json", next_release.manifest);
  }

  // --- What must hold after every kill -------------------------------------------------

  // The files of a game folder as they were published: every file, byte for byte.
  static bool same_files(const fs::path& installed, const fs::path& source) {
    if (folder_listing(installed) != folder_listing(source)) return false;
    for (const auto& e : fs::recursive_directory_iterator(source))
      if (e.is_regular_file() &&
          test::read_text(installed / e.path().lexically_relative(source)) !=
              test::read_text(e.path()))
        return false;
    return true;
  }

  const Release* release_by_hash(const std::string& hash) const {
    if (hash == release1.hash) return &release1;
    if (hash == release2.hash) return &release2;
    return nullptr;
  }

  // A build folder is whole: its own record, its files as published (or, for the build the
  // repair mends, as damaged before it), its archive when required or present.
  void expect_whole_build(const fs::path& build, const std::string& what, bool archive_required,
                          bool damage_allowed = false) {
    std::error_code ec;
    ASSERT_TRUE(fs::exists(build / "release.json", ec)) << what << ": " << build << " has no release.json";
    auto record = verify_release_manifest(test::read_text(build / "release.json"),
                                          test::build_key().public_key, "windows-x64");
    ASSERT_TRUE(record) << what << ": " << build << " has no valid release.json";
    const Release* r = release_by_hash(record->release.hash);
    ASSERT_NE(r, nullptr) << what;
    EXPECT_EQ(build, build_folder(*r)) << what;
    bool files = same_files(build / "game", games.at(r->version)) ||
                 (damage_allowed && same_files(build / "game", damaged_game1));
    EXPECT_TRUE(files) << what << ": the game files of " << build << " differ:\n"
                       << folder_listing(build / "game");
    if (archive_required || fs::exists(build / "cache.zip")) {
      EXPECT_TRUE(test::read_text(build / "cache.zip") == archive_bytes(*r))
          << what << ": cache.zip of " << build;
    }
  }
  fs::path damaged_game1;

  bool lock_free() const {
    // A run killed before it made the channel folder leaves no lock file at all.
    if (!fs::exists(channel() / "lock")) return true;
    auto lock = platform::open_file(channel() / "lock", platform::OpenMode::read_write_create);
    if (!lock) return false;
    auto taken = platform::try_lock_exclusive(*lock);
    return taken && *taken;
  }

  void expect_launcher_file_sound(std::string_view name, const std::string& what) {
    fs::path file = launcher_folder() / name;
    if (!fs::exists(file)) return;
    auto release = read_launcher_file(launcher_context, name);
    ASSERT_TRUE(release && *release) << what << ": " << name << " does not verify";
    auto verified = verify_launcher_build(
        launcher_context, launcher_build_folder(launcher_context, **release), **release);
    EXPECT_TRUE(verified) << what << ": " << name << " names a broken build: "
                          << (verified ? "" : verified.error().message());
  }

  // After a kill: the record names a whole build or nothing, every build folder is whole, the
  // lock is free, and the launcher's files name whole builds.
  void expect_sound_state(const std::string& what) {
    EXPECT_TRUE(lock_free()) << what << ": the lock is held";
    fs::path record = game_folder() / "current.json";
    if (fs::exists(record)) {
      auto verified = verify_release_manifest(test::read_text(record), test::build_key().public_key,
                                              "windows-x64");
      ASSERT_TRUE(verified) << what << ": current.json does not verify";
      fs::path build = build_folder(verified->release);
      // The build a repair replaces is absent for a moment; the record named a broken build
      // before the repair began, and still offers the repair.
      if (!(repairing && !fs::exists(build))) {
        EXPECT_EQ(test::read_text(build / "release.json"), test::read_text(record)) << what;
        expect_whole_build(build, what + " (current)", true, repairing);
      }
    }
    if (fs::exists(game_folder()))
      for (const auto& e : fs::directory_iterator(game_folder()))
        if (e.path().filename().string().starts_with("build-"))
          expect_whole_build(e.path(), what, false, repairing);
    expect_launcher_file_sound("current.json", what);
    expect_launcher_file_sound("pending.json", what);
  }
  // The build the repair mends is damaged on purpose until the repair commits.
  bool repairing = false;

  // What the clean run may fetch: the blocks not yet verified anywhere the launcher keeps
  // them, plus one.
  std::uint64_t fetch_allowance(const Release& target) const {
    std::set<std::string> known =
        verified_blocks(game_folder() / "download.partial", target, true);
    if (fs::exists(game_folder()))
      for (const auto& e : fs::directory_iterator(game_folder())) {
        if (!e.path().filename().string().starts_with("build-")) continue;
        auto record = verify_release_manifest(test::read_text(e.path() / "release.json"),
                                              test::build_key().public_key, "windows-x64");
        if (!record) continue;
        auto blocks = verified_blocks(e.path() / "cache.zip", record->release, false);
        known.insert(blocks.begin(), blocks.end());
      }
    std::uint64_t allowance = 0, largest = 0;
    for (const Chunk& c : target.chunks) {
      largest = std::max(largest, c.size);
      if (!known.contains(c.hash)) allowance += c.size;
    }
    return allowance + largest;
  }

  std::uint64_t archive_bytes_fetched(const Release& r) const {
    std::uint64_t n = 0;
    for (const auto& e : server->access_log())
      if (e.uri == "/" + r.archive) n += e.body_bytes;
    return n;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& folder : {game_folder(), launcher_folder(), channel()})
      if (fs::exists(folder))
        for (const std::string& name : test::names_in(folder))
          if (name.starts_with("ov-stage-") || name.starts_with(".tmp") ||
              name == "download.partial")
            out.push_back(name);
    return out;
  }

  struct Tally {
    int kills = 0;
    int corrupt = 0;  // a failed check after the kill
    int stuck = 0;    // the clean run did not end as it must
    int kept_old = 0;  // an old build or launcher folder kept after a kill past the switch
    std::map<std::string, int> phases;
  };

  // Where the kill left the run, for the spread of kills over the phases.
  std::string phase_reached(Scenario s, const Setup& setup) const {
    auto exists = [](const fs::path& p) { return fs::exists(p); };
    auto any_named = [](const fs::path& folder, std::string_view prefix) {
      if (!fs::exists(folder)) return false;
      for (const std::string& name : test::names_in(folder))
        if (name.starts_with(prefix)) return true;
      return false;
    };
    if (is_game(s)) {
      fs::path build = build_folder(*setup.target);
      std::string record = exists(game_folder() / "current.json")
                               ? test::read_text(game_folder() / "current.json")
                               : "";
      std::string built = exists(build / "release.json") ? test::read_text(build / "release.json") : "";
      bool mended = exists(build / "game/Tessarine/Binaries/Win64/uebridge.exe");
      if (s == Scenario::repair ? mended && !any_named(game_folder(), "ov-stage-") && !record.empty()
                                : !record.empty() && record == built)
        return s == Scenario::repair ? "repaired" : "record names the new build";
      if (s != Scenario::repair && !built.empty()) return "build named, record not yet";
      if (s == Scenario::repair && mended) return "build replaced";
      if (any_named(game_folder(), "ov-stage-")) return "unpacking or replacing";
      if (exists(game_folder() / "download.partial")) return "downloading";
      return "before the download";
    }
    if (s == Scenario::self_update) {
      if (exists(launcher_folder() / "pending.json")) return "pending.json written";
      if (exists(launcher_build_folder(launcher_context, next_release.release)))
        return "build named, pending.json not yet";
      if (any_named(launcher_folder(), ".tmp")) return "downloading or unpacking";
      return "before the download";
    }
    if (!exists(launcher_folder() / "pending.json")) return "pending.json deleted";
    if (test::read_text(launcher_folder() / "current.json") == next_release.manifest)
      return "receipt switched";
    return "before the receipt";
  }

  // The clean run after the kills ends as it must, with nothing left over.
  void expect_clean_run(Scenario s, const Setup& setup, const std::string& what, Tally& tally) {
    bool past_switch = false;
    if (is_game(s)) {
      std::uint64_t allowance = fetch_allowance(*setup.target);
      past_switch = fs::exists(game_folder() / "current.json") &&
                    test::read_text(game_folder() / "current.json").find(setup.target->hash) !=
                        std::string::npos;
      server->clear_log();
      CliRun run = run_cli(cli_args({"synchronize", "--requested"}));
      bool ok = run.kind == "ok" && run.answer["installed"] == setup.target->version &&
                run.answer["error"].is_null();
      EXPECT_TRUE(ok) << what << ": " << run.out << run.err;
      if (!ok) ++tally.stuck;
      std::uint64_t fetched = archive_bytes_fetched(*setup.target);
      EXPECT_LE(fetched, allowance) << what << ": re-fetched more than the unverified blocks";
      repairing = false;
      expect_whole_build(build_folder(*setup.target), what + " (after the clean run)", true);
      EXPECT_EQ(test::read_text(game_folder() / "current.json"),
                test::read_text(build_folder(*setup.target) / "release.json"));
      if (s == Scenario::update && fs::exists(build_folder(release1))) {
        EXPECT_TRUE(past_switch) << what << ": the old build stayed";
        ++tally.kept_old;
      }
    } else if (s == Scenario::self_update) {
      CliRun run = run_cli(setup.argv);
      bool ok = run.status == 0 && run.kind.empty() &&
                fs::exists(launcher_folder() / "pending.json") &&
                test::read_text(launcher_folder() / "pending.json") == next_release.manifest;
      EXPECT_TRUE(ok) << what << ": no hand-over: " << run.out << run.err;
      if (!ok) ++tally.stuck;
    } else {
      // Killed after deleting pending.json, the run leaves nothing for this one to commit.
      past_switch = test::read_text(launcher_folder() / "current.json") == next_release.manifest &&
                    !fs::exists(launcher_folder() / "pending.json");
      CliRun run = run_cli(setup.argv);
      bool ok = run.kind == "ok" && run.answer["error"].is_null() &&
                test::read_text(launcher_folder() / "current.json") == next_release.manifest &&
                !fs::exists(launcher_folder() / "pending.json");
      EXPECT_TRUE(ok) << what << ": " << run.out << run.err;
      if (!ok) ++tally.stuck;
      if (fs::exists(launcher_build_folder(launcher_context, old_receipt.release))) {
        // Then only the next commit finds it, by its proof.
        EXPECT_TRUE(past_switch) << what << ": the old launcher build stayed";
        ++tally.kept_old;
      }
    }
    EXPECT_TRUE(leftovers().empty()) << what << ": left " << ::testing::PrintToString(leftovers());
    expect_sound_state(what + " (after the clean run)");
  }

  // Starts the run from its snapshot and kills it after delay; true when it was killed
  // before it ended on its own.
  bool run_and_kill(const Setup& setup, std::chrono::microseconds delay) {
    test::Child child(setup.argv, env());
    std::this_thread::sleep_for(delay);
    bool killed = ::kill(child.pid(), SIGKILL) == 0;
    int status = child.wait();
    return killed && status == 128 + SIGKILL;
  }

  // Runs under strace, killed right before the n-th call (counted per thread) of syscall.
  void run_killed_at(const Setup& setup, const std::string& syscall, int n) {
    // The injection needs the call traced; the error keeps the call itself from running.
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                     "-e", "trace=" + syscall,
                                     "-e", "inject=" + syscall + ":error=EIO:signal=KILL:when=" +
                                               std::to_string(n)};
    argv.insert(argv.end(), setup.argv.begin(), setup.argv.end());
    test::run_process(argv, env());
  }

  // The renames and deletions of a clean run, each as (syscall, its number in its thread).
  struct KillPoint {
    std::string call;
    int n = 0;  // its number among the same calls of its thread
    std::string path;  // what it renames onto or deletes
    std::string from;  // what it renames or deletes
  };
  std::vector<KillPoint> kill_points(const Setup& setup) {
    fs::path log = work / "points.trace";
    std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-y", "-s", "4096", "-o",
                                     log.string(), "-e", "trace=" + std::string(CHANGES)};
    argv.insert(argv.end(), setup.argv.begin(), setup.argv.end());
    auto r = test::run_process(argv, env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::pair<int, std::string>, int> count;
    std::vector<KillPoint> points;
    std::set<int> pids;
    for (const TracedCall& c : read_trace(log)) {
      auto names = named_paths(c);
      int n = ++count[{c.pid, c.name}];
      // Only what the launcher does to its own folders; the first traced process is the run.
      if (names.empty() || !names[0].starts_with(data_root().string())) continue;
      pids.insert(c.pid);
      points.push_back({c.name, n, names.back(), names.front()});
    }
    EXPECT_LE(pids.size(), 1u) << "renames and deletions from more than one thread";
    return points;
  }

  // One kill (or a chain of two) at random moments of the run, the checks, the clean run.
  void random_kills(Scenario s, int kills, int chains, std::uint32_t seed, Tally& tally) {
    Setup setup = prepare(s);
    // The length of an undisturbed run spreads the kills over all of it.
    restore(setup.snapshot);
    auto t0 = std::chrono::steady_clock::now();
    run_cli(setup.argv);
    auto length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> moment(0, length.count() * 11 / 10);
    for (int i = 0; i < kills + chains; ++i) {
      bool chain = i >= kills;
      std::string what = std::string(name_of(s)) + (chain ? ", chain " : ", kill ") +
                         std::to_string(i) + " (seed " + std::to_string(seed) + ")";
      SCOPED_TRACE(what);
      restore(setup.snapshot);
      repairing = s == Scenario::repair;
      int before = failures();
      std::string phase;
      for (int k = 0; k < (chain ? 2 : 1); ++k) {
        std::chrono::microseconds at(moment(random));
        if (!run_and_kill(setup, at)) continue;
        ++tally.kills;
        phase += (phase.empty() ? "" : " / ") + phase_reached(s, setup);
        expect_sound_state(what + " after kill " + std::to_string(k + 1));
      }
      if (!phase.empty()) ++tally.phases[phase];
      if (failures() != before) ++tally.corrupt;
      expect_clean_run(s, setup, what, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // A kill right before each rename and each deletion the run makes in the launcher's folders,
  // then the checks and the clean run. As a chain: the run starts from what a first kill left,
  // right before the rename onto current.json, so that it replaces the unnamed build.
  void deterministic_kills(Scenario s, Tally& tally, std::vector<std::string>& report,
                           bool after_record_kill = false) {
    Setup setup = prepare(s);
    restore(setup.snapshot);
    std::string title = name_of(s);
    if (after_record_kill) {
      auto first = kill_points(setup);
      auto record = std::find_if(first.begin(), first.end(), [](const KillPoint& p) {
        return p.path.ends_with("/current.json") && p.call.starts_with("rename");
      });
      ASSERT_NE(record, first.end());
      restore(setup.snapshot);
      run_killed_at(setup, record->call, record->n);
      ++tally.kills;
      setup.snapshot = work / "after-the-first-kill";
      save(setup.snapshot);
      title += ", killed before the record, then";
    }
    auto points = kill_points(setup);
    EXPECT_FALSE(points.empty());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string& syscall = points[i].call;
      int n = points[i].n;
      std::string what = title + ": before " + syscall + " #" + std::to_string(n);
      SCOPED_TRACE(what);
      restore(setup.snapshot);
      repairing = s == Scenario::repair;
      int before = failures();
      run_killed_at(setup, syscall, n);
      ++tally.kills;
      std::string phase = phase_reached(s, setup);
      ++tally.phases[phase];
      expect_sound_state(what);
      int stuck_before = tally.stuck;
      expect_clean_run(s, setup, what, tally);
      bool recovered = tally.stuck == stuck_before && failures() == before;
      if (!recovered) ++tally.corrupt;
      report.push_back(what + " (" + phase + "): " + (recovered ? "recovers" : "FAILS"));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Random kills and chains of two in every scenario, none of which may leave anything
  // corrupt or stuck; VESK_CRASH_SEED repeats a run.
  void expect_random_kills_leave_nothing_broken(int kills, int chains) {
    const char* given = std::getenv("VESK_CRASH_SEED");
    std::uint32_t seed = given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                               : std::random_device{}();
    for (Scenario s : ALL_SCENARIOS) {
      Tally tally;
      random_kills(s, kills, chains, seed, tally);
      print(name_of(s), tally);
      EXPECT_EQ(tally.corrupt, 0) << "seed " << seed;
      EXPECT_EQ(tally.stuck, 0) << "seed " << seed;
    }
  }

  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  void print(const std::string& title, const Tally& tally) {
    std::cout << title << ": " << tally.kills << " kills, " << tally.corrupt
              << " with a failed check, " << tally.stuck << " stuck, " << tally.kept_old
              << " old builds kept after a kill past the switch\n";
    for (const auto& [phase, n] : tally.phases) std::cout << "  " << n << " x " << phase << "\n";
  }

  fs::path game1, game2;
  Release release1, release2;
  std::map<std::uint64_t, fs::path> games;
  fs::path next_exe;
  LauncherUpdateContext launcher_context;
};

}  // namespace vesk::e2e
