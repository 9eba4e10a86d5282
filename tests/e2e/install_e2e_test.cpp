// The launcher's command-line twin installing, updating, repairing, resuming and playing
// releases made by orvel-vesk-publish and served by a real nginx over HTTPS.

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "e2e/e2e_release.hpp"

namespace vesk::e2e {
namespace {

using test::read_text;
using test::write_text;

constexpr std::uint64_t MiB = 1'048'576;

// The files of a folder in archive order (sorted names) with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> files_in_order(const fs::path& dir) {
  // Names are kept relative to the folder and with forward slashes, so that the listings of two
  // different folders can be compared directly. Folders are left out, which means an extra empty
  // folder goes unnoticed here.
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out.push_back({e.path().lexically_relative(dir).generic_string(), e.file_size()});
  // Directory iteration has no defined order. The pairs sort by name first, and since a name
  // occurs once in a folder, the size never decides.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for the install tests: it makes a game folder to publish, and afterwards compares what
// the launcher left on disk with both the source folder and the published release.
class InstallTest : public ReleaseTest {
 protected:
  // A game of about 3.6 MiB in several files: four or more blocks of at most 1 MiB.
  fs::path game_v5() {
    fs::path dir = work / "v5";
    // The two pak files get different second arguments, so their bytes differ and no block of one
    // can stand in for a block of the other. Their sizes are just over whole MiB, which leaves a
    // short tail block after the full ones.
    make_game(dir, {{"Tessarine/Content/Paks/a.pak", test::test_bytes(2 * MiB + 1000, 1)},
                    {"Tessarine/Content/Paks/b.pak", test::test_bytes(MiB + 77, 2)},
                    {"Tessarine/Config/settings.ini", "[game]\nfov=90\n"}});
    return dir;
  }
  // Checks a finished install from the unpacked files down to the leftovers. The ASSERT ends only
  // this helper when it fails, so the calling test goes on with its next line.
  void expect_installed(const Release& r, const fs::path& source) {
    fs::path build = build_folder(r);
    ASSERT_TRUE(fs::is_directory(build / "game")) << folder_listing(game_folder());
    for (const auto& [name, size] : files_in_order(source)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read_text(build / "game" / name), read_text(source / name));
    }
    // The loop above visits the names of the source, so it cannot see a file that should not be
    // there. Comparing the whole listings catches extra files, such as one kept from an older
    // build.
    EXPECT_EQ(files_in_order(build / "game"), files_in_order(source));
    // The build keeps its archive byte for byte, because later updates and repairs copy unchanged
    // blocks out of it instead of fetching them.
    EXPECT_EQ(read_text(build / "cache.zip"), archive_bytes(r));
    const std::string& stored = manifests.at(r.hash);
    // Both manifest copies must equal the published text exactly, not just parse to the same
    // values, since the signature was made for that release.
    EXPECT_EQ(read_text(game_folder() / "current.json"), stored);
    EXPECT_EQ(read_text(build / "release.json"), stored);
    EXPECT_FALSE(fs::exists(game_folder() / "download.partial"));
    auto mode = fs::status(build / "game" / "OrvelVesk.exe").permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none) << "the game must be executable";
  }
  // Looks at the direct children of the game folder and returns the names of staging folders left
  // behind. The folder must exist, or the iterator throws.
  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(game_folder()))
      if (e.path().filename().string().starts_with("ov-stage-"))
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(InstallTest, FirstInstallReportsEveryBlockThenEveryFileInOrder) {
  fs::path game = game_v5();
  Release r = publish(game, 5);
  // With fewer blocks the per-block progress checked below would prove little, so the test stops
  // here if the game has become too small.
  ASSERT_GE(r.chunks.size(), 4u);

  CliRun run = cli({"synchronize", "--requested"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(run.kind, "ok") << run.out;
  EXPECT_EQ(run.answer["installed"], 5);
  EXPECT_EQ(run.answer["available"], 5);
  EXPECT_EQ(run.answer["size"], r.size);
  EXPECT_EQ(run.answer["unpacked"], r.unpacked);
  EXPECT_TRUE(run.answer["error"].is_null());

  // One "download" update per block, then "extract" at 0, then one per file: nothing else.
  std::vector<json> expected;
  // The offsets hold one more value than there are blocks, the last being the archive size.
  // Counting starts at 1 because an update reports the end of a finished block: for blocks of 100
  // and 50 bytes the updates say 100 and then 150. Nothing is reused on a first install, so
  // "downloaded" equals "done".
  auto offsets = block_offsets(r);
  for (std::size_t i = 1; i < offsets.size(); ++i)
    expected.push_back({{"phase", "download"}, {"done", offsets[i]}, {"total", r.size},
                        {"downloaded", offsets[i]}});
  // The second phase counts unpacked bytes against the unpacked total, and its "downloaded" stays
  // 0 however much the first phase fetched.
  expected.push_back({{"phase", "extract"}, {"done", 0}, {"total", r.unpacked}, {"downloaded", 0}});
  std::uint64_t done = 0;
  // The running sum follows the sorted names, so files of 10 and 20 bytes give 10 and then 30.
  // Folder entries in the archive bring no update of their own, as the exact comparison below
  // confirms.
  for (const auto& [name, size] : files_in_order(game)) {
    done += size;
    expected.push_back({{"phase", "extract"}, {"done", done}, {"total", r.unpacked},
                        {"downloaded", 0}});
  }
  EXPECT_EQ(done, r.unpacked) << "unpacked is the sum of the file sizes";
  // Comparing the two lists whole checks the number, order and content of the updates at once, so
  // an additional or repeated update fails too.
  EXPECT_EQ(json(run.progress), json(expected));
  // The comparison of parsed objects ignores the order of their keys, so the start of the raw
  // output is checked as text as well.
  EXPECT_TRUE(run.out.starts_with("progress {\"phase\":\"download\",\"done\":" +
                                  std::to_string(offsets[1]) + ",\"total\":"))
      << run.out;

  expect_installed(r, game);
  EXPECT_TRUE(staging_folders().empty());
  // A fresh install fetches the whole archive in one range request.
  EXPECT_EQ(ranges_of(r), std::vector<std::string>{range(0, r.size - 1)});

  // A plain check afterwards: up to date, nothing downloaded, nothing reported.
  server->clear_log();
  CliRun check = cli({"synchronize"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.progress.empty()) << check.out;
  EXPECT_EQ(check.answer["installed"], 5);
  EXPECT_EQ(check.answer["available"], 5);
  EXPECT_TRUE(check.answer["error"].is_null());
  // The manifests are all it asks for (the launcher's own one may be among them).
  int game_manifests = 0;
  for (const auto& e : server->access_log()) {
    EXPECT_TRUE(e.uri.ends_with(".json")) << e.uri;
    if (e.uri != "/windows-x64.json") continue;
    ++game_manifests;
    // This header makes a cache on the way ask the server again, so that an old stored manifest
    // cannot hide a new release.
    EXPECT_EQ(e.cache_control, "no-cache");
  }
  EXPECT_EQ(game_manifests, 1);
}

TEST_F(InstallTest, UpdateFetchesOnlyChangedBlocksAndRemovesTheOldBuild) {
  fs::path v5 = game_v5();
  Release r5 = publish(v5, 5);
  // The update needs an installed build 5, because its cache.zip is where the unchanged blocks
  // will come from.
  ASSERT_EQ(cli({"synchronize", "--requested"}).answer["installed"], 5);

  // Version 6 changes a small file that comes before the large ones (so every later entry
  // moves) and b.pak; a.pak keeps its bytes and, its blocks starting at its own header, its
  // blocks too.
  fs::path v6 = work / "v6";
  fs::copy(v5, v6, fs::copy_options::recursive);
  write_text(v6 / "Tessarine/Binaries/Win64/uebridge.exe", "bridge, longer in version 6");
  write_text(v6 / "Tessarine/Content/Paks/b.pak", test::test_bytes(MiB + 500, 3));
  Release r6 = publish(v6, 6);

  // A block is recognised by its hash and not by its position, so a block that has moved within
  // the archive still counts as already present.
  std::set<std::string> old_hashes;
  for (const Chunk& c : r5.chunks) old_hashes.insert(c.hash);
  auto offsets = block_offsets(r6);
  std::vector<std::string> expected_ranges;
  std::uint64_t reused = 0, fetched = 0;
  // Works out the requests the launcher should make: neighbouring missing blocks are joined into
  // one range. If blocks 1 to 3 of six are known, the result is one range for block 0 and one for
  // blocks 4 and 5.
  for (std::size_t i = 0; i < r6.chunks.size(); ++i) {
    if (old_hashes.contains(r6.chunks[i].hash)) {
      ++reused;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < r6.chunks.size() && !old_hashes.contains(r6.chunks[end + 1].hash)) ++end;
    // The last byte of an HTTP range is inclusive, hence the minus one: the range stops just
    // before the block that follows the run.
    expected_ranges.push_back(range(offsets[i], offsets[end + 1] - 1));
    fetched += offsets[end + 1] - offsets[i];
    // Moves to the last block of the run, so that the loop's own increment continues with the
    // block after it.
    i = end;
  }
  ASSERT_GE(reused, 3u) << "the two whole MiB of a.pak and its tail are unchanged blocks";
  ASSERT_FALSE(expected_ranges.empty());

  server->clear_log();
  CliRun run = cli({"synchronize"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answer["installed"], 6);
  EXPECT_TRUE(run.answer["error"].is_null()) << run.answer;
  EXPECT_EQ(ranges_of(r6), expected_ranges);
  auto downloads = run.phase("download");
  // Reused blocks are reported as well, so there is an update for each block of the archive.
  // "done" counts them all, while "downloaded" grows only with what came from the server.
  ASSERT_EQ(downloads.size(), r6.chunks.size());
  EXPECT_EQ(downloads.back()["done"], r6.size);
  EXPECT_EQ(downloads.back()["downloaded"], fetched);
  // If no block were reused the figures above could still agree with each other, so this makes
  // sure that something was saved.
  EXPECT_LT(fetched, r6.size);

  expect_installed(r6, v6);
  EXPECT_FALSE(fs::exists(build_folder(r5))) << folder_listing(game_folder());
  EXPECT_TRUE(staging_folders().empty());
}

TEST_F(InstallTest, ContentDefinedUpdateFetchesWhatThePreviewSaid) {
  const std::vector<std::string> cdc = {"--min-block", "65536", "--avg-block", "262144",
                                        "--max-block", "1048576"};
  std::string text;
  // The multiplier and the modulus have no common factor, so the number does not repeat within the
  // first 100003 lines: 0, 7919, 15838 and so on. Lines are about 30 bytes, which makes some
  // 105,000 of them, and the largest product, about 830 million, still fits an int.
  for (int i = 0; text.size() < 3 * MiB; ++i)
    text += "line " + std::to_string(i * 7919 % 100003) + " of the game's text\n";
  const std::string random = test::test_bytes(4 * MiB, 31);
  fs::path v5 = work / "v5";
  make_game(v5, {{"Tessarine/Content/Paks/a.pak", random},
                 {"Tessarine/Content/Paks/notes.txt", text}});
  Release r5 = publish(v5, 5, cdc);
  CliRun first = cli({"synchronize", "--requested"});
  ASSERT_EQ(first.answer["installed"], 5) << first.answer;
  expect_installed(r5, v5);

  // 100 KiB into the middle of each large file, one of them stored, one of them Deflate.
  fs::path v6 = work / "v6";
  fs::copy(v5, v6, fs::copy_options::recursive);
  // Both inserts leave the bytes on either side unchanged and shift everything behind them by
  // 102,400 bytes. Blocks cut at fixed distances would no longer line up there, while blocks cut
  // by content can find their old borders again.
  write_text(v6 / "Tessarine/Content/Paks/a.pak",
             random.substr(0, 2 * MiB) + test::test_bytes(100 * 1024, 32) + random.substr(2 * MiB));
  write_text(v6 / "Tessarine/Content/Paks/notes.txt",
             text.substr(0, MiB) + test::test_bytes(100 * 1024, 33) + text.substr(MiB));
  // Publishing version 6 replaces the served manifest, so the one of version 5 has to be copied
  // first for the preview to compare against.
  fs::copy_file(www / "windows-x64.json", work / "v5.json");
  // The preview writes to a folder of its own and leaves the served release alone. It needs the
  // same three block sizes as both releases, since other borders would give other hashes and so
  // another figure.
  auto preview = test::run_process(
      {test::bin("orvel-vesk-publish").string(), "game", "--secret",
       (test::pki() / "release.key").string(), "--version", "6", "--input", v6.string(),
       "--output", (work / "preview").string(), "--previous", (work / "v5.json").string(),
       "--min-block", "65536", "--avg-block", "262144", "--max-block", "1048576"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  Release r6 = publish(v6, 6, cdc);
  // Equal manifests show that the preview described the very release the launcher is about to
  // fetch, which is what makes the two byte counts comparable.
  ASSERT_EQ(read_text(work / "preview/windows-x64.json"), manifests.at(r6.hash));

  CliRun run = cli({"synchronize"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answer["installed"], 6) << run.answer;
  auto downloads = run.phase("download");
  ASSERT_EQ(downloads.size(), r6.chunks.size());
  const std::uint64_t fetched = downloads.back()["downloaded"];
  // The figure comes from the launcher's last progress update and is then looked for in the
  // publisher's text, so two independent calculations have to agree.
  std::string told = "fetch " + std::to_string(fetched) + " bytes";
  EXPECT_NE(preview.out.find("players of build 5 " + told), std::string::npos)
      << preview.out << "the launcher fetched " << fetched;
  EXPECT_LT(fetched, r6.size / 3) << "an insertion must not cost the rest of its file";
  expect_installed(r6, v6);
}

TEST_F(InstallTest, PlainCheckRepairsABuildWithADeletedFile) {
  fs::path game = game_v5();
  Release r = publish(game, 5);
  ASSERT_EQ(cli({"synchronize", "--requested"}).answer["installed"], 5);
  const fs::path bridge = build_folder(r) / "game/Tessarine/Binaries/Win64/uebridge.exe";

  // While the file is missing the build is not installed: play says which file, and a check
  // that cannot get the archive leaves it so.
  fs::remove(bridge);
  CliRun play = cli({"play"});
  EXPECT_EQ(play.status, 1);
  EXPECT_EQ(play.answer, json({{"en", "Missing Tessarine/Binaries/Win64/uebridge.exe"},
                               {"ru", "Отсутствует Tessarine/Binaries/Win64/uebridge.exe"}}));
  // The build's own archive would be enough for a repair, so it is removed too. With the served
  // archive moved away as well, there is no source of blocks left.
  fs::remove(build_folder(r) / "cache.zip");
  fs::rename(www / r.archive, work / r.archive);
  CliRun failed = cli({"synchronize"});
  EXPECT_TRUE(failed.answer["installed"].is_null()) << failed.answer;
  EXPECT_EQ(failed.answer["available"], 5);
  EXPECT_EQ(failed.answer["error"]["en"], "Could not download the game");

  // With the archive back the same check repairs the build.
  fs::rename(work / r.archive, www / r.archive);
  server->clear_log();
  CliRun repaired = cli({"synchronize"});
  EXPECT_EQ(repaired.answer["installed"], 5);
  EXPECT_TRUE(repaired.answer["error"].is_null()) << repaired.answer;
  // Without cache.zip nothing can be reused, so the repair requests the whole archive in one range
  // and also puts cache.zip back, which the next step relies on.
  EXPECT_EQ(ranges_of(r), std::vector<std::string>{range(0, r.size - 1)});
  expect_installed(r, game);

  // A repair with the build's cache.zip in place copies every block from it.
  fs::remove(bridge);
  server->clear_log();
  CliRun local = cli({"synchronize"});
  EXPECT_EQ(local.answer["installed"], 5);
  EXPECT_EQ(local.phase("download").size(), r.chunks.size());
  EXPECT_EQ(local.phase("download").back()["downloaded"], 0);
  EXPECT_TRUE(ranges_of(r).empty());
  expect_installed(r, game);
}

TEST_F(InstallTest, InterruptedDownloadResumesWithTheMissingRest) {
  fs::path game = game_v5();
  Release r = publish(game, 5);
  const std::string archive = archive_bytes(r);
  auto offsets = block_offsets(r);
  ASSERT_GE(r.chunks.size(), 4u);
  const std::uint64_t b2 = offsets[2], b1 = offsets[1];

  struct Case {
    const char* name;
    std::string partial;
    std::optional<std::uint64_t> resume_at;  // first byte requested; none: nothing fetched
  };
  std::string corrupt = archive;
  // The exclusive or with a nonzero value is certain to change the byte, whatever it was, so block
  // 1 no longer matches its hash.
  corrupt[b1 + 10] ^= 0x55;
  // A resume keeps the leading blocks that match their hashes and requests the rest from the first
  // one that does not. Half of block 2 is therefore thrown away, and damage in block 1 costs the
  // intact blocks behind it too. Bytes past the end of the archive do no harm.
  const Case cases[] = {
      {"cut in the middle of block 2", archive.substr(0, b2 + r.chunks[2].size / 2), b2},
      {"block 1 damaged", corrupt, b1},
      {"empty", "", 0},
      {"complete", archive, std::nullopt},
      {"longer than the archive", archive + "left over from a longer file", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to be a first install. A build left from the previous case would supply the
    // blocks from its cache.zip and hide what the partial file does.
    fs::remove_all(game_folder());
    write_text(game_folder() / "download.partial", c.partial);
    server->clear_log();

    // A plain check resumes an interrupted first download by itself.
    CliRun run = cli({"synchronize"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.answer["installed"], 5) << run.answer;
    // When nothing should be fetched, the archive size stands in as the start, so no block ends
    // beyond it and the expected "downloaded" is 0 throughout.
    const std::uint64_t from = c.resume_at.value_or(r.size);
    auto downloads = run.phase("download");
    ASSERT_EQ(downloads.size(), r.chunks.size());
    for (std::size_t i = 0; i < downloads.size(); ++i) {
      EXPECT_EQ(downloads[i]["done"], offsets[i + 1]);
      // The values are unsigned, so the comparison must come before the subtraction. With blocks
      // ending at 100, 200, 300 and 400 and a resume at 200, "downloaded" runs 0, 0, 100, 200.
      EXPECT_EQ(downloads[i]["downloaded"], offsets[i + 1] > from ? offsets[i + 1] - from : 0);
    }
    if (c.resume_at) {
      EXPECT_EQ(ranges_of(r), std::vector<std::string>{range(*c.resume_at, r.size - 1)});
    } else {
      EXPECT_TRUE(ranges_of(r).empty());
    }
    expect_installed(r, game);
  }
}

TEST_F(InstallTest, OlderOrConflictingReleasesAreRefusedWithoutDownloading) {
  fs::path game = game_v5();
  Release r5 = publish(game, 5);
  ASSERT_EQ(cli({"synchronize", "--requested"}).answer["installed"], 5);

  fs::path other = work / "other";
  fs::copy(game, other, fs::copy_options::recursive);
  // The changed setting gives this game another archive hash. Offering it as build 5 is therefore
  // a conflict with the installed build and not simply the same release again.
  write_text(other / "Tessarine/Config/settings.ini", "[game]\nfov=100\n");
  struct Case {
    std::uint64_t version;
    json error;
  };
  const Case cases[] = {
      {4, {{"en", "The server is offering an older version"},
           {"ru", "Сервер предлагает более старую версию"}}},
      {5, {{"en", "This build number is already in use"}, {"ru", "Номер сборки уже использован"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Release offered = publish(other, c.version);
    server->clear_log();
    // An explicit request must not get round the refusal, so both forms are tried. The command
    // itself still exits with 0, and the reason is in the answer's error field.
    for (auto args : {std::vector<std::string>{"synchronize"},
                      std::vector<std::string>{"synchronize", "--requested"}}) {
      CliRun run = cli(args);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.answer["installed"], 5);
      EXPECT_EQ(run.answer["available"], c.version);
      EXPECT_EQ(run.answer["error"], c.error);
      EXPECT_TRUE(run.progress.empty()) << run.out;
    }
    EXPECT_TRUE(ranges_of(offered).empty());
    // current.json decides which build is the installed one, so it must still hold the manifest of
    // the first release after a refusal.
    EXPECT_EQ(read_text(game_folder() / "current.json"), read_text(build_folder(r5) / "release.json"));
    expect_installed(r5, game);
    fs::remove(www / offered.archive);
  }
}

#ifndef _WIN32
// The gate that starts them together is POSIX (tests/support/process.cpp).
// Launchers started at one instant against one data folder: the lock lets exactly one through,
// every other is refused before it does anything, and the one build is whole.
TEST_F(InstallTest, LaunchersStartedTogetherLetExactlyOneThrough) {
  // The one that proceeds holds the lock for a second or more, so that a launcher the machine
  // starts late still meets it.
  server.reset();
  server = std::make_unique<test::Nginx>(www.path(), test::port_of(settings::DOWNLOAD_URL), "3m");
  fs::path v5 = game_v5();
  fs::path v6 = work / "v6";
  make_game(v6, {{"Tessarine/Content/Paks/a.pak", test::test_bytes(3 * MiB, 9)},
                 {"Tessarine/Config/settings.ini", "[game]\nfov=100\n"}});
  struct Round {
    int launchers;
    const fs::path* source;
    std::uint64_t version;
  };
  // The first round starts from an empty game folder with two launchers, the second updates an
  // existing build with ten. The pointers refer to the two paths above, which outlive the loop.
  for (const Round& round : {Round{2, &v5, 5}, Round{10, &v6, 6}}) {
    SCOPED_TRACE(round.launchers);
    Release r = publish(*round.source, round.version);
    std::vector<std::vector<std::string>> commands(
        round.launchers, {test::bin("orvel-vesk-cli").string(), "synchronize", "--requested"});
    int proceeded = 0;
    for (const test::ProcessResult& raw : test::run_together(commands, env())) {
      CliRun run = parse_run(raw);
      if (run.kind == "ok") {
        ++proceeded;
        EXPECT_EQ(run.answer["installed"], round.version);
        EXPECT_FALSE(run.progress.empty()) << "the one that proceeds installs";
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.answer, lock_message) << raw.out << raw.err;
        EXPECT_TRUE(run.progress.empty());
      }
    }
    // Zero would mean that the launchers shut each other out, and two or more that the lock let
    // several in.
    EXPECT_EQ(proceeded, 1);
    expect_installed(r, *round.source);
    EXPECT_TRUE(staging_folders().empty());
  }
  // A single command afterwards must get through, which shows that the lock was released by the
  // winner and by the refused ones.
  CliRun after = cli({"synchronize"});
  EXPECT_EQ(after.kind, "ok");
  EXPECT_EQ(after.answer["installed"], 6);
}

#endif  // _WIN32


TEST_F(InstallTest, AGameFolderWithCyrillicLettersInstallsAndPlays) {
  fs::path chosen = work.path() / fs::path(u8"Игры Орвел");
  // The command reads the chosen path from its standard input as one line of UTF-8, and the folder
  // is made beforehand.
  fs::create_directories(chosen);
  auto picked = test::run_process({test::bin("orvel-vesk-cli").string(), "choose_folder"}, env(),
                                  test::utf8_path(chosen) + "\n");
  ASSERT_EQ(picked.status, 0) << picked.out << picked.err;
  // The launcher makes its own subfolder inside the chosen one. The variable hides the fixture's
  // function of the same name, whose helpers look in the default place, so the checks below are
  // written out for this folder.
  fs::path game_folder = chosen / "Orvel Vesk";

  Release release = publish(game_v5(), 5);
  CliRun installed = cli({"synchronize", "--requested"});
  ASSERT_EQ(installed.kind, "ok") << installed.out << installed.err;
  EXPECT_EQ(installed.answer["installed"], 5);
  EXPECT_EQ(installed.answer["path"], test::utf8_path(game_folder));
  fs::path build = build_folder_of(game_folder, release);
  EXPECT_EQ(read_text(build / "cache.zip"), archive_bytes(release));
  EXPECT_EQ(read_text(game_folder / "current.json"), manifests.at(release.hash));

  fs::path trace = work / "trace";
  CliRun played = cli({"play"}, {{"VESK_GAME_TRACE", test::utf8_path(trace)}});
  EXPECT_EQ(played.kind, "ok") << played.out << played.err;
  // The game writes its working folder to the trace file, so this also proves that the Cyrillic
  // path reached the new process undamaged.
  EXPECT_EQ(read_text(trace), test::utf8_path(build / "game") + "\n");
}

// Lets a game that waits for its go file end, whatever happened to the test.
struct GameRelease {
  fs::path go;
  // Writes the go file only if the test has not done so already, so a test that stopped early does
  // not leave a game waiting.
  ~GameRelease() {
    if (!fs::exists(go)) test::write_text(go, "go\n");
  }
};

class PlayTest : public InstallTest {
 protected:
  // Installs build 5 before each play test. A skip in the base SetUp returns only from that
  // function, so it has to be checked here before going on.
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    game = game_v5();
    release = publish(game, 5);
    ASSERT_EQ(cli({"synchronize", "--requested"}).answer["installed"], 5);
  }
  // `play` of a game that announces itself by its trace file, then waits for the go file.
  std::unique_ptr<test::Child> start_waiting_game() {
    auto run = std::make_unique<test::Child>(
        std::vector<std::string>{test::bin("orvel-vesk-cli").string(), "play"},
        env({{"VESK_GAME_TRACE", trace.string()}, {"VESK_GAME_WAIT", go.string()}}));
    // Waits at most 3000 times 10 ms, about 30 seconds, and then returns the process even if no
    // trace appeared. Callers therefore have to check that the trace file exists.
    for (int i = 0; i < 3000 && !fs::exists(trace); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run;
  }
  fs::path game;
  Release release;
  fs::path go = work / "go";
  fs::path trace = work / "trace";
  // Declared last, so it is built after the path it copies and destroyed first, while the work
  // folder still exists to take the go file.
  GameRelease release_game{go};
};

TEST_F(PlayTest, ExitCodeAndWorkingFolder) {
  struct Case {
    const char* exit;
    int status;
    json answer;
  };
#ifdef _WIN32
  const std::string crash = "0xc0000005";  // an access violation
#else
  const std::string crash = "139";  // 128 + SIGSEGV
#endif
  const Case cases[] = {
      {"0", 0, nullptr},
      {"3", 1, {{"en", "The game exited with an error: exit code: 3"},
                {"ru", "Игра завершилась с ошибкой: exit code: 3"}}},
      {"crash", 1, {{"en", "The game exited with an error: exit code: " + crash},
                    {"ru", "Игра завершилась с ошибкой: exit code: " + crash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    // A trace file for each case keeps the output of an earlier one from satisfying the check.
    // This variable hides the fixture's trace.
    fs::path trace = work / ("trace-" + std::string(c.exit));
    test::Environment game_env = {{"VESK_GAME_TRACE", trace.string()}};
    if (std::string_view(c.exit) == "crash") game_env["VESK_GAME_CRASH"] = "1";
    else game_env["VESK_GAME_EXIT"] = c.exit;
    CliRun run = cli({"play"}, game_env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.kind, c.status == 0 ? "ok" : "error");
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(read_text(trace), (build_folder(release) / "game").string() + "\n");
  }
}

TEST_F(PlayTest, CommandsAreRefusedWhileTheGameRuns) {
  auto started = start_waiting_game();
  test::Child& game_run = *started;
  ASSERT_TRUE(fs::exists(trace)) << "the game did not start";

  for (auto args : {std::vector<std::string>{"synchronize"},
                    std::vector<std::string>{"synchronize", "--requested"},
                    std::vector<std::string>{"play"}}) {
    CliRun refused = cli(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.kind, "error");
    EXPECT_EQ(refused.answer, lock_message);
    EXPECT_TRUE(refused.progress.empty());
  }

  // The game ends once this file appears, and the launcher then reports the result of play.
  // Reading its line before waiting for the exit checks both the answer and the status.
  test::write_text(go, "go\n");
  EXPECT_EQ(game_run.read_line(), "ok null");
  EXPECT_EQ(game_run.wait(), 0);

  // The lock went with the game.
  CliRun after = cli({"synchronize"});
  EXPECT_EQ(after.answer["installed"], 5);
}

#ifndef _WIN32
// The lock belongs to the launcher: a game left running by a launcher that was killed holds
// no handle on it, so the next command goes through.
// (Reads the game's handles from /proc.)
TEST_F(PlayTest, TheGameNeverInheritsTheLock) {
  auto started = start_waiting_game();
  test::Child& game_run = *started;
  ASSERT_TRUE(fs::exists(trace)) << "the game did not start";

  // The game's processes are those working in the build's game folder.
  const fs::path game_dir = fs::canonical(build_folder(release) / "game");
  const fs::path lock = fs::canonical(channel() / "lock");
  int game_processes = 0;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Processes of other users, or ones that have just ended, cannot be read. They give an error
    // and an empty path, and are passed over.
    if (fs::read_symlink(proc.path() / "cwd", ec) != game_dir || ec) continue;
    ++game_processes;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      auto target = fs::read_symlink(fd.path(), ec);
      EXPECT_NE(target, lock) << proc.path() << " holds the lock file as " << fd.path();
    }
  }
  // If no process had matched, the loop would have checked nothing and the test would pass without
  // meaning.
  EXPECT_GE(game_processes, 1);

  // Reaped, not drained: the game still holds the launcher's output pipe.
  kill(game_run.pid(), SIGKILL);
  ASSERT_EQ(waitpid(game_run.pid(), nullptr, 0), game_run.pid());
  CliRun after = cli({"synchronize"});
  EXPECT_EQ(after.kind, "ok") << after.out;
  EXPECT_EQ(after.answer["installed"], 5);
}

#endif  // _WIN32

}  // namespace
}  // namespace vesk::e2e
