// The launcher executable itself, with this build's settings, under a private X server.

#include "window_fixture.hpp"

namespace vesk::test {
namespace {

TEST_F(WindowTest, LauncherOpensCentredWithTitleSizeLimitsAndIconAndClosesWithZero) {
  if (touches_network()) GTEST_SKIP() << "this build's page would contact its server";
  auto launcher = start({VESK_LAUNCHER_EXE});
  XClient x(x_server->display());
  unsigned long window = x.wait_for_window(launcher->pid(), std::string(TITLE));
  // Fatal, because the checks below would otherwise query window 0.
  ASSERT_NE(window, 0u) << "no window titled " << TITLE;

  Geometry geometry = x.geometry(window);
  auto [screen_width, screen_height] = x.screen_size();
  EXPECT_EQ(geometry.width, 1000);
  EXPECT_EQ(geometry.height, 640);
  // The halves are integer divisions: a 1280 by 1024 screen expects the corner at (140, 192).
  EXPECT_EQ(geometry.x, (screen_width - 1000) / 2);
  EXPECT_EQ(geometry.y, (screen_height - 640) / 2);

  // What a window manager enforces: a minimum, and no maximum, so it can be maximized.
  SizeHints hints = x.size_hints(window);
  ASSERT_TRUE(hints.min.has_value());
  EXPECT_EQ(*hints.min, std::pair(740, 490));
  EXPECT_FALSE(hints.max.has_value());

  std::vector<int> icons = x.icon_sizes(window);
  std::sort(icons.begin(), icons.end());
  // Sorted above because the order of the images does not matter; an image that is not square is
  // reported as -1 and would fail this comparison.
  EXPECT_EQ(icons, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  x.request_close(window);
  EXPECT_EQ(finish(*launcher), 0);
  EXPECT_EQ(launcher->rest_of_output, "") << "the launcher writes nothing in normal work";
}

TEST_F(WindowTest, LauncherWithoutDisplayEndsWith101) {
  // env removes both variables whatever the test's own environment holds, so the launcher finds no
  // display even when the tests run on a desktop.
  auto result = run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                             VESK_LAUNCHER_EXE},
                            {{"HOME", home_.path().string()},
                             {"XDG_DATA_HOME", (home_ / "data").string()},
                             {"XDG_RUNTIME_DIR", (home_ / "run").string()}});
  EXPECT_EQ(result.status, 101);
  EXPECT_TRUE(result.err.starts_with("Could not start Orvel Vesk Launcher: ")) << result.err;
  // The first line feed must be the last byte: in a message of 40 bytes find returns 39. Text
  // without a line feed gives npos, which equals size() - 1 only for empty text, and the check
  // above fails on that.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace vesk::test
