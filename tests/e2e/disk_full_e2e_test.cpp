// A game folder on a small tmpfs that fills up while an update downloads or unpacks: the run
// ends with a clear error, the installed build and its record stay as they were, verified
// blocks stay, and a later run with space finishes the update. Needs the right to mount (root).

#include <chrono>
#include <thread>

#include "e2e/e2e_release.hpp"
#include "support/host.hpp"

namespace vesk::e2e {
namespace {

using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1'048'576;
// The system's own words for a full disk differ per host (and Wine has its own): the code not.
#ifdef _WIN32
constexpr std::string_view DISK_FULL = " (os error 112)";  // ERROR_DISK_FULL
#else
constexpr std::string_view DISK_FULL = "No space left on device";
#endif

// Asked of the host itself: under Wine, the C runtime's answer is not the tmpfs's.
std::uint64_t free_bytes(const fs::path& path) {
  auto df = test::run_host_tool({"/bin/df", "--output=avail", "-B1", test::host_path(path)});
  auto lines = df.lines();
  return df.status == 0 && lines.size() == 2 ? std::stoull(lines[1]) : 0;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class DiskFullTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (IsSkipped()) return;
    disk = work / "disk";
    fs::create_directories(disk);
    // The host mounts it, under Wine too.
    auto mounted_now = test::run_host_tool({"/bin/mount", "-t", "tmpfs", "-o", "size=64m",
                                            "vesk-test", test::host_path(disk)});
    if (mounted_now.status != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << mounted_now.err;
    mounted = true;
    game = disk / "Orvel Vesk";
    fs::create_directories(channel());
    write_text(channel() / "folder.json", json(test::utf8_path(game)).dump());
    // Slow enough that the disk can be filled while the archive arrives.
    server.reset();
    server = std::make_unique<test::Nginx>(www.path(), test::port_of(settings::DOWNLOAD_URL), "1m");

    v5 = work / "v5";
    make_game(v5, {{"Tessarine/Content/Paks/a.pak", test::test_bytes(2 * MiB, 1)},
                   {"Tessarine/Config/settings.ini", "[game]\nfov=90\n"}});
    v6 = work / "v6";
    make_game(v6, {{"Tessarine/Content/Paks/a.pak", test::test_bytes(3 * MiB, 2)},
                   {"Tessarine/Config/settings.ini", "[game]\nfov=100\n"}});
    r5 = publish(v5, 5);
    CliRun first = cli({"synchronize", "--requested"});
    ASSERT_EQ(first.answer["installed"], 5) << first.out << first.err;
    r6 = publish(v6, 6);
  }
  void TearDown() override {
    if (!mounted) return;
    if (test::run_host_tool({"/bin/umount", test::host_path(disk)}).status != 0)
      test::run_host_tool({"/bin/umount", "-l", test::host_path(disk)});
  }

  // Takes all but `leave` bytes of the disk.
  void fill_leaving(std::uint64_t leave) {
    std::uint64_t free = free_bytes(disk);
    ASSERT_GT(free, leave);
    auto filled = test::run_host_tool({"/usr/bin/fallocate", "-l", std::to_string(free - leave),
                                       test::host_path(disk / "filler")});
    EXPECT_EQ(filled.status, 0) << filled.err;
  }

  // Starts an update, waits until download.partial holds at least `at` bytes, then fills.
  CliRun update_filling_when(std::uint64_t at, std::uint64_t leave_after) {
    test::Child run({test::bin("orvel-vesk-cli").string(), "synchronize", "--requested"}, env());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (size_or_zero(game / "download.partial") < at && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    fill_leaving(leave_after);
    run.wait();
    test::ProcessResult result;
    result.out = run.rest_of_output;
    return parse_run(result);
  }

  void expect_previous_build_untouched() {
    EXPECT_EQ(read_text(game / "current.json"), manifests.at(r5.hash));
    fs::path build = build_folder_of(game, r5);
    EXPECT_EQ(read_text(build / "cache.zip"), archive_bytes(r5));
    for (const auto& entry : fs::recursive_directory_iterator(v5)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_text(build / "game" / entry.path().lexically_relative(v5)),
                read_text(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(game))
      EXPECT_FALSE(entry.path().filename().string().starts_with("ov-stage-"))
          << "a staging folder was left: " << entry.path();
  }

  void expect_no_space_error(const CliRun& run) {
    ASSERT_EQ(run.kind, "ok") << run.out;
    ASSERT_TRUE(run.answer["error"].is_object()) << run.out;
    std::string en = run.answer["error"]["en"];
    EXPECT_NE(en.find(DISK_FULL), std::string::npos) << en;
    EXPECT_EQ(run.answer["installed"], 5);
  }

  fs::path disk, game, v5, v6;
  Release r5, r6;
  bool mounted = false;
};

TEST_F(DiskFullTest, FullDuringTheDownloadKeepsTheVerifiedBlocksAndTheInstalledBuild) {
  server->clear_log();
  CliRun failed = update_filling_when(MiB + 1, 64 * 1024);
  expect_no_space_error(failed);
  expect_previous_build_untouched();
  std::string kept = read_text(game / "download.partial");
  ASSERT_GE(kept.size(), MiB);
  EXPECT_EQ(kept, archive_bytes(r6).substr(0, kept.size())) << "only verified bytes stay";

  fs::remove(disk / "filler");
  server->clear_log();
  CliRun again = cli({"synchronize", "--requested"});
  ASSERT_EQ(again.kind, "ok") << again.out;
  EXPECT_EQ(again.answer["installed"], 6);
  EXPECT_TRUE(again.answer["error"].is_null());
  // Whole blocks that were kept are not fetched again.
  auto ranges = ranges_of(r6);
  ASSERT_EQ(ranges.size(), 1u);
  std::uint64_t resumed = 0;
  for (std::uint64_t offset : block_offsets(r6))
    if (offset <= kept.size()) resumed = offset;
  EXPECT_GT(resumed, 0u);
  EXPECT_EQ(ranges[0], range(resumed, r6.size - 1));
  EXPECT_EQ(read_text(game / "current.json"), manifests.at(r6.hash));
}

TEST_F(DiskFullTest, FullDuringTheUnpackingKeepsTheArchiveAndTheInstalledBuild) {
  // Room for the rest of the archive, not for what it unpacks to.
  CliRun failed = update_filling_when(1, r6.size + 256 * 1024);
  expect_no_space_error(failed);
  expect_previous_build_untouched();
  EXPECT_EQ(read_text(game / "download.partial"), archive_bytes(r6));

  fs::remove(disk / "filler");
  server->clear_log();
  CliRun again = cli({"synchronize", "--requested"});
  ASSERT_EQ(again.kind, "ok") << again.out;
  EXPECT_EQ(again.answer["installed"], 6);
  EXPECT_TRUE(ranges_of(r6).empty()) << "the kept archive is not fetched again";
  fs::path build = build_folder_of(game, r6);
  for (const auto& entry : fs::recursive_directory_iterator(v6)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_text(build / "game" / entry.path().lexically_relative(v6)),
              read_text(entry.path()));
  }
}

}  // namespace
}  // namespace vesk::e2e
