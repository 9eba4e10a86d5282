// The launcher updating itself, end to end: two builds of the command-line twin against nginx,
// the hand-over at start-up, and the install report.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "e2e_release.hpp"
#include "install/zip_writer.hpp"
#include "main/startup.hpp"
#include "launcher/swap.hpp"
#include "launcher/update.hpp"
#include "launcher/launcher_fixture.hpp"
#include "support/tls_server.hpp"

namespace vesk::e2e {
namespace {

// Both numbers follow the settings, so raising the launcher build needs no edit here. The test
// binary and orvel-vesk-cli count as OLD, and a release served as NEXT is exactly one build newer.
const std::uint64_t OLD = settings::LAUNCHER_BUILD;
const std::uint64_t NEXT = settings::LAUNCHER_BUILD + 1;
// A list of pairs that each start with a string becomes a JSON object, so this equals an answer's
// error only when both languages match word for word.
const json launcher_message = {
    {"en", "Launcher update failed. Check for updates to retry."},
    {"ru", "Лаунчер не обновился. Нажмите «Проверить обновления» для повтора."}};
// Used as the sign of life of a started launcher: its usage line on standard error shows that a
// new process really ran.
constexpr std::string_view USAGE = "usage: orvel-vesk-cli";

// The command-line twin of the next launcher build: this build's settings, one launcher
// build higher (built beside the tests).
std::optional<fs::path> next_cli() {
  // A missing file gives nullopt instead of a failure, which lets SetUp skip the tests when the
  // twin was not built.
  fs::path path = test::bin("orvel-vesk-cli-next");
  if (!fs::exists(path)) return std::nullopt;
  return path;
}

// Calls fn while this process's standard error goes into a pipe, and returns what every
// writer of the pipe wrote until the last one let go of it, processes started meanwhile too.
std::string capture_stderr(const std::function<void()>& fn) {
#ifdef _WIN32
  // A started process takes the Win32 standard error, the C runtime writes to its fd 2.
  HANDLE read_end, write_end;
  // Null security attributes keep both handles from being inherited, so a started process does not
  // get hold of the pipe through these two.
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("pipe");
  std::fflush(stderr);
  HANDLE saved_handle = GetStdHandle(STD_ERROR_HANDLE);
  int saved = _dup(2);
  // From here the descriptor owns write_end, so _close(fd) below also closes the handle and a
  // separate CloseHandle would close it twice.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
  _dup2(fd, 2);
  // Has to come after _dup2, since only then does fd 2 stand for the pipe and yield the handle
  // that started processes should receive.
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  fn();
  std::fflush(stderr);
  SetStdHandle(STD_ERROR_HANDLE, saved_handle);
  _dup2(saved, 2);
  _close(saved);
  // This process must give up its own write ends before it reads. With one left open, ReadFile
  // would wait forever instead of failing once the last writer is gone.
  _close(fd);
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  CloseHandle(read_end);
  // Text-mode output ends lines with CR LF. Erasing one character at the match drops only the CR,
  // so "a\r\nb" becomes "a\nb" and callers compare the same text on each platform.
  std::size_t at = 0;
  while ((at = out.find("\r\n", at)) != std::string::npos) out.erase(at, 1);
  return out;
#else
  int fds[2];
  // Close-on-exec covers both original descriptors. The copy that dup2 makes at fd 2 does not
  // carry the flag, so a started process holds the pipe through its standard error alone.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(stderr);
  // The 3 asks for the lowest free descriptor from 3 upwards, so the saved copy cannot land on a
  // standard stream.
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(fds[1], 2);
  // Reading starts only after fn returns, so whatever is written while fn runs has to fit into the
  // pipe's buffer.
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Together with restoring fd 2, this drops the last write end held here, so read returns 0 as
  // soon as the started processes have let go of theirs.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    // A read interrupted by a signal is tried again. End of pipe (0) and any other error both end
    // the loop with the text collected so far.
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(fds[0]);
  return out;
#endif
}

// Fixture for launcher updates. Tests place a signed launcher release in www, run a command-line
// twin against it, then compare the launcher folder, the progress lines and the server's access
// log. The context is shared with the launcher's own functions, so folder names and manifest
// checks are not reimplemented here.
class SelfUpdateTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so the skip has to be checked
    // before more set-up runs.
    if (IsSkipped()) return;
    auto next = next_cli();
    if (!next) GTEST_SKIP() << "orvel-vesk-cli-next was not built";
    next_exe = *next;
    ASSERT_TRUE(fs::exists(next_exe)) << next_exe;
    next_bytes = test::read_text(next_exe);
    // Looks for the label in the raw bytes of the executable. A stale twin, left from before a
    // change of the launcher build number, stops here rather than failing later in less obvious
    // ways.
    ASSERT_NE(next_bytes.find("Launcher " + std::to_string(NEXT)), std::string::npos)
        << next_exe << " is not built as launcher " << NEXT;
    context = launcher_update_context(launcher(), test::build_key().public_key);
    game_dir = work / "game";
    make_game(game_dir, {});
  }

  fs::path launcher() const { return channel() / "launcher"; }
  // Asks the launcher's own code for the folder, so the tests stay right if its naming scheme
  // changes.
  fs::path build_of(const Release& r) const { return launcher_build_folder(context, r); }
  // Names of unfinished work in the launcher folder. The list has to be empty after a successful
  // staging as well as after a refused package.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const std::string& name : test::names_in(launcher()))
      if (name.starts_with(".tmp")) out.push_back(name);
    return out;
  }

  // Takes the executable as a parameter so that a staged launcher can be run from its own folder,
  // under the same env() as the fixture provides.
  CliRun run(const fs::path& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    return parse_run(test::run_process(args, env()));
  }

  struct Published {
    Release release;
    std::string manifest;
    std::string package;
  };
  // Serves a package as the launcher release of that version, signed with the build key.
  Published publish_launcher(const std::string& package, std::uint64_t version,
                             std::uint64_t unpacked) {
    // The manifest starts empty because the release must exist before it can be signed. Its exact
    // text is kept, since pending.json and current.json are later compared with it byte for byte.
    Published p{test::launcher_release(package, version, unpacked), {}, package};
    p.manifest = test::signed_text(p.release, test::build_key());
    test::write_text(www / p.release.archive, package);
    // The manifest has one fixed name, so each call replaces the launcher release on offer and the
    // last one published wins.
    test::write_text(www / "launcher-windows-x64.json", p.manifest);
    return p;
  }
  Published publish_next() {
    // The mode marks a regular file with rwxr-xr-x. As the package holds this single entry, the
    // unpacked size is simply the size of the executable.
    ZipWriterEntry exe = ZipWriterEntry::from_file(std::string(test::EXE), next_exe, 0100755);
    return publish_launcher(test::zip_of({exe}), NEXT, next_bytes.size());
  }

  // Counts exact matches since the log was last cleared. Tests call clear_log between runs to tell
  // the requests of one run from those of another.
  std::size_t requests_for(const std::string& uri) const {
    std::size_t n = 0;
    for (const auto& e : server->access_log())
      if (e.uri == uri) ++n;
    return n;
  }

  // Checks everything a run that staged p must leave behind: exit status, silence on the answer,
  // progress, the pending receipt, the unpacked executable and no temporaries. It expects a
  // download from byte 0, so it does not fit a resumed one.
  void expect_handed_over(const CliRun& r, const Published& p) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.kind.empty()) << "a hand-over prints no answer: " << r.answer;
    // The new executable ran, in a process of its own, with no arguments.
    EXPECT_NE(r.err.find(USAGE), std::string::npos) << r.err;
    std::vector<json> expected = {{{"phase", "launcher"},
                                   {"done", 0},
                                   {"total", p.release.size},
                                   {"downloaded", 0}}};
    // The list already opens with the zero entry, so offset 0 is left out here. Offsets 0, 100 and
    // 150, for example, give done values 0, 100 and 150. Done equals downloaded throughout because
    // no block was reused.
    for (std::uint64_t end : block_offsets(p.release))
      if (end > 0)
        expected.push_back(
            {{"phase", "launcher"}, {"done", end}, {"total", p.release.size}, {"downloaded", end}});
    EXPECT_EQ(r.progress, expected);
    // Staging stores the signed text unchanged, so the signature can still be checked against the
    // stored copy.
    EXPECT_EQ(test::read_text(launcher() / "pending.json"), p.manifest);
    EXPECT_EQ(test::read_text(build_of(p.release) / test::EXE), next_bytes);
    EXPECT_TRUE(temporaries().empty());
  }

  fs::path next_exe;
  std::string next_bytes;
  LauncherUpdateContext context;
  fs::path game_dir;
};

// Follows one update through its whole life: stage, commit, an ordinary check, then the hand-over
// from an older launcher. Each step relies on the files that the previous one left, so the order
// cannot be changed.
TEST_F(SelfUpdateTest, TheOldLauncherStagesTheNewOneWhichCommitsItself) {
  Release game = publish(game_dir, 5);
  // An earlier update left the running build's own folder and receipt behind.
  std::string old_exe = test::read_text(test::bin("orvel-vesk-cli"));
  // Publishing is only a way to get a signed manifest for the old build. publish_next then
  // replaces it on the server, while old.manifest and old.package remain for the files written
  // below.
  Published old = publish_launcher(test::package_of(old_exe), OLD, old_exe.size());
  test::write_text(launcher() / "current.json", old.manifest);
  test::write_text(build_of(old.release) / "package.zip", old.package);
  test::write_text(build_of(old.release) / test::EXE, old_exe);
  Published next = publish_next();

  CliRun staged = cli({"synchronize"});
  expect_handed_over(staged, next);
  // Staging writes only pending.json. The receipt of the running build stays until the new
  // executable has proved that it starts.
  EXPECT_EQ(test::read_text(launcher() / "current.json"), old.manifest);
  EXPECT_EQ(requests_for("/launcher-windows-x64.json"), 1u);
  EXPECT_EQ(requests_for("/windows-x64.json"), 0u) << "the game part does not run";
  EXPECT_NE(fs::status(build_of(next.release) / test::EXE).permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // The staged executable's first check commits it and does not look for a launcher.
  server->clear_log();
  fs::path new_exe = build_of(next.release) / test::EXE;
  CliRun committed = run(new_exe, {"synchronize"});
  ASSERT_EQ(committed.status, 0) << committed.err;
  ASSERT_EQ(committed.kind, "ok") << committed.out;
  EXPECT_EQ(committed.answer["launcher"], "Launcher " + std::to_string(NEXT));
  EXPECT_EQ(committed.answer["available"], game.version);
  EXPECT_TRUE(committed.answer["error"].is_null()) << committed.answer;
  // The commit works from files already on disk and the game is not requested, so there is nothing
  // to report progress on.
  EXPECT_TRUE(committed.progress.empty());
  EXPECT_EQ(test::read_text(launcher() / "current.json"), next.manifest);
  EXPECT_FALSE(fs::exists(launcher() / "pending.json"));
  EXPECT_FALSE(fs::exists(build_of(old.release))) << "the old receipt's folder";
  EXPECT_EQ(requests_for("/launcher-windows-x64.json"), 0u);
  EXPECT_EQ(requests_for("/windows-x64.json"), 1u);

  // From now on it checks like any launcher, and finds itself current.
  server->clear_log();
  CliRun again = run(new_exe, {"synchronize"});
  ASSERT_EQ(again.kind, "ok") << again.out << again.err;
  EXPECT_TRUE(again.answer["error"].is_null()) << again.answer;
  EXPECT_EQ(requests_for("/launcher-windows-x64.json"), 1u);
  // The exact list also rules out leftover temporaries, a pending receipt and the old build's
  // folder.
  EXPECT_EQ(test::names_in(launcher()),
            (std::vector<std::string>{build_of(next.release).filename().string(), "current.json"}));

  // An older launcher that starts hands over to the committed build, the way the window's
  // start-up does: this test binary is launcher OLD.
  std::optional<test::ScopedAppData> app_data(std::in_place, data.path());
  bool handed_over = false;
  // The capture lasts until the started launcher closes its standard error, so the usage text is
  // complete without sleeping or polling.
  std::string output = capture_stderr([&] { handed_over = startup_handover(); });
  EXPECT_TRUE(handed_over);
  EXPECT_NE(output.find(USAGE), std::string::npos) << output;

  std::string altered = next_bytes;
  // Flips a single bit in the middle and keeps the length, so a check of size alone would not
  // notice the change.
  altered[altered.size() / 2] ^= 0x20;
  test::write_text(new_exe, altered);
  output = capture_stderr([&] { handed_over = startup_handover(); });
  EXPECT_FALSE(handed_over) << "an altered executable is never started";
  EXPECT_EQ(output, "");
}

// The launcher release on offer is newer, so the empty log and the absent launcher folder show
// that a requested install skips the launcher part altogether.
TEST_F(SelfUpdateTest, AnInstallRequestNeverFetchesTheLauncherManifest) {
  Release game = publish(game_dir, 5);
  publish_next();
  CliRun r = cli({"synchronize", "--requested"});
  ASSERT_EQ(r.kind, "ok") << r.out << r.err;
  EXPECT_EQ(r.answer["installed"], game.version);
  EXPECT_TRUE(r.answer["error"].is_null()) << r.answer;
  EXPECT_TRUE(r.phase("launcher").empty());
  EXPECT_EQ(requests_for("/launcher-windows-x64.json"), 0u);
  EXPECT_FALSE(fs::exists(launcher()));
}

// Each case breaks one rule for launcher packages, yet its manifest is correctly signed, so the
// refusal has to come from looking into the package and not from the signature.
TEST_F(SelfUpdateTest, HostilePackagesEndInTheOneLauncherMessage) {
  Release game = publish(game_dir, 5);
  // The game is installed first so that every case can show the game part still reporting its own
  // state beside the launcher's error.
  CliRun installed = cli({"synchronize", "--requested"});
  ASSERT_EQ(installed.answer["installed"], game.version) << installed.out << installed.err;

  std::string key_hex = encode_hex(test::build_key().public_key);
  // This content is built with both the NEXT label and the key text, so the cases that use it are
  // refused for the shape of the archive. The last script cases leave out one of the two.
  std::string exe = test::launcher_script(NEXT, key_hex);
  auto file = [](std::string name, std::string data, std::uint32_t mode = 0100755) {
    return ZipWriterEntry::file(std::move(name), std::move(data), mode);
  };
  ZipWriterEntry described = file(std::string(test::EXE), exe);
  described.overrides.data_descriptor = true;
  ZipWriterEntry oversized = file(std::string(test::EXE), exe);
  // 128 MiB is 128 * 1024 * 1024 = 134,217,728 bytes, so this is one byte above. Only the size
  // declared in the archive changes; the data and the manifest's unpacked size stay small.
  oversized.overrides.uncompressed_size = 134'217'729;
  struct Case {
    const char* name;
    std::string package;
    std::uint64_t unpacked;
  };
  // The unpacked sizes match the real contents, so they do not cause the refusal themselves: "hi"
  // adds 2 to the first case, and the link's 7 is the length of "/bin/sh".
  const Case cases[] = {
      {"two entries", test::zip_of({file(std::string(test::EXE), exe), file("readme.txt", "hi")}),
       exe.size() + 2},
      {"nested path", test::zip_of({file("bin/OrvelVeskLauncher.exe", exe)}), exe.size()},
      {"climbing", test::zip_of({file("..\\OrvelVeskLauncher.exe", exe)}), exe.size()},
      {"drive", test::zip_of({file("C:OrvelVeskLauncher.exe", exe)}), exe.size()},
      {"backslash", test::zip_of({file("x\\OrvelVeskLauncher.exe", exe)}), exe.size()},
      {"link", test::zip_of({file(std::string(test::EXE), "/bin/sh", 0120777)}), 7},
      {"data descriptor", test::zip_of({described}), exe.size()},
      {"declared above 128 MiB", test::zip_of({oversized}), exe.size()},
      {"no label", test::package_of(test::launcher_script(key_hex)),
       test::launcher_script(key_hex).size()},
      {"no key text", test::package_of(test::launcher_script("Launcher " + std::to_string(NEXT))),
       test::launcher_script("Launcher " + std::to_string(NEXT)).size()},
      {"package one byte long", "P", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p = publish_launcher(c.package, NEXT, c.unpacked);
    CliRun r = cli({"synchronize"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.kind, "ok") << r.out;
    EXPECT_EQ(r.answer["error"], launcher_message);
    // The game part ran as if the launcher were up to date.
    EXPECT_EQ(r.answer["installed"], game.version);
    EXPECT_EQ(r.answer["available"], game.version);
    EXPECT_EQ(r.answer["size"], game.size);
    EXPECT_TRUE(temporaries().empty());
    // Matters for the next case too: all cases share version NEXT, and a receipt left here could
    // produce the same message without the next package being examined.
    EXPECT_FALSE(fs::exists(launcher() / "pending.json"));
    EXPECT_FALSE(fs::exists(build_of(p.release)));
  }

  // When the game part has an error of its own, that one is shown instead.
  fs::remove(www / "windows-x64.json");
  CliRun r = cli({"synchronize"});
  ASSERT_EQ(r.kind, "ok") << r.out << r.err;
  EXPECT_EQ(r.answer["error"], json({{"en", "Update manifest unavailable"},
                                     {"ru", "Манифест недоступен"}}));
  EXPECT_EQ(r.answer["installed"], game.version);
}

TEST_F(SelfUpdateTest, AFailedRestartIsReportedUntilTheUserChecksAgain) {
  Release game = publish(game_dir, 5);
  Published next = publish_next();
  // Staged and started before, yet the old launcher still runs.
  test::write_text(launcher() / "pending.json", next.manifest);

  CliRun automatic = cli({"synchronize"});
  ASSERT_EQ(automatic.kind, "ok") << automatic.out << automatic.err;
  EXPECT_EQ(automatic.answer["error"], launcher_message);
  EXPECT_EQ(automatic.answer["available"], game.version);
  // The automatic check reports the failure without downloading the package again, which keeps a
  // launcher that cannot restart from fetching it at every check.
  EXPECT_EQ(requests_for("/" + next.release.archive), 0u);

  // The manual flag lifts that block: the package is downloaded from the start and handed over as
  // if it had never been tried.
  CliRun manual = cli({"synchronize", "--manual"});
  expect_handed_over(manual, next);
}

// Runs the publishing tool first on inputs it must refuse, then on the real twin, and feeds its
// output to the same functions and the same old launcher that would receive a release.
TEST_F(SelfUpdateTest, TheReleaseToolPacksALauncherThatTheOldOneAccepts) {
  publish(game_dir, 5);
  fs::path out = work / "launcher-release";
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {test::bin("orvel-vesk-publish").string(), "launcher"});
    return test::run_process(args);
  };
  std::string secret = (test::pki() / "release.key").string();

  // An executable must carry its own label and the key's text.
  auto wrong_label = tool({"--secret", secret, "--executable", test::bin("orvel-vesk-cli").string(),
                           "--version", std::to_string(NEXT), "--output", out.string()});
  EXPECT_EQ(wrong_label.status, 1) << wrong_label.out << wrong_label.err;
  EXPECT_NE(wrong_label.err.find("does not carry its label"), std::string::npos) << wrong_label.err;
  // Carries the label but no key, so the tool gets past the first check and must stop at the
  // second.
  test::write_text(work / "nokey.exe", "MZ Launcher " + std::to_string(NEXT));
  auto no_key = tool({"--secret", secret, "--executable", (work / "nokey.exe").string(),
                      "--version", std::to_string(NEXT), "--output", out.string()});
  EXPECT_EQ(no_key.status, 1) << no_key.out << no_key.err;
  EXPECT_NE(no_key.err.find("does not carry the public key"), std::string::npos) << no_key.err;
  EXPECT_FALSE(fs::exists(out / "launcher-windows-x64.json"));
  // A version that is not a number is a usage error with status 2, distinct from status 1 for an
  // executable that was refused.
  auto usage = tool({"--secret", secret, "--executable", next_exe.string(), "--version", "x",
                     "--output", out.string()});
  EXPECT_EQ(usage.status, 2);

  auto packed = tool({"--secret", secret, "--executable", next_exe.string(), "--version",
                      std::to_string(NEXT), "--output", out.string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  std::string manifest = test::read_text(out / "launcher-windows-x64.json");
  auto release = verify_launcher_manifest(context, manifest);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->version, NEXT);
  EXPECT_EQ(release->unpacked, next_bytes.size());
  std::string package = test::read_text(out / launcher_archive_name(NEXT));
  // Returns the unpacked executable on success, which allows a byte-for-byte comparison with the
  // file that went into the tool.
  auto inside = inspect_launcher_package(package, NEXT, encode_hex(test::build_key().public_key));
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, next_bytes);

  // The tool's files are copied as they are, without publish_launcher, so the final hand-over
  // depends on the tool's own manifest, signature and archive name.
  fs::copy_file(out / "launcher-windows-x64.json", www / "launcher-windows-x64.json");
  fs::copy_file(out / launcher_archive_name(NEXT), www / launcher_archive_name(NEXT));
  expect_handed_over(cli({"synchronize"}), Published{*release, manifest, package});
}

// --- the install report ----------------------------------------------------------------

class InstallReportTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (IsSkipped()) return;
    make_game(work / "game", {});
    game = publish(work / "game", 5);
  }
  // The port comes from the site address in the settings, because that is where the launcher sends
  // its report. The site listens only while the returned pointer lives, so callers control when it
  // becomes unreachable.
  std::unique_ptr<test::TlsServer> start_site(test::Reply reply) {
    auto pki = test::dev_test_pki();
    if (!pki) throw std::runtime_error("no development PKI");
    test::TlsServer::Options options;
    options.pki = *pki;
    options.port = static_cast<std::uint16_t>(test::port_of(settings::SITE_URL));
    auto site = std::make_unique<test::TlsServer>(options);
    site->reply(REPORT, std::move(reply));
    return site;
  }
  // Starts over with a game folder that never held an installation.
  void forget_installation() { fs::remove_all(game_folder()); }

  static constexpr const char* REPORT = "/events/installed/windows-x64";
  Release game;
};

// Only a first install that was requested and allowed may be counted. One such run is followed by
// the near misses, with the request list cleared in between, so a single stray report fails the
// test.
TEST_F(InstallReportTest, OneReportForAFirstInstallThatTheUserAllowed) {
  auto site = start_site(test::Reply::status_only(204));

  // Without --count-install the same first install succeeds but sends nothing.
  CliRun not_allowed = cli({"synchronize", "--requested"});
  ASSERT_EQ(not_allowed.answer["installed"], game.version) << not_allowed.out << not_allowed.err;
  EXPECT_TRUE(site->requests().empty());

  forget_installation();
  CliRun first = cli({"synchronize", "--requested", "--count-install"});
  ASSERT_EQ(first.answer["installed"], game.version) << first.out << first.err;
  auto reports = site->requests();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].target, REPORT);
  EXPECT_EQ(reports[0].header("X-Vesk-Event"), "install-v1");
  EXPECT_EQ(reports[0].body, "");

  // A check of the installed game, a repair and an update never count.
  site->clear_requests();
  EXPECT_TRUE(cli({"synchronize", "--count-install"}).answer["error"].is_null());
  // Removing one file from the installed build forces a repair, which runs the extract phase like
  // a first install but must not be counted as one.
  fs::remove(build_folder(game) / "game" / "Tessarine/Binaries/Win64/uebridge.exe");
  CliRun repaired = cli({"synchronize", "--requested", "--count-install"});
  EXPECT_EQ(repaired.answer["installed"], game.version) << repaired.out << repaired.err;
  EXPECT_FALSE(repaired.phase("extract").empty()) << "the build was installed again";
  fs::path game6 = work / "game6";
  make_game(game6, {{"extra.txt", "six"}});
  Release six = publish(game6, 6);
  CliRun update = cli({"synchronize", "--requested", "--count-install"});
  EXPECT_EQ(update.answer["installed"], six.version) << update.out << update.err;
  EXPECT_TRUE(site->requests().empty());

  // Nor does a plain check that finishes an interrupted first download by itself.
  forget_installation();
  // A true prefix of the archive stands for the interrupted download. The run below has no
  // --requested, yet it finishes the install.
  test::write_text(game_folder() / "download.partial", archive_bytes(six).substr(0, 100));
  CliRun resumed = cli({"synchronize", "--count-install"});
  EXPECT_EQ(resumed.answer["installed"], six.version) << resumed.out << resumed.err;
  EXPECT_TRUE(site->requests().empty());

  // A first install that fails does not count either.
  forget_installation();
  // The manifest stays in place, so the check still finds version 6 and the failure happens at the
  // download.
  fs::remove(www / six.archive);
  CliRun failed = cli({"synchronize", "--requested", "--count-install"});
  ASSERT_EQ(failed.kind, "ok") << failed.out << failed.err;
  EXPECT_TRUE(failed.answer["installed"].is_null());
  EXPECT_FALSE(failed.answer["error"].is_null());
  EXPECT_TRUE(site->requests().empty());
}

// Runs the same first install against a site that accepts, one that returns 500 and one that is
// not there. The whole standard output is compared, progress lines included, so any trace of the
// report's fate would show.
TEST_F(InstallReportTest, AFailingSiteChangesNothing) {
  std::vector<std::string> answers;
  {
    auto site = start_site(test::Reply::status_only(204));
    answers.push_back(cli({"synchronize", "--requested", "--count-install"}).out);
  }
  {
    forget_installation();
    auto site = start_site(test::Reply::status_only(500));
    answers.push_back(cli({"synchronize", "--requested", "--count-install"}).out);
    EXPECT_EQ(site->requests_for(REPORT).size(), 1u);
  }
  forget_installation();  // nothing listens on the site's port now
  CliRun unreachable = cli({"synchronize", "--requested", "--count-install"});
  EXPECT_EQ(unreachable.status, 0);
  answers.push_back(unreachable.out);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  // Guards against three identical failures passing as equal: there must be a real ok answer,
  // preceded by other output.
  EXPECT_NE(answers[0].find("\nok {"), std::string::npos) << answers[0];
}

TEST_F(InstallReportTest, TheAnswerComesBeforeASlowSiteAnswers) {
  test::Reply slow = test::Reply::status_only(204);
  // Far longer than the test needs, so an answer that arrives at all was not held back by the
  // site's reply.
  slow.head_delay = std::chrono::minutes(5);
  auto site = start_site(slow);

  test::Child child({test::bin("orvel-vesk-cli").string(), "synchronize", "--requested",
                     "--count-install"},
                    env());
  std::optional<std::string> line;
  // Skips progress lines until the answer. If the output ends first, line is empty and the
  // assertion below fails instead of the loop running on.
  while ((line = child.read_line()) && !line->starts_with("ok ")) {
  }
  ASSERT_TRUE(line) << "no answer";
  json state = json::parse(line->substr(3));
  EXPECT_EQ(state["installed"], game.version);

  // The report is on its way and unanswered, and the process waits for it after answering.
  for (int i = 0; i < 1000 && site->requests_for(REPORT).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(site->requests_for(REPORT).size(), 1u);
  EXPECT_TRUE(child.running()) << "ended before the report did";

  // Stopping the site ends the wait without a reply. The child must still exit with 0 and print
  // nothing after its answer.
  site->stop();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.rest_of_output, "");
}

}  // namespace
}  // namespace vesk::e2e
