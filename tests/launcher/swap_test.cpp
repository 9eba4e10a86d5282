// Staging, committing and starting launcher builds, and the hand-over at start-up.

#include <gtest/gtest.h>


#include <functional>
#include <mutex>
#include <optional>

#include "download/download.hpp"
#include "download/release_source.hpp"
#include "install/extract.hpp"
#include "main/startup.hpp"
#include "launcher/swap.hpp"
#include "launcher_fixture.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"
#include "support/host.hpp"
#include "support/recording_channel.hpp"
#include "support/network_fixture.hpp"
#include "support/tls_server.hpp"

namespace vesk {
namespace {

using test::RecordingChannel;

namespace fs = std::filesystem;
using test::EXE;
using test::read_text;
using test::write_text;

// Builds the exact text the channel is expected to receive, so tests compare whole messages. With
// equal done and downloaded values it describes a download in which nothing was reused.
std::string progress(std::uint64_t done, std::uint64_t total, std::uint64_t downloaded) {
  return to_json(ProgressUpdate{"launcher", done, total, downloaded});
}

// What the launcher folder holds besides the files a test names: nothing else may be left.
std::vector<std::string> leftovers(const fs::path& folder) {
  // A folder that does not exist gives an empty list, because names_in swallows the iteration
  // error.
  std::vector<std::string> out;
  for (const std::string& name : test::names_in(folder))
    if (name.starts_with(".tmp")) out.push_back(name);
  return out;
}

// --- commit_pending_launcher -----------------------------------------------------------

class CommitTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and later ones use earlier ones: the folder needs
  // root, the context needs both folder and key, and the builds need key. Reordering them would
  // read uninitialised members.
  test::TestKey key = test::generate_test_key();
  test::TempDir root;
  fs::path folder = root / "launcher";
  // Build 8 makes the context speak for the staged launcher, as if that executable were the
  // process now running.
  LauncherUpdateContext context{folder, key.public_key, 8};
  test::LauncherBuild older = test::launcher_build(7, key);
  test::LauncherBuild staged = test::launcher_build(8, key);

  // The state just before a commit: the receipt names build 7, pending.json names build 8, and
  // both folders are complete. Some tests call this again to restore the state between cases.
  void SetUp() override {
    write_text(folder / "current.json", older.manifest);
    test::place_build(context, older);
    test::place_build(context, staged);
    write_text(folder / "pending.json", staged.manifest);
  }
  fs::path staged_exe() const { return launcher_build_folder(context, staged.release) / EXE; }
  fs::path older_folder() const { return launcher_build_folder(context, older.release); }
};

// A commit turns pending.json into the receipt, byte for byte, and then clears away the build it
// replaced. The running executable's own folder has to survive that.
TEST_F(CommitTest, TheStagedExecutableCommitsItself) {
  auto got = commit_pending_launcher(context, staged_exe());
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(*got, CommitOutcome::committed);
  EXPECT_EQ(read_text(folder / "current.json"), staged.manifest);
  EXPECT_FALSE(fs::exists(folder / "pending.json"));
  EXPECT_FALSE(fs::exists(older_folder()));
  EXPECT_TRUE(fs::exists(staged_exe()));
  EXPECT_TRUE(leftovers(folder).empty());

  // With pending.json gone, a repeated call is a success that does nothing, so calling it at each
  // start does no harm.
  auto again = commit_pending_launcher(context, staged_exe());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, CommitOutcome::nothing_to_do);
}

TEST_F(CommitTest, AnotherSpellingOfTheSameFileCommits) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  // The path goes through a directory link and a "." component, so it differs as text from the
  // staged path. The commit must compare the files the paths lead to, not their spelling.
  fs::create_directory_symlink(launcher_build_folder(context, staged.release), root / "alias");
  auto got = commit_pending_launcher(context, root / "alias" / "." / EXE);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(*got, CommitOutcome::committed);
}

// A commit needs both the right build number and the right file. Case one has neither, case two
// has the right file but build 9, and case three has build 8 but runs from another folder. The
// cases share one folder without a reset, since each must leave it as it was.
TEST_F(CommitTest, OtherProcessesCommitNothing) {
  write_text(root / "copy" / EXE, staged.executable);
  struct Case {
    const char* name;
    std::uint64_t build;
    fs::path running;
  };
  const Case cases[] = {
      {"an older launcher", 7, older_folder() / EXE},
      {"a newer launcher", 9, staged_exe()},
      {"the same build copied elsewhere", 8, root / "copy" / EXE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherUpdateContext other = context;
    other.build = c.build;
    auto got = commit_pending_launcher(other, c.running);
    // A process that may not commit is not an error: it gets a successful nothing_to_do.
    ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
    EXPECT_EQ(*got, CommitOutcome::nothing_to_do);
    EXPECT_EQ(read_text(folder / "current.json"), older.manifest);
    EXPECT_EQ(read_text(folder / "pending.json"), staged.manifest);
    EXPECT_TRUE(fs::exists(older_folder()));
  }
}

TEST_F(CommitTest, ReceiptCases) {
  // Build 9 is never placed on disk; its signed manifest alone is enough to act as a newer
  // receipt.
  test::LauncherBuild newer = test::launcher_build(9, key);
  struct Case {
    const char* name;
    std::optional<std::string> receipt;
    std::optional<std::string_view> message;
    bool older_folder_kept;
  };
  // Whatever the receipt, the older build proves itself and goes with the commit; a receipt of
  // the same build is what a run killed before deleting pending.json leaves.
  const Case cases[] = {
      {"no receipt", std::nullopt, std::nullopt, false},
      {"unreadable receipt", "garbage", std::nullopt, false},
      {"receipt of the same build", staged.manifest, std::nullopt, false},
      {"receipt of an older build", older.manifest, std::nullopt, false},
      {"receipt of a newer build", newer.manifest, launcher_text::downgrade, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt by hand instead of through SetUp, because SetUp writes a current.json
    // and the first case needs it to be absent.
    fs::remove_all(folder);
    test::place_build(context, older);
    test::place_build(context, staged);
    write_text(folder / "pending.json", staged.manifest);
    if (c.receipt) write_text(folder / "current.json", *c.receipt);

    auto got = commit_pending_launcher(context, staged_exe());
    // A receipt of build 9 against pending build 8 would be a step backwards, so the commit
    // refuses and leaves both files and the older folder as they were. In the other cases the
    // receipt ends up as the staged manifest.
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.message);
      EXPECT_EQ(read_text(folder / "current.json"), *c.receipt);
      EXPECT_EQ(read_text(folder / "pending.json"), staged.manifest);
    } else {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(*got, CommitOutcome::committed);
      EXPECT_EQ(read_text(folder / "current.json"), staged.manifest);
      EXPECT_FALSE(fs::exists(folder / "pending.json"));
    }
    EXPECT_EQ(fs::exists(older_folder()), c.older_folder_kept);
    EXPECT_TRUE(fs::exists(staged_exe()));
  }
}

TEST_F(CommitTest, OlderBuildsGoWithTheCommitOnlyWhenTheyProveThemselvesOurs) {
  test::LauncherBuild six = test::launcher_build(6, key);
  // Places a valid build 6 and then renames its folder. The contents stay correct, so the name
  // alone decides whether the folder is removed.
  auto six_renamed = [&](const std::string& name) {
    fs::path to = folder / name;
    fs::rename(test::place_build(context, six), to);
    return to;
  };
  // Keeps the correct folder name and damages the contents instead, which tests the other half of
  // the proof.
  auto six_changed = [&](const std::function<void(const fs::path&)>& change) {
    fs::path f = test::place_build(context, six);
    change(f);
    return f;
  };
  // Folder names have the form build-<version>-<first 16 characters of the release hash>. For
  // build 6 that is "build-6-" followed by hash16, and the renamed cases each differ from it in
  // one part.
  std::string hash16 = six.release.hash.substr(0, 16);
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;
    bool removed;
  };
  // A folder is removed when its name, package and executable all agree with an older build for
  // this key. Anything else is kept, since deleting a folder that cannot be proven ours could
  // destroy foreign data.
  const Case cases[] = {
      // What a run killed between its receipt and the deletion of the build before leaves.
      {"an older build of ours", [&] { return test::place_build(context, six); }, true},
      {"its executable changed",
       [&] { return six_changed([&](auto f) { write_text(f / EXE, six.executable + "#"); }); },
       false},
      {"its executable missing",
       [&] { return six_changed([](auto f) { fs::remove(f / EXE); }); }, false},
      {"its package missing",
       [&] { return six_changed([](auto f) { fs::remove(f / "package.zip"); }); }, false},
      {"named after another hash", [&] { return six_renamed("build-6-0123456789abcdef"); },
       false},
      {"named with a leading zero", [&] { return six_renamed("build-06-" + hash16); }, false},
      {"named after another version", [&] { return six_renamed("build-5-" + hash16); }, false},
      {"a build for another key",
       [&] {
         return test::place_build(context, test::launcher_build(6, test::generate_test_key()));
       },
       false},
      {"a build newer than the staged one",
       [&] { return test::place_build(context, test::launcher_build(9, key)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // Restores builds 7 and 8 and both manifests before the candidate is arranged. Build 7 must go
    // in each case, whatever happens to the candidate, so one doubtful folder does not stop the
    // clean-up.
    SetUp();
    fs::path candidate = c.arrange();
    auto got = commit_pending_launcher(context, staged_exe());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, CommitOutcome::committed);
    EXPECT_EQ(fs::exists(candidate), !c.removed);
    EXPECT_FALSE(fs::exists(older_folder()));
    EXPECT_TRUE(fs::exists(staged_exe()));
    EXPECT_TRUE(leftovers(folder).empty());
  }

  // A link with the name of a proven build is not followed: the link and its target stay.
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::remove_all(folder);
  SetUp();
  fs::path outside = root / "outside";
  // The second context differs just in its folder, so the real build lies outside the launcher
  // folder under the very name the link then gets inside it.
  test::place_build(LauncherUpdateContext{outside, key.public_key, 8}, six);
  fs::path target = launcher_build_folder(LauncherUpdateContext{outside, key.public_key, 8},
                                          six.release);
  fs::path link = launcher_build_folder(context, six.release);
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(commit_pending_launcher(context, staged_exe()));
  // is_symlink looks at the link itself, while the next check looks at the target, so deletion of
  // either one would be noticed.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / EXE));
}

TEST_F(CommitTest, BrokenPendingStateIsAnError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // SetUp alone repairs each kind of damage, as it rewrites both manifests and both build folders.
  // No remove_all is needed between these cases.
  const Case cases[] = {
      {"unreadable pending", [&] { write_text(folder / "pending.json", "{"); }},
      {"pending signed by another key",
       [&] {
         // The release is the right one and just the signature is foreign, so this case isolates
         // the signature check.
         write_text(folder / "pending.json",
                    test::signed_text(staged.release, test::generate_test_key()));
       }},
      {"staged folder missing",
       [&] { fs::remove_all(launcher_build_folder(context, staged.release)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto got = commit_pending_launcher(context, staged_exe());
    // Unlike a process that has nothing to commit, broken pending state is reported as a failure.
    // The old receipt and its folder stay, so the launcher committed before remains available.
    EXPECT_FALSE(got);
    EXPECT_EQ(read_text(folder / "current.json"), older.manifest);
    EXPECT_TRUE(fs::exists(older_folder()));
  }
}

// --- stage_launcher_update over HTTPS ---------------------------------------------------

class StageTest : public ::testing::Test {
 protected:
  test::TestKey key = test::generate_test_key();
  test::TempDir root;
  fs::path folder = root / "channel" / "launcher";
  // Build 7 is the running launcher and publish() offers version 8, so the offered package counts
  // as an update.
  LauncherUpdateContext context{folder, key.public_key, 7};
  test::TlsServer server;
  // Created in SetUp from the server, which is declared earlier and therefore outlives it.
  std::optional<ReleaseSource> source;
  RecordingChannel channel;

  void SetUp() override { source.emplace(test::source_for(server)); }
  // Publishes a package as version 8 in blocks of chunk bytes.
  LauncherUpdate publish(const std::string& package, std::uint64_t unpacked,
                         std::uint64_t chunk = 4'194'304) {
    Release release = test::launcher_release(package, 8, unpacked, chunk);
    server.serve("/" + release.archive, package);
    // The manifest is signed here and handed over directly, so these tests skip the manifest
    // request and exercise staging alone.
    return {release, test::signed_text(release, key)};
  }
  Result<fs::path> stage(const LauncherUpdate& update) {
    return stage_launcher_update(context, *source, &channel, update);
  }
};

TEST_F(StageTest, ACompleteBuildFolderThenPendingJson) {
  // The 5000 extra bytes and the stored entry keep the package well above 1024 bytes, so it needs
  // at least five blocks. Deflated, the run of '#' would shrink to almost nothing.
  std::string exe = test::launcher_script(8, test::key_hex(key)) + std::string(5000, '#');
  ZipWriterEntry stored = ZipWriterEntry::file(std::string(EXE), exe, 0100755);
  stored.deflate = false;  // several blocks
  std::string package = test::zip_of({stored});
  LauncherUpdate update = publish(package, exe.size(), 1024);
  // Leading spaces leave the parsed meaning alone but change the text. If staging wrote the
  // manifest out anew instead of keeping the given bytes, the comparison with pending.json would
  // fail.
  update.manifest.insert(0, "  ");  // kept byte for byte

  auto got = stage(update);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  fs::path build = launcher_build_folder(context, update.release);
  EXPECT_EQ(*got, build / EXE);
  EXPECT_EQ(read_text(build / EXE), exe);
  EXPECT_EQ(read_text(build / "package.zip"), package);
  EXPECT_EQ(read_text(folder / "pending.json"), update.manifest);
  // Staging does not touch the receipt; that is left to the commit by the new executable.
  EXPECT_FALSE(fs::exists(folder / "current.json"));
  EXPECT_EQ(test::names_in(folder),
            (std::vector<std::string>{build.filename().string(), "pending.json"}));

  // One record before the download, then one per block; nothing after it.
  std::vector<std::string> expected = {progress(0, package.size(), 0)};
  // A package of 2500 bytes would give 0, 1024, 2048 and 2500: the last step is cut to the total.
  // Done and downloaded advance together because no data is on disk beforehand.
  for (std::uint64_t done = 0; done < package.size();) {
    done = std::min<std::uint64_t>(done + 1024, package.size());
    expected.push_back(progress(done, package.size(), done));
  }
  EXPECT_EQ(channel.messages(), expected);
  // Guards the test itself: if the package ever fitted in a couple of blocks, the loop above would
  // prove little.
  EXPECT_GT(expected.size(), 3u);
}

TEST_F(StageTest, AnOlderCopyOfTheSameBuildIsReplaced) {
  test::LauncherBuild build = test::launcher_build(8, key);
  LauncherUpdate update = publish(build.package, build.executable.size());
  fs::path stale = launcher_build_folder(context, update.release);
  // The folder has the right name but wrong contents, and no pending.json names it. The stray file
  // shows that the folder is replaced as a whole and not just written over.
  write_text(stale / EXE, "stale");
  write_text(stale / "leftover", "x");

  auto got = stage(update);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(read_text(stale / EXE), build.executable);
  EXPECT_FALSE(fs::exists(stale / "leftover"));
}

TEST_F(StageTest, AWholeCopyOfTheSameBuildIsKeptWhilePendingJsonNamesIt) {
  test::LauncherBuild build = test::launcher_build(8, key);
  LauncherUpdate update = publish(build.package, build.executable.size());
  ASSERT_TRUE(stage(update));
  fs::path staged = launcher_build_folder(context, update.release);
  // The extra file acts as a marker: it survives if the second stage leaves the folder alone and
  // vanishes if the folder is swapped for a fresh one. Replacing it would leave pending.json
  // naming a missing build for a moment.
  write_text(staged / "marker", "kept");

  auto again = stage(update);
  ASSERT_TRUE(again) << ::testing::PrintToString(again.error());
  EXPECT_EQ(read_text(staged / "marker"), "kept") << "the folder pending.json names was replaced";
  EXPECT_EQ(read_text(staged / EXE), build.executable);
  EXPECT_EQ(read_text(folder / "pending.json"), update.manifest);
  EXPECT_EQ(test::names_in(folder),
            (std::vector<std::string>{staged.filename().string(), "pending.json"}));
}

TEST_F(StageTest, FailuresLeaveNoTemporaryFolderAndNoPendingChange) {
  std::string exe = test::launcher_script(8, test::key_hex(key));
  auto zip = [&](std::vector<ZipWriterEntry> entries) { return test::zip_of(entries); };
  auto file = [](std::string name, std::string data) {
    return ZipWriterEntry::file(std::move(name), std::move(data), 0100755);
  };
  struct Case {
    const char* name;
    // Unpacked is the size the release declares. It is set to match the entries in all cases but
    // one, so that a size error does not hide the failure a case is about.
    std::string package;
    std::uint64_t unpacked;
    std::function<void(LauncherUpdate&)> tamper;
    std::string expected;  // the error's message
  };
  // The content is the valid executable; just the way its sizes are recorded differs, and staging
  // rejects that form.
  ZipWriterEntry described = file(std::string(EXE), exe);
  described.overrides.data_descriptor = true;
  const Case cases[] = {
      {"two entries", zip({file(std::string(EXE), exe), file("readme.txt", "hi")}),
       exe.size() + 2, {}, std::string(launcher_text::expected_one_exe)},
      {"nested", zip({file("bin/OrvelVeskLauncher.exe", exe)}), exe.size(), {},
       std::string(launcher_text::expected_one_exe)},
      {"climbing", zip({file("..\\OrvelVeskLauncher.exe", exe)}), exe.size(), {},
       extract_text::invalid_path.en},
      {"link", zip({ZipWriterEntry::file(std::string(EXE), "elsewhere", 0120777)}), 9, {},
       extract_text::unexpected_link.en},
      {"data descriptor", zip({described}), exe.size(), {}, extract_text::incorrect_size.en},
      {"no label", test::package_of(test::launcher_script(test::key_hex(key))),
       test::launcher_script(test::key_hex(key)).size(), {},
       std::string(launcher_text::build_or_key_mismatch)},
      {"an entry that overwrites the package", zip({file("package.zip", exe)}), exe.size(), {},
       ""},
      {"unpacked size differs", test::package_of(exe), exe.size() + 1, {},
       extract_text::incorrect_size.en},
      {"interrupted download", test::package_of(exe), exe.size(),
       [&](LauncherUpdate& u) {
         // The manifest describes the full package while the server breaks off after 10 bytes.
         // publish() has already served the good package, so this reply has to be set afterwards.
         test::Reply cut = test::Reply::ok(test::package_of(exe));
         cut.cut_after = 10;
         server.reply("/" + u.release.archive, cut);
       },
       download_text::interrupted.en},
      {"wrong bytes served", test::package_of(exe), exe.size(),
       [&](LauncherUpdate& u) {
         test::Reply flipped = test::Reply::ok(test::package_of(exe));
         flipped.flip = {5};
         server.reply("/" + u.release.archive, flipped);
       },
       download_text::block_mismatch.en},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The old content is deliberately no manifest. Finding it unchanged afterwards shows that a
    // failed stage neither rewrites nor deletes what was pending.
    write_text(folder / "pending.json", "earlier");
    LauncherUpdate update = publish(c.package, c.unpacked);
    if (c.tamper) c.tamper(update);

    auto got = stage(update);
    ASSERT_FALSE(got);
    if (!c.expected.empty()) {
      EXPECT_EQ(got.error().message(), c.expected);
    }
    // This rules out both a temporary folder and a finished build folder, since pending.json must
    // be the sole name left.
    EXPECT_EQ(test::names_in(folder), std::vector<std::string>{"pending.json"});
    EXPECT_EQ(read_text(folder / "pending.json"), "earlier");
  }
}

// --- update_launcher, the self-update step of synchronize --------------------------------

class UpdateTest : public StageTest {
 protected:
  // The tests count from the build number compiled into the program, because update_launcher gets
  // its context from launcher_update_context and not from the fixture.
  std::uint64_t next = settings::LAUNCHER_BUILD + 1;

  void SetUp() override {
    StageTest::SetUp();
    // The inherited context serves here to work out folder names; run() builds its own for the
    // call under test.
    context.build = settings::LAUNCHER_BUILD;
  }
  // program false: the executable carries the right texts but is no program at all.
  test::LauncherBuild offer(std::uint64_t version, std::uint32_t mode = 0100755,
                            bool program = true) {
    test::LauncherBuild build;
    build.executable = test::launcher_script(version, test::key_hex(key));
    // Cuts the text at the first "\n# " and skips the newline, so what remains starts with "# ".
    // The version and key stay readable at the end, which lets the build pass the label check and
    // fail at the start.
    if (!program) build.executable = build.executable.substr(build.executable.find("\n# ") + 1);
    build.package =
        test::zip_of({ZipWriterEntry::file(std::string(EXE), build.executable, mode)});
    build.release = test::launcher_release(build.package, version, build.executable.size());
    build.manifest = test::signed_text(build.release, key);
    // Serves both the manifest and the package, so a single call makes a version available.
    // Calling it again replaces an earlier offer of the same version.
    server.serve("/launcher-windows-x64.json", build.manifest);
    server.serve("/" + build.release.archive, build.package);
    return build;
  }
  LauncherUpdateOutcome run(bool requested, bool manual = false) {
    return update_launcher(requested, manual, launcher_update_context(folder, key.public_key),
                           *source, &channel);
  }
};

TEST_F(UpdateTest, InstallRequestsNeverLookForALauncher) {
  // A newer launcher is on offer, so the empty request list shows that the lookup was skipped and
  // not merely fruitless.
  offer(next);
  EXPECT_EQ(run(true), LauncherUpdateOutcome::nothing_to_do);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(UpdateTest, NoNewerLauncherIsNothingToDo) {
  // Nothing is served yet, so the manifest request gets a 404. That counts as no launcher being
  // published, whereas a 503 counts as a failure in the test below.
  EXPECT_EQ(run(false), LauncherUpdateOutcome::nothing_to_do);  // 404
  offer(settings::LAUNCHER_BUILD);
  EXPECT_EQ(run(false), LauncherUpdateOutcome::nothing_to_do);
  EXPECT_TRUE(channel.messages().empty());
  EXPECT_FALSE(fs::exists(folder / "pending.json"));
}

TEST_F(UpdateTest, ANewerLauncherIsStagedAndStartedInItsOwnFolder) {
  test::LauncherBuild build = offer(next);
  EXPECT_EQ(run(false), LauncherUpdateOutcome::handed_over);
  fs::path started = launcher_build_folder(context, build.release);
  EXPECT_EQ(read_text(folder / "pending.json"), build.manifest);
  // The new launcher runs as a separate process, so handed_over can return before it has written
  // its file. Reading without the wait would be a race.
  ASSERT_TRUE(test::wait_for_file(started / "started.txt"));
  // Its working folder is its own folder, and it got no arguments.
  EXPECT_EQ(read_text(started / "started.txt"),
            platform::canonical_path(started)->string() + "\n0\n");
  EXPECT_EQ(channel.messages().front(), progress(0, build.release.size, 0));
  EXPECT_EQ(channel.messages().back(),
            progress(build.release.size, build.release.size, build.release.size));
}

TEST_F(UpdateTest, FailuresAreReportedAsFailedOnly) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"manifest of another key",
       [&] {
         // The inner offer() runs first, as an argument, and serves a good manifest. The outer
         // serve then puts the badly signed one in its place.
         server.serve("/launcher-windows-x64.json",
                      test::signed_text(offer(next).release, test::generate_test_key()));
       }},
      {"server error",
       [&] { server.reply("/launcher-windows-x64.json", test::Reply::status_only(503)); }},
      {"package missing on the server",
       [&] { server.reply("/" + offer(next).release.archive, test::Reply::status_only(404)); }},
      {"receipt of a newer launcher",
       [&] {
         offer(next);
         // The server offers a valid newer build, but the receipt already names one version
         // higher, so installing the offer would be a downgrade.
         write_text(folder / "current.json", test::launcher_build(next + 1, key).manifest);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.arrange();
    EXPECT_EQ(run(false), LauncherUpdateOutcome::failed);
    EXPECT_FALSE(fs::exists(folder / "pending.json"));
    // Some failures happen before the launcher folder is created, so its absence is accepted too.
    if (fs::exists(folder)) {
      EXPECT_TRUE(leftovers(folder).empty());
    }
  }
}

TEST_F(UpdateTest, AFailedStartKeepsPendingJson) {
#ifdef _WIN32
  // Windows starts a program whatever its mode: this executable is none.
  test::LauncherBuild build = offer(next, 0100755, false);
#else
  // Unpacked without execute bits, the new executable cannot be started.
  test::LauncherBuild build = offer(next, 0100644);
#endif
  // Download and staging succeed and just the start fails, which is why pending.json is kept here,
  // unlike in the failures above.
  EXPECT_EQ(run(false), LauncherUpdateOutcome::failed);
  EXPECT_EQ(read_text(folder / "pending.json"), build.manifest);

  // The automatic check now stops at the restart guard; the manual one stages it again.
  server.clear_requests();
  // An automatic check does not fetch a build again once it has failed to start, which prevents a
  // download on each check. A manual check passes the guard, downloads again and fails at the same
  // start.
  EXPECT_EQ(run(false), LauncherUpdateOutcome::failed);
  EXPECT_TRUE(server.requests_for("/" + build.release.archive).empty());
  EXPECT_EQ(run(false, true), LauncherUpdateOutcome::failed);
  EXPECT_FALSE(server.requests_for("/" + build.release.archive).empty());
  EXPECT_EQ(read_text(folder / "pending.json"), build.manifest);
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(UpdateTest, TheStagedProcessCommitsWithoutLookingForALauncher) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  // This test binary plays the staged launcher: its build folder's executable links to it.
  test::LauncherBuild self = test::launcher_build(settings::LAUNCHER_BUILD, key);
  fs::path build = launcher_build_folder(context, self.release);
  fs::create_directories(build);
  // The process running this test has to be the staged launcher, and the link makes the staged
  // path resolve to the test binary. This is why the test needs links.
  fs::create_symlink(*platform::executable_path(), build / EXE);
  write_text(folder / "pending.json", self.manifest);
  // Offered before the run so that the empty request list means something: there was a newer build
  // to find, and the committing run did not ask.
  offer(next);

  EXPECT_EQ(run(false), LauncherUpdateOutcome::nothing_to_do);
  EXPECT_EQ(read_text(folder / "current.json"), self.manifest);
  EXPECT_FALSE(fs::exists(folder / "pending.json"));
  EXPECT_TRUE(server.requests().empty());

  // The next check looks again, and finds the newer launcher.
  test::LauncherBuild newer = offer(next);
  EXPECT_EQ(run(false), LauncherUpdateOutcome::handed_over);
  EXPECT_TRUE(
      test::wait_for_file(launcher_build_folder(context, newer.release) / "started.txt"));
}

// --- launcher_to_start and the start-up hand-over ----------------------------------------

class StartTest : public CommitTest {
 protected:
  // Replaces CommitTest's state without calling it: build 8 is already committed, nothing is
  // pending and no older folder exists. Context build 7 plays an older launcher that is being
  // started.
  void SetUp() override {
    test::place_build(context, staged);
    write_text(folder / "current.json", staged.manifest);
    context.build = 7;
  }
};

TEST_F(StartTest, OnlyAVerifiedNewerReceiptIsStarted) {
  auto got = launcher_to_start(context);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, staged_exe());
  fs::path running = root / "first" / EXE;
  // The running file is written for real because handover_target has to resolve its path, as the
  // missing "gone" path shows.
  write_text(running, older.executable);
  EXPECT_EQ(handover_target(context, running), staged_exe());
  // A running path that cannot be resolved means no hand-over.
  EXPECT_EQ(handover_target(context, root / "gone" / EXE), std::nullopt);

  // Build 8 equals the receipt and build 9 is past it. Both give success with an empty value, so a
  // launcher never hands over to itself or to an older one.
  for (std::uint64_t build : {8u, 9u}) {
    LauncherUpdateContext same = context;
    same.build = build;
    auto none = launcher_to_start(same);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << build;
  }

  std::string altered = staged.executable;
  // Flips one bit in the middle, so the size stays the same and just a comparison of contents can
  // notice it.
  altered[altered.size() / 2] ^= 1;
  write_text(staged_exe(), altered);
  auto refused = launcher_to_start(context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), launcher_text::executable_mismatch);
  // launcher_to_start reports the altered file as an error, but handover_target turns the same
  // case into no hand-over, so start-up carries on with the running launcher.
  EXPECT_EQ(handover_target(context, running), std::nullopt);

  fs::remove(folder / "current.json");
  auto absent = launcher_to_start(context);
  // A missing receipt is a normal state, not an error, which sets it apart from the altered
  // executable above.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(StartTest, AnotherSpellingOfTheRunningFileIsTheNewestLauncherAlready) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::create_directory_symlink(launcher_build_folder(context, staged.release), root / "alias");
  // The context says build 7, so the version check alone would allow a hand-over. The alias leads
  // to the staged executable itself, and starting it again would begin a second copy of the
  // running program.
  EXPECT_EQ(handover_target(context, root / "alias" / EXE), std::nullopt);
}

class StartupTest : public ::testing::Test {
 protected:
  // startup_handover takes no arguments, so the test steers it through the application data
  // folder. The skipped case leaves app_data empty, which TearDown's reset accepts.
  void SetUp() override {
    if (std::string_view(settings::RELEASE_KEY_HEX).empty()) GTEST_SKIP() << "no release key";
    app_data.emplace(data.path());
  }
  void TearDown() override { app_data.reset(); }
  // Must spell the same path that start-up derives below the application data folder; if they
  // differed, the hand-over would find nothing.
  fs::path folder() const { return data / "game.orvelvesk.launcher" / "alpha" / "launcher"; }

  // Declared before app_data so that the folder outlives the override that points to it.
  test::TempDir data;
  std::optional<test::ScopedAppData> app_data;
};

TEST_F(StartupTest, HandsOverToTheCommittedNewerBuildOnly) {
  // Uses build_key instead of a fresh key, because startup_handover receives no key and the
  // receipts must verify against the one it uses.
  LauncherUpdateContext context = launcher_update_context(folder(), test::build_key().public_key);
  test::LauncherBuild next = test::launcher_build(settings::LAUNCHER_BUILD + 1, test::build_key());

  EXPECT_FALSE(startup_handover()) << "no launcher folder";
  EXPECT_FALSE(fs::exists(folder())) << "start-up creates nothing";

  fs::path build = test::place_build(context, next);
  write_text(folder() / "pending.json", next.manifest);
  // The build is complete and newer, yet it stays unstarted: pending.json alone does not qualify
  // it, and a receipt in current.json is needed.
  EXPECT_FALSE(startup_handover()) << "staged but not committed";

  write_text(folder() / "current.json", next.manifest);
  ASSERT_TRUE(startup_handover());
  ASSERT_TRUE(test::wait_for_file(build / "started.txt"));
  EXPECT_EQ(read_text(build / "started.txt"),
            platform::canonical_path(build)->string() + "\n0\n");

  // Removes the trace of the successful start, so that a started.txt found later could come only
  // from a new one.
  fs::remove(build / "started.txt");
  std::string altered = next.executable;
  altered[0] ^= 1;
  write_text(build / EXE, altered);
  EXPECT_FALSE(startup_handover());
  EXPECT_FALSE(fs::exists(build / "started.txt"));

  // A committed build that is not newer than this one is never started.
  test::LauncherBuild same = test::launcher_build(settings::LAUNCHER_BUILD, test::build_key());
  // This build is complete and correctly signed, so its version is the one reason left to refuse
  // it. Starting an equal build could make launchers start each other without end.
  fs::path same_build = test::place_build(context, same);
  write_text(folder() / "current.json", same.manifest);
  EXPECT_FALSE(startup_handover());
  EXPECT_FALSE(fs::exists(same_build / "started.txt"));
}

}  // namespace
}  // namespace vesk
