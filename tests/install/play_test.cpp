/*
 * Checks the wording of exit codes and how platform::run_and_wait reports the end of a program. A
 * helper program is copied into a temporary folder and steered through environment variables,
 * which it inherits; its trace file shows the folder it ran in.
 */
#include <gtest/gtest.h>

#include <optional>

#include "install/play.hpp"
#include "platform/process.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// 0x7fffffff is the last value shown in decimal and 0x80000000 the first in hexadecimal, with
// lowercase digits.
TEST(ExitStatusText, DecimalUnlessBit31IsSet) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "exit code: 1"},
      {3, "exit code: 3"},
      {0x7fffffff, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xC0000005, "exit code: 0xc0000005"},
      {0xffffffff, "exit code: 0xffffffff"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(exit_status_text(code), text);
}

TEST(RunAndWait, ReportsExitCodesCrashesAndWorkingFolder) {
  test::TempDir dir;
  fs::path work = dir / "game";
  fs::create_directories(work);
  fs::path game = work / "OrvelVesk.exe";
  fs::copy_file(test::bin("vesk-test-game"), game);
  fs::path trace = dir / "trace";

  test::ScopedVariable traced("VESK_GAME_TRACE", trace.string());
  // The optional lets one guard be replaced or dropped midway, while the trace variable stays for
  // the whole test.
  std::optional<test::ScopedVariable> code(std::in_place, "VESK_GAME_EXIT", "3");
  auto three = platform::run_and_wait(game, work);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, 3u) << "no arguments are passed, the environment is inherited";
  EXPECT_EQ(test::read_text(trace), work.string() + "\n");

  // 3221225477 is 0xC0000005; its low 8 bits, which POSIX keeps, are 5.
  code.emplace("VESK_GAME_EXIT", "3221225477");
  auto large = platform::run_and_wait(game, work);
  ASSERT_TRUE(large);
#ifdef _WIN32
  EXPECT_EQ(*large, 0xC0000005u) << "all 32 bits of the code";
#else
  EXPECT_EQ(*large, 0xC0000005u & 0xFFu) << "POSIX keeps 8 bits";
#endif
  code.reset();

#ifndef _WIN32
  {
    test::ScopedVariable killed_by("VESK_GAME_SIGNAL", "9");
    auto killed = platform::run_and_wait(game, work);
    ASSERT_TRUE(killed);
    // Death by a signal is reported as 128 plus its number, here 137, and not as an error.
    EXPECT_EQ(*killed, 128u + 9u);
  }
#endif
  test::ScopedVariable crash("VESK_GAME_CRASH", "1");
  auto crashed = platform::run_and_wait(game, work);
  ASSERT_TRUE(crashed);
#ifdef _WIN32
  EXPECT_EQ(*crashed, 0xC0000005u) << "an access violation";
#else
  EXPECT_EQ(*crashed, 128u + 11u) << "SIGSEGV";
#endif

  // A program that cannot be started gives an error instead of an exit code.
  auto missing = platform::run_and_wait(work / "absent.exe", work);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT) << "2 is ERROR_FILE_NOT_FOUND on Windows too";
}

}  // namespace
}  // namespace vesk
