// Kills of the command-line twin in every phase of an install, an update, a repair and a
// self-update, right before each rename and deletion of their commits, and the order of the
// durable writes before each commit.

#include "crash_driver.hpp"

namespace vesk::e2e {
namespace {

// Each scenario gets its own tally and report, so counts never mix between scenarios. Only the
// stuck count decides the result here; the report lines and the tally are printed whether or not
// the check passes.
TEST_F(CrashTest, AKillRightBeforeEachRenameAndDeletionRecovers) {
  for (Scenario s : ALL_SCENARIOS) {
    Tally tally;
    std::vector<std::string> report;
    deterministic_kills(s, tally, report);
    for (const std::string& line : report) std::cout << line << "\n";
    print(name_of(s), tally);
    EXPECT_EQ(tally.stuck, 0);
  }
}

TEST_F(CrashTest, KillsAtRandomMomentsAndChainsOfTwoLeaveNothingBroken) {
  // The soak test calls the same helper with 200 and 50; the small numbers keep this run short.
  expect_random_kills_leave_nothing_broken(3, 1);
}

TEST_F(CrashTest, AnOldLauncherBuildLeftByAKillGoesWithTheNextCommit) {
  fs::path after_next_exe = test::bin("orvel-vesk-cli-after-next");
  if (!fs::exists(after_next_exe)) GTEST_SKIP() << "orvel-vesk-cli-after-next was not built";
  Setup setup = prepare(Scenario::self_update_commit);
  restore(setup.snapshot);
  fs::path old_build = launcher_build_folder(launcher_context, old_receipt.release);
  fs::path next_build = launcher_build_folder(launcher_context, next_release.release);
  auto points = kill_points(setup);
  // The wanted kill point is picked by path, not by position: the one whose source is the old
  // build's folder. If no such point exists the test stops, because there would be nothing to
  // kill.
  auto deletion = std::find_if(points.begin(), points.end(),
                               [&](const KillPoint& p) { return p.from == old_build.string(); });
  ASSERT_NE(deletion, points.end()) << "the commit never deletes the old launcher build";
  // Going back to the snapshot makes the killed run start from the same state that the kill points
  // were listed for.
  restore(setup.snapshot);
  run_killed_at(setup, deletion->call, deletion->n);
  // These three checks pin down the moment of the kill: current.json already holds the new
  // manifest and pending.json is gone, but the old executable is still there. Had the kill come
  // elsewhere, the rest would test another situation.
  ASSERT_EQ(test::read_text(launcher_folder() / "current.json"), next_release.manifest);
  ASSERT_FALSE(fs::exists(launcher_folder() / "pending.json"));
  ASSERT_TRUE(fs::exists(old_build / test::EXE)) << "the kill came too late";

  // Nothing is left to commit: the old build waits for the next commit.
  CliRun again = run_cli(setup.argv);
  EXPECT_EQ(again.kind, "ok") << again.out << again.err;
  EXPECT_TRUE(fs::exists(old_build));

  // The build after the next one is staged, started and commits itself.
  ZipWriterEntry exe =
      ZipWriterEntry::from_file(std::string(test::EXE), after_next_exe, 0100755);
  std::string package = test::zip_of({exe});
  Release after_next = test::launcher_release(package, settings::LAUNCHER_BUILD + 2,
                                              fs::file_size(after_next_exe));
  std::string manifest = test::signed_text(after_next, test::build_key());
  test::write_text(www / after_next.archive, package);
  test::write_text(www / "launcher-windows-x64.json", manifest);
  CliRun staged = run_cli({(next_build / test::EXE).string(), "synchronize", "--manual"});
  // An empty kind means that no answer line was printed: this process only stages the newer build
  // and hands over, so the answer has to come from the build started next.
  EXPECT_TRUE(staged.kind.empty()) << "hand-over: " << staged.out << staged.err;
  fs::path after_next_build = launcher_build_folder(launcher_context, after_next);
  CliRun committed = run_cli({(after_next_build / test::EXE).string(), "synchronize"});
  EXPECT_EQ(committed.kind, "ok") << committed.out << committed.err;
  EXPECT_TRUE(committed.answer["error"].is_null()) << committed.out;
  EXPECT_EQ(test::read_text(launcher_folder() / "current.json"), manifest);
  // The whole folder is compared, so both earlier builds must be gone, the one left by the kill
  // and the one that has just been replaced, and no pending.json may remain.
  EXPECT_EQ(test::names_in(launcher_folder()),
            (std::vector<std::string>{after_next_build.filename().string(), "current.json"}));
}

TEST_F(CrashTest, ATemporaryFileOfAKilledFolderChoiceGoesWithTheNextCommand) {
  fs::path chosen = work / "Drive D";
  fs::create_directories(chosen);
  // Killed right before its one rename, the move of the temporary file onto folder.json.
  std::string renames = "rename,renameat,renameat2";
  // strace makes the first matching call fail with EIO instead of carrying it out, and sends
  // SIGKILL with it. The rename therefore never takes effect and the temporary file stays under
  // its own name.
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                   "-e", "trace=" + renames,
                                   "-e", "inject=" + renames + ":error=EIO:signal=KILL:when=1"};
  for (const std::string& a : cli_args({"choose_folder"})) argv.push_back(a);
  auto killed = test::run_process(argv, env(), chosen.string() + "\n");
  EXPECT_NE(killed.status, 0);
  // The folder is read anew at each call, so the same check serves before and after the next
  // command.
  auto temporary = [&] {
    std::vector<std::string> out;
    for (const std::string& name : test::names_in(channel()))
      if (name.starts_with(".tmp")) out.push_back(name);
    return out;
  };
  // Without a leftover here, the later check that none remains would pass without proving
  // anything.
  ASSERT_EQ(temporary().size(), 1u) << "the kill left no temporary file";
  EXPECT_FALSE(fs::exists(channel() / "folder.json"));
  EXPECT_TRUE(lock_free());

  // The command itself fails, since nothing is installed, yet it must still clear the leftover.
  // The interrupted choice is dropped, not completed: folder.json stays absent.
  CliRun play = run_cli(cli_args({"play"}));
  EXPECT_EQ(play.kind, "error") << "nothing is installed: " << play.out << play.err;
  EXPECT_TRUE(temporary().empty()) << ::testing::PrintToString(temporary());
  EXPECT_FALSE(fs::exists(channel() / "folder.json"));
}

TEST_F(CrashTest, NoCommitRenameWhileWhatItNamesIsUnflushed) {
  for (Scenario s : ALL_SCENARIOS) {
    SCOPED_TRACE(name_of(s));
    Setup setup = prepare(s);
    restore(setup.snapshot);
    fs::path log = work / "durable.trace";
    // -f follows child processes, -y prints the path behind each descriptor, and -s 4096 keeps
    // strace from cutting strings at its short default length, which would truncate long paths and
    // data.
    std::vector<std::string> argv = {
        "/usr/bin/strace", "-f", "-qq", "-y", "-s", "4096", "-o", log.string(), "-e",
        "trace=openat,open,write,pwrite64,writev,pwritev,ftruncate,fchmod,fallocate,"
        "copy_file_range,chmod,fchmodat,mkdir,mkdirat,unlink,unlinkat,rmdir,rename,renameat,"
        "renameat2,fsync,fdatasync"};
    argv.insert(argv.end(), setup.argv.begin(), setup.argv.end());
    auto r = test::run_process(argv, env());
    ASSERT_EQ(r.status, 0) << r.err;
    DurabilityModel model(data_root());
    for (const TracedCall& call : read_trace(log)) model.apply(call);
    // A trace without commits would also have no violations, so the next check means something
    // only if at least one commit was seen.
    EXPECT_GT(model.commits, 0) << "no commit was traced";
    EXPECT_TRUE(model.violations.empty()) << ::testing::PrintToString(model.violations);
    std::cout << name_of(s) << ": " << model.commits << " commit renames, "
              << model.violations.size() << " violations\n";
  }
}

}  // namespace
}  // namespace vesk::e2e
