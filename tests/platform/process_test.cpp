// Starting processes: the working folder, exit codes, the lock seen from another process, and
// that a started process inherits no handle of ours.

#include "contract.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {
namespace {

using platform::File;
using platform::OpenMode;

class ProcessContract : public ::testing::Test {
 protected:
  // A failed open is recorded with ADD_FAILURE, which does not stop the test, and the caller gets
  // a default File instead. The mode creates the file when it is absent, so no test has to make
  // the lock file first.
  File lock_file(const fs::path& path) {
    auto file = platform::open_file(path, OpenMode::read_write_create);
    if (!file) ADD_FAILURE() << file.error().message();
    return file ? std::move(*file) : File();
  }
  // Tests the lock by taking it: the probe closes on return, so a free lock is free again
  // afterwards. An error counts as not free and also fails the test, so a false answer alone does
  // not tell "held" from "could not ask".
  bool lock_is_free(const fs::path& path) {
    File probe = lock_file(path);
    auto locked = platform::try_lock_exclusive(probe);
    if (!locked) ADD_FAILURE() << locked.error().message();
    return locked && *locked;
  }

  TempDir dir;
};

// Codes are compared as unsigned 32-bit values, and the two largest exceed what a signed int can
// hold. The host's mask says how much of a code survives: with a mask of 255, 3221225477 would be
// expected as 5 and 4294967294 as 254.
TEST_F(ProcessContract, ExitCodesComeBackWhole) {
  struct Case {
    const char* name;
    const char* orders;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"zero", "exit 0", 0},
      {"one", "exit 1", 1},
      {"nothing left to do", "", 0},
      {"unknown order", "fly", 99},
      {"byte", "exit 255", 255},
      {"large", "exit 3221225477", 3221225477u & host.exit_code_mask},
      {"all bits", "exit 4294967294", 4294967294u & host.exit_code_mask},
      {"abort", "abort", host.abort_code},
  };
  for (const Case& c : cases) {
    // Each case runs in a folder of its own, so files left by one run cannot reach the next.
    HelperRun run(dir / c.name, c.orders);
    auto code = run.exit_code();
    ASSERT_TRUE(code) << c.name << ": " << code.error().message();
    EXPECT_EQ(*code, c.code) << c.name;
  }
}

TEST_F(ProcessContract, RunsInItsWorkingFolder) {
  // A name beyond ASCII, with a space, proves the folder is passed as what it is.
  const fs::path work = dir.path() / fs::path(u8"рабочая папка");
  HelperRun run(work, "where");
  ASSERT_EQ(run.exit_code().value(), 0u) << "it found its orders there";
  const std::string where = contents(work / "where");
  // The helper's first line is its working folder, its second the path of its executable. The
  // expected side is made canonical because the temporary folder may itself be reached through a
  // link.
  const std::string folder = where.substr(0, where.find('\n'));
  EXPECT_EQ(folder, utf8_of(platform::canonical_path(work).value()));
}

TEST_F(ProcessContract, ReportsTheExecutablePath) {
  HelperRun run(dir / "w", "where");
  ASSERT_EQ(run.exit_code().value(), 0u);
  const std::string where = contents(dir / "w" / "where");
  const std::size_t line = where.find('\n');
  ASSERT_NE(line, std::string::npos) << where;
  // Takes the second line without its final newline. For "/w\n/bin/h\n" the size is 10 and line is
  // 2, so 6 characters are taken from index 3: "/bin/h". The count relies on the newline being the
  // last character.
  const std::string exe = where.substr(line + 1, where.size() - line - 2);
  const fs::path reported = path_from_utf8(exe);
  EXPECT_TRUE(platform::is_absolute_host_path(reported)) << exe;
  EXPECT_EQ(platform::canonical_path(reported).value(),
            platform::canonical_path(contract_helper()).value());

  // Asked from this process, the path must be that of the test program and so differ from the
  // helper's.
  auto mine = platform::executable_path();
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_TRUE(fs::is_regular_file(*mine));
  EXPECT_NE(platform::canonical_path(*mine).value(), platform::canonical_path(reported).value());
}

// Each call has one thing missing and the other in place, so the error can only come from the part
// under test. Both must arrive as errors, not as an exit code of a process that ran.
TEST_F(ProcessContract, StartFailuresAreErrors) {
  fs::create_directories(dir / "work");
  auto no_exe = platform::run_and_wait(dir / "absent-helper", dir / "work");
  ASSERT_FALSE(no_exe);
  EXPECT_FALSE(no_exe.error().message().empty());
  auto no_folder = platform::run_and_wait(contract_helper(), dir / "absent-folder");
  ASSERT_FALSE(no_folder);
  EXPECT_FALSE(no_folder.error().message().empty());
}

TEST_F(ProcessContract, LockExcludesAnotherProcess) {
  const fs::path work = dir / "w";
  const fs::path lock = work / "game.lock";
  fs::create_directories(work);
  {
    // The inner scope ends our hold: the File closes at the brace, and the second run depends on
    // that to get the lock.
    File mine = lock_file(lock);
    ASSERT_EQ(platform::try_lock_exclusive(mine).value(), true);
    HelperRun run(work, "lock game.lock");
    EXPECT_EQ(run.exit_code().value(), 0u);
    EXPECT_EQ(contents(work / "lock-result"), "busy") << "our lock keeps the other process out";
  }
  // Without this, await_file could pick up "busy" from the first run before the second has written
  // its own result.
  fs::remove(work / "lock-result");
  // The helper keeps the lock while it waits, which gives this process a stretch of time to probe
  // it before go() lets the helper end.
  HelperRun run(work, "lock game.lock\nwait");
  ASSERT_EQ(run.await_file("lock-result"), "held") << "free again once our handle is gone";
  ASSERT_EQ(run.await_file("waiting"), "yes");
  EXPECT_FALSE(lock_is_free(lock)) << "and now the other process keeps us out";
  run.go();
  EXPECT_EQ(run.exit_code().value(), 0u);
  EXPECT_TRUE(lock_is_free(lock)) << "a process that ends frees its lock";
}

TEST_F(ProcessContract, AHolderThatDiesLeavesNoLock) {
  const fs::path work = dir / "w";
  // The abort comes after the wait, so the lock is first seen held by a living process. Otherwise
  // the final check would also pass if the helper had not locked anything.
  HelperRun run(work, "lock game.lock\nwait\nabort");
  ASSERT_EQ(run.await_file("waiting"), "yes");
  ASSERT_EQ(contents(work / "lock-result"), "held");
  EXPECT_FALSE(lock_is_free(work / "game.lock"));
  run.go();
  EXPECT_EQ(run.exit_code().value(), host.abort_code);
  EXPECT_TRUE(lock_is_free(work / "game.lock"));
}

TEST_F(ProcessContract, FilesOpenInAnotherProcessNeverBlockRenameDeleteOrReplace) {
  const fs::path work = dir / "w";
  fs::create_directories(work);
  for (const char* name : {"target", "moved", "deleted"})
    ASSERT_TRUE(platform::write_file_atomically(work / name, "theirs"));
  HelperRun run(work, "open target\nopen moved\nopen deleted\nwait");
  // The helper follows its orders in sequence, so once "waiting" appears all three files are open.
  // Renaming or deleting earlier could succeed merely because they were not open yet.
  ASSERT_EQ(run.await_file("waiting"), "yes");

  std::error_code ec;
  fs::rename(work / "moved", work / "moved-away", ec);
  EXPECT_FALSE(ec) << "rename: " << ec.message();
  EXPECT_TRUE(fs::remove(work / "deleted", ec)) << "delete: " << ec.message();
  // Only the replace step depends on the host; rename and delete must work everywhere.
  if (!host.open_target_blocks_replace) {
    ASSERT_TRUE(platform::write_file_atomically(work / "next", "ours"));
    auto replaced = platform::replace_file(work / "next", work / "target");
    EXPECT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(contents(work / "target"), "ours");
  }
  run.go();
  EXPECT_EQ(run.exit_code().value(), 0u);
}

TEST_F(ProcessContract, AStartedProcessInheritsNoHandleOfOurs) {
  const fs::path work = dir / "w";
  fs::create_directories(work);
  const fs::path lock = work / "game.lock";
  File held = lock_file(lock);
  ASSERT_EQ(platform::try_lock_exclusive(held).value(), true);

  // Here the wait comes before the lock, so the child holds no lock of its own while we probe. It
  // must also start while our handle is open, or there would be nothing to inherit.
  HelperRun run(work, "wait\nlock game.lock");
  ASSERT_EQ(run.await_file("waiting"), "yes");
  held.close();
  // Had the child inherited our handle, its copy would still hold the lock.
  EXPECT_TRUE(lock_is_free(lock)) << "the lock is free while the child runs";
  run.go();
  EXPECT_EQ(run.exit_code().value(), 0u);
  // The child could take the lock itself once told to go on, so the probe left nothing behind.
  EXPECT_EQ(contents(work / "lock-result"), "held");
}

}  // namespace
}  // namespace vesk::test
