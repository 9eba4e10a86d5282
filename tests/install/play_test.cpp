#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install/play.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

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

TEST(RunAndWait, ReportsExitCodesSignalsAndWorkingFolder) {
  test::TempDir dir;
  fs::path work = dir / "game";
  fs::create_directories(work);
  fs::path script = work / "run.sh";
  test::write_text(script,
                   "#!/bin/sh\npwd > trace\n[ \"$1\" = \"\" ] || exit 9\n"
                   "case \"$VESK_MODE\" in kill) kill -9 $$;; *) exit ${VESK_CODE:-0};; esac\n");
  chmod(script.c_str(), 0755);

  setenv("VESK_CODE", "3", 1);
  auto three = platform::run_and_wait(script, work);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(*three, 3u) << "no arguments are passed, the environment is inherited";
  EXPECT_EQ(test::read_text(work / "trace"), work.string() + "\n");

  setenv("VESK_MODE", "kill", 1);
  auto killed = platform::run_and_wait(script, work);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128u + 9u);
  unsetenv("VESK_MODE");
  unsetenv("VESK_CODE");

  auto missing = platform::run_and_wait(work / "absent.exe", work);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace vesk
