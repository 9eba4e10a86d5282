// Kills of the command-line twin in every phase of an install, an update, a repair and a
// self-update, right before each rename and deletion of their commits, and the order of the
// durable writes before each commit.

#include "crash_driver.hpp"

namespace vesk::e2e {
namespace {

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
  expect_random_kills_leave_nothing_broken(3, 1);
}

TEST_F(CrashTest, NoCommitRenameWhileWhatItNamesIsUnflushed) {
  for (Scenario s : ALL_SCENARIOS) {
    SCOPED_TRACE(name_of(s));
    Setup setup = prepare(s);
    restore(setup.snapshot);
    fs::path log = work / "durable.trace";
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
    EXPECT_GT(model.commits, 0) << "no commit was traced";
    EXPECT_TRUE(model.violations.empty()) << ::testing::PrintToString(model.violations);
    std::cout << name_of(s) << ": " << model.commits << " commit renames, "
              << model.violations.size() << " violations\n";
  }
}

}  // namespace
}  // namespace vesk::e2e
