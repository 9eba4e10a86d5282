// The window binary's start-up hands over to a committed newer launcher before any window
// exists. Run without a display: a window could not even be built, so exit 0 proves the
// hand-over came first.

#include <gtest/gtest.h>

#include "launcher/swap.hpp"
#include "core/settings.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "../launcher/launcher_fixture.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class WindowHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(settings::RELEASE_KEY_HEX).empty()) GTEST_SKIP() << "no release key";
    if (!fs::exists(window())) GTEST_SKIP() << "the window was not built";
  }
  static fs::path window() { return test::bin("OrvelVeskLauncher"); }
  test::ProcessResult start() {
    // No DISPLAY and no Wayland display: building the window fails with 101 (on Windows,
    // where no web view runtime is registered in the tests' prefix, so it does too).
    test::Environment environment = test::app_data_environment(data.path());
    environment["DISPLAY"] = "";
    environment["WAYLAND_DISPLAY"] = "";
    return test::run_process({window().string()}, environment);
  }
  fs::path launcher_folder() const {
    return data / "game.orvelvesk.launcher" / "alpha" / "launcher";
  }
  // A committed receipt naming a build of the given version, laid out as staging leaves it.
  fs::path commit(std::uint64_t version) {
    auto context = launcher_update_context(launcher_folder(), test::build_key().public_key);
    test::LauncherBuild build = test::launcher_build(version, test::build_key());
    fs::path folder = test::place_build(context, build);
    test::write_text(launcher_folder() / "current.json", build.manifest);
    return folder;
  }

  test::TempDir data;
};

TEST_F(WindowHandover, NoReceiptMeansANormalStart) {
  auto r = start();
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.err.starts_with("Could not start Orvel Vesk Launcher: ")) << r.err;
  EXPECT_FALSE(fs::exists(launcher_folder())) << "start-up creates no folder";
}

TEST_F(WindowHandover, ANewerCommittedBuildIsStartedInsteadOfTheWindow) {
  fs::path folder = commit(settings::LAUNCHER_BUILD + 1);
  auto r = start();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(test::wait_for_file(folder / "started.txt"));
  EXPECT_EQ(test::read_text(folder / "started.txt"), folder.string() + "\n0\n")
      << "started in its own folder with no arguments";
}

TEST_F(WindowHandover, AnAlteredOrOlderBuildIsNeverStarted) {
  fs::path newer = commit(settings::LAUNCHER_BUILD + 1);
  std::string bytes = test::read_text(newer / test::EXE);
  bytes[bytes.size() - 2] ^= 0x01;
  test::write_text(newer / test::EXE, bytes);
  auto altered = start();
  EXPECT_EQ(altered.status, 101) << "verification fails silently and the window starts";
  EXPECT_FALSE(fs::exists(newer / "started.txt"));

  fs::remove_all(launcher_folder());
  fs::path same = commit(settings::LAUNCHER_BUILD);
  auto current = start();
  EXPECT_EQ(current.status, 101);
  EXPECT_FALSE(fs::exists(same / "started.txt"));
}

}  // namespace
}  // namespace vesk
