// The block-verified download against a real TLS server on 127.0.0.1 and real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "download/download.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

using test::RecordingChannel;

namespace fs = std::filesystem;

// Small, even blocks keep the arithmetic readable: block i covers bytes i * 1000 to i * 1000 +
// 999, and the whole archive is 10,000 bytes. A damaged offset such as 2017 can be placed in block
// 2 at a glance.
constexpr std::uint64_t BLOCK = 1000;
constexpr std::size_t BLOCKS = 10;

// Takes a half-open run of blocks, while an HTTP range names its last byte inclusively, hence the
// minus one. For example range(2, 5) covers blocks 2, 3 and 4 and gives "bytes=2000-4999".
std::string range(std::uint64_t first_block, std::uint64_t end_block) {
  return "bytes=" + std::to_string(first_block * BLOCK) + "-" +
         std::to_string(end_block * BLOCK - 1);
}

class Download : public ::testing::Test {
 protected:
  Download()
      : archive(test_bytes(BLOCK * BLOCKS, 11)),
        release(release_of(archive, 7, 1, BLOCK)),
        target(dir / "download.partial"),
        source(source_for(server)) {
    server.serve("/" + release.archive, archive);
  }

  std::string block(std::size_t i) const { return archive.substr(i * BLOCK, BLOCK); }

  // Each call gets a new DownloadProgress, but they all write to the fixture's one channel. A test
  // that calls this twice has to clear the channel in between if it wants to compare the second
  // call's updates alone.
  Status run(std::optional<PreviousArchive> previous = std::nullopt,
             bool launcher = false) {
    DownloadProgress progress{&channel, launcher ? "launcher" : "download", release.size,
                              launcher};
    return download_archive(source, release, target, std::move(previous), progress);
  }

  // The previous build's archive file with the given bytes, and its release.
  PreviousArchive previous_of(const std::string& bytes, std::optional<Release> described = {}) {
    // The name is fixed, so a second call in the same test would write to the same file again.
    fs::path path = dir / "cache.zip";
    write_text(path, bytes);
    auto file = platform::open_file(path, platform::OpenMode::read);
    // Throws because the ASSERT macros of GoogleTest only work in functions returning void. The
    // framework reports the exception as a failure of the running test.
    if (!file) throw std::runtime_error(file.error().message());
    // Without a description the release is computed from the very bytes written, so the two agree.
    // Passing one lets a test describe the file as it was before it was damaged.
    Release r = described ? *described : release_of(bytes, 6, 1, BLOCK);
    return PreviousArchive{std::move(r), std::move(*file)};
  }

  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    // A request without a Range header is listed as "(none)" instead of being left out, so it
    // makes the comparison fail rather than go unnoticed.
    for (const auto& r : server.requests_for("/" + release.archive))
      out.push_back(r.range().value_or("(none)"));
    return out;
  }

  // The updates expected for blocks of the given origin: 'f' fetched, anything else not.
  std::vector<std::string> expected_progress(std::string_view origins,
                                             std::string_view phase = "download") const {
    std::vector<std::string> out;
    // Runs up only over fetched blocks, while the done count rises with every block. For "ccf" the
    // pairs of done and downloaded are 1000 and 0, 2000 and 0, 3000 and 1000. The tests write 'p'
    // for a block kept from the partial file and 'c' for one copied from the previous archive.
    std::uint64_t downloaded = 0;
    for (std::size_t i = 0; i < origins.size(); ++i) {
      std::uint64_t done = (i + 1) * BLOCK;
      if (origins[i] == 'f') downloaded += BLOCK;
      // The launcher phase carries the done count in the downloaded field as well, whatever the
      // origin of the block.
      out.push_back(to_json(ProgressUpdate{std::string(phase), done, release.size,
                                           phase == "launcher" ? done : downloaded}));
    }
    return out;
  }

  // The order of these members matters, since they are constructed in the order of declaration:
  // the release is computed from the archive, the target path needs the directory, and the source
  // needs the running server. Destruction goes the other way, so the source is gone before its
  // server, and the directory goes last.
  TempDir dir;
  TlsServer server;
  std::string archive;
  Release release;
  fs::path target;
  ReleaseSource source;
  RecordingChannel channel;
};

TEST_F(Download, FreshDownloadIsOneRequestForTheWholeArchive) {
  ASSERT_TRUE(run()) << "download failed";
  EXPECT_EQ(read_text(target), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{range(0, BLOCKS)});
  // One request still gives ten updates, because progress is counted by block and not by request.
  EXPECT_EQ(channel.messages(), expected_progress("ffffffffff"));
  EXPECT_EQ(channel.messages().back(),
            to_json(ProgressUpdate{"download", release.size, release.size, release.size}));
}

TEST_F(Download, AServerIgnoringTheRangeIsFineForTheWholeFile) {
  Reply whole = Reply::ok(archive);
  // The client asks for bytes 0 to 9999, which is the entire file, so an answer that ignores the
  // range carries exactly the bytes that were wanted.
  whole.honour_range = false;
  server.reply("/" + release.archive, whole);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{range(0, BLOCKS)});
}

TEST_F(Download, ResumesAfterThreeAndAHalfBlocks) {
  // Leaves 3500 bytes. Blocks 0 to 2 are complete and can be checked against their hashes; the 500
  // bytes of block 3 cannot, so that block is fetched again from its start at byte 3000.
  write_text(target, archive.substr(0, 3 * BLOCK + BLOCK / 2));
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{range(3, BLOCKS)});
  EXPECT_EQ(channel.messages(), expected_progress("pppfffffff"));
}

TEST_F(Download, ACorruptBlockCutsTheFileThere) {
  std::string damaged = archive;
  // Flips a single bit at byte 2017, inside block 2. The length of the file stays right, so only
  // the hash of the block can reveal the damage.
  damaged[2 * BLOCK + 17] ^= 0x01;
  write_text(target, damaged);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target), archive);
  // Blocks 3 to 9 were intact on disk and are fetched all the same.
  EXPECT_EQ(ranges(), std::vector<std::string>{range(2, BLOCKS)});
  EXPECT_EQ(channel.messages(), expected_progress("ppffffffff"));
}

TEST_F(Download, CopiesBlocksOfThePreviousArchive) {
  // The previous build holds new blocks 0, 1 and 5, among blocks of its own.
  std::string old = block(0) + test_bytes(BLOCK, 90) + block(1) + block(5) + test_bytes(BLOCK, 91);
  // In the old file block 1 lies at byte 2000 and block 5 at byte 3000, neither at its new place.
  // They can only be found by hash, not by position.
  ASSERT_TRUE(run(previous_of(old)));
  EXPECT_EQ(read_text(target), archive);
  // The copied block 5 splits the missing blocks into two runs, so there are two requests: bytes
  // 2000 to 4999 and bytes 6000 to 9999.
  EXPECT_EQ(ranges(), (std::vector<std::string>{range(2, 5), range(6, BLOCKS)}));
  EXPECT_EQ(channel.messages(), expected_progress("ccfffcffff"));
}

TEST_F(Download, AnIndexedBlockThatDoesNotMatchIsFetched) {
  std::string old = block(0) + block(1) + block(5);
  // Must be computed before the next line damages the bytes, otherwise the release would describe
  // the damaged block and never offer it as block 5.
  Release described = release_of(old, 6, 1, BLOCK);
  old[2 * BLOCK + 3] ^= 0x40;  // the file no longer holds what its release says
  ASSERT_TRUE(run(previous_of(old, described)));
  EXPECT_EQ(read_text(target), archive);
  // The split at block 5 shows that the copy was planned: the first request stops short of it.
  // Once the copied bytes fail their hash, one request covers block 5 and all that follows, where
  // a plan without the copy would have asked for blocks 2 to 9 at once.
  EXPECT_EQ(ranges(), (std::vector<std::string>{range(2, 5), range(5, BLOCKS)}));
  EXPECT_EQ(channel.messages(), expected_progress("ccffffffff"));
}

TEST_F(Download, ARepeatedHashUsesItsLaterOffset) {
  // The release lists block 4 twice; only the later copy in the file is intact.
  std::string old = block(4) + block(4);
  // Taken from the intact bytes, so both entries carry the hash of block 4. The damage that
  // follows at byte 10 hits only the first copy, leaving the one at byte 1000 good.
  Release described = release_of(old, 6, 1, BLOCK);
  old[10] ^= 0x01;
  // With blocks 0 to 3 already on disk, block 4 is the first one needed, and the outcome turns on
  // that copy alone.
  write_text(target, archive.substr(0, 4 * BLOCK));
  ASSERT_TRUE(run(previous_of(old, described)));
  EXPECT_EQ(read_text(target), archive);
  // Had the earlier offset been used, the copy would have failed its hash and the request would
  // have started at block 4.
  EXPECT_EQ(ranges(), (std::vector<std::string>{range(5, BLOCKS)}));
  EXPECT_EQ(channel.messages(), expected_progress("ppppcfffff"));
}

TEST_F(Download, ALongerFileThatVerifiesIsOnlyCut) {
  write_text(target, archive + "left over from a longer archive");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target), archive);
  // All ten blocks verify from disk, so the server is not contacted at all, yet each kept block is
  // still reported with a downloaded count of 0.
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(channel.messages(), expected_progress("pppppppppp"));
}

TEST_F(Download, AShortBodyInterruptsAndTheNextCallResumes) {
  Reply cut = Reply::ok(archive);
  // The body ends after 4250 bytes: four whole blocks, and 250 bytes of the fifth that cannot be
  // verified and so must not reach the file.
  cut.cut_after = 4 * BLOCK + 250;
  server.reply("/" + release.archive, cut);
  auto first = run();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), LauncherError::Kind::explained);
  EXPECT_EQ(first.error().text(), download_text::interrupted);
  EXPECT_EQ(read_text(target), archive.substr(0, 4 * BLOCK));
  EXPECT_EQ(channel.messages(), expected_progress("ffff"));

  server.serve("/" + release.archive, archive);
  // Both records are emptied so that the checks below see only the second call, which has to pick
  // up at byte 4000.
  server.clear_requests();
  channel.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(read_text(target), archive);
  EXPECT_EQ(ranges(), std::vector<std::string>{range(4, BLOCKS)});
  EXPECT_EQ(channel.messages(), expected_progress("ppppffffff"));
}

TEST_F(Download, AWrongBlockIsNotWritten) {
  Reply wrong = Reply::ok(archive);
  // Byte 3500 lies in block 3. Blocks 0 to 2 arrive intact before it and stay in the file, so they
  // need not be fetched again.
  wrong.flip = {3 * BLOCK + 500};
  server.reply("/" + release.archive, wrong);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), download_text::block_mismatch);
  EXPECT_EQ(read_text(target), archive.substr(0, 3 * BLOCK));
  // One update for each block that was written; the rejected block is not reported.
  EXPECT_EQ(channel.messages().size(), 3u);
}

TEST_F(Download, UpperCaseHashesNeverMatch) {
  // Hashes are compared as text. Upper-case digits stand for the same value but still count as a
  // mismatch, both for the whole file and for a single block.
  Release upper_file = release;
  std::transform(upper_file.hash.begin(), upper_file.hash.end(), upper_file.hash.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  Release upper_block = release;
  std::transform(upper_block.chunks[6].hash.begin(), upper_block.chunks[6].hash.end(),
                 upper_block.chunks[6].hash.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  // A hash made up only of decimal digits would not change in upper case, and the block case below
  // would then test nothing.
  ASSERT_NE(upper_block.chunks[6].hash, release.chunks[6].hash);

  DownloadProgress progress{&channel, "download", release.size, false};
  auto whole = download_archive(source, upper_file, target, std::nullopt, progress);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), download_text::checksum_mismatch);
  // Every block passes and is reported before the hash of the whole file is judged, so full
  // progress does not yet mean success.
  EXPECT_EQ(channel.messages(), expected_progress("ffffffffff"));

  // Uses a path of its own, so whatever the first call left at the target has no influence on this
  // one.
  auto one = download_archive(source, upper_block, dir / "other.partial", std::nullopt, progress);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), download_text::block_mismatch);
}

TEST_F(Download, ALinkedTargetIsRefusedUntouched) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::path elsewhere = dir / "elsewhere.bin";
  write_text(elsewhere, "precious");
  fs::create_symlink(elsewhere, target);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), download_text::invalid_cache_path);
  EXPECT_EQ(read_text(elsewhere), "precious");

  fs::path dangling = dir / "dangling.partial";
  // Here the link leads to a file that does not exist. An open that followed it would create
  // nowhere.bin, which the check below would catch.
  fs::create_symlink(dir / "nowhere.bin", dangling);
  auto again = download_archive(source, release, dangling, std::nullopt,
                                DownloadProgress{&channel, "download", release.size, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), download_text::invalid_cache_path);
  EXPECT_FALSE(fs::exists(dir / "nowhere.bin"));
  // The refusal comes before any request or progress update, for both links.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(channel.messages().empty());
}

// The link check and the open are two steps; the open itself refuses a link put in place
// between them, so the check is not what keeps the download out of another file.
TEST(OpenWithoutFollowingLinks, RefusesALinkAtTheLastComponentOnly) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  fs::path precious = dir / "precious.bin";
  write_text(precious, "precious");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(precious, dir / "file.link");
  fs::create_symlink(dir / "nowhere.bin", dir / "dangling.link");

  // Covers a link to a file, a link to nothing and a link to a directory: what counts is that the
  // last component is a link, not what it leads to.
  for (const char* link : {"file.link", "dangling.link", "linked"}) {
    SCOPED_TRACE(link);
    auto opened = platform::open_file(dir / link, platform::OpenMode::read_write_no_link);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(platform::is_link_refused(opened.error())) << ::testing::PrintToString(opened.error());
  }
  EXPECT_EQ(read_text(precious), "precious");
  EXPECT_FALSE(fs::exists(dir / "nowhere.bin"));

  // A link among the folders above is followed; the file is created, or kept untruncated.
  auto created = platform::open_file(dir / "linked" / "new.partial", platform::OpenMode::read_write_no_link);
  ASSERT_TRUE(created) << ::testing::PrintToString(created.error());
  // The new file appears in the real directory, which proves that the link higher up in the path
  // was followed.
  EXPECT_TRUE(fs::is_regular_file(dir / "real" / "new.partial"));
  auto existing = platform::open_file(precious, platform::OpenMode::read_write_no_link);
  ASSERT_TRUE(existing);
  auto size = existing->size();
  ASSERT_TRUE(size);
  // The word "precious" is 8 bytes long; an open that truncated the file would give 0.
  EXPECT_EQ(*size, 8u);
  // A missing parent folder is a failure too, but it must not be mistaken for a refused link.
  EXPECT_FALSE(platform::is_link_refused(
      platform::open_file(dir / "missing" / "x", platform::OpenMode::read_write_no_link).error()));
}

TEST_F(Download, LauncherProgressReportsDoneAsDownloaded) {
  write_text(target, archive.substr(0, 2 * BLOCK));
  ASSERT_TRUE(run(std::nullopt, true));
  // The two kept blocks already show 1000 and 2000 as downloaded, where the download phase would
  // show 0 for both.
  EXPECT_EQ(channel.messages(), expected_progress("ppffffffff", "launcher"));
}

TEST_F(Download, UnevenBlocksAreRequestedByTheirOffsets) {
  // Blocks of 1, 4,194,304 and 999 bytes: the largest block a manifest allows in the middle.
  std::string bytes = test_bytes(1 + 4'194'304 + 999, 12);
  Release uneven = release_of(bytes, 8, 1, 4'194'304);
  // The helper was given one block size for the whole archive, so its block list is replaced by
  // hand. The hash of the whole file still holds, as the bytes are the same.
  uneven.chunks.clear();
  std::uint64_t at = 0;
  for (std::uint64_t size : {1ull, 4'194'304ull, 999ull}) {
    std::string piece = bytes.substr(at, size);
    uneven.chunks.push_back(
        {size, platform::sha256_hex({reinterpret_cast<const std::uint8_t*>(piece.data()),
                                     piece.size()})});
    at += size;
  }
  server.serve("/" + uneven.archive, bytes);
  // The previous archive is just the middle block, at offset 0 there and at offset 1 in the new
  // archive, so source and target offsets differ.
  std::string old = bytes.substr(1, 4'194'304);
  auto prev = previous_of(old, release_of(old, 6, 1, 4'194'304));
  auto result = download_archive(source, uneven, target, std::move(prev),
                                 DownloadProgress{&channel, "download", uneven.size, false});
  ASSERT_TRUE(result);
  EXPECT_EQ(read_text(target), bytes);
  std::vector<std::string> seen;
  for (const auto& r : server.requests_for("/" + uneven.archive)) seen.push_back(*r.range());
  // Block 0 is the single byte 0. The last block starts at 1 + 4,194,304 = 4,194,305 and ends 999
  // bytes later, at 4,195,303 inclusive. Offsets worked out as index times block size would miss
  // both.
  EXPECT_EQ(seen, (std::vector<std::string>{"bytes=0-0", "bytes=4194305-4195303"}));
}

TEST_F(Download, ServerFailuresPassThrough) {
  server.reply("/" + release.archive, Reply::status_only(500));
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), release_text::download_failed);
  // The target has been created by the time the server's answer is known, so a failed request
  // leaves an empty file behind and not a missing one.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

}  // namespace
}  // namespace vesk::test
