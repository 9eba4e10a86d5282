// orvel-vesk-publish as the publishing side runs it: keys, deterministic releases that obey
// the extraction rules, refusals, and verify with the launcher's own checks.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <set>

#include "download/signing.hpp"
#include "e2e/e2e_release.hpp"
#include "support/host.hpp"
#include "install/zip_reader.hpp"
#include "core/hex.hpp"
#include "support/host.hpp"

namespace vesk::e2e {
namespace {

using test::read_text;
using test::write_text;

constexpr std::uint64_t MiB = 1'048'576;

// Takes the arguments by value because the path of the tool is put in front of them. The result
// comes back unchecked, so the same helper serves runs that should succeed and runs that should
// fail.
test::ProcessResult publish_tool(std::vector<std::string> args) {
  args.insert(args.begin(), test::bin("orvel-vesk-publish").string());
  return test::run_process(args);
}

std::string secret() { return (test::pki() / "release.key").string(); }
// The public half of the key that secret() points to: releases signed with the one are verified
// with the other throughout these tests.
std::string build_public_hex() { return encode_hex(test::build_key().public_key); }

// A game folder made unpublishable, and what the refusal says.
struct SpoiltGame {
  const char* name;
  // Called with a game folder that could be published as it stands, so the one change it makes is
  // the sole reason for the refusal.
  std::function<void(const fs::path&)> spoil;
  const char* message;
};

// The Windows branch exists so that the table of cases still compiles there. The ASSERT needs a
// function that returns void, which is why the result is not handed back.
void make_fifo(const fs::path& path) {
#ifdef _WIN32
  throw std::runtime_error("no fifo on Windows: " + path.string());
#else
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
#endif
}

class PublishTest : public ::testing::Test {
 protected:
  // Builds a good game, spoils it in one way and expects exit status 1 with the given message.
  // Each case has a temporary folder of its own, so none sees the leftovers of another.
  void expect_refused(const SpoiltGame& c) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path input = dir / "game";
    make_game(input, {});
    c.spoil(input);
    auto r = game(input, dir / "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out/windows-x64.json"));
    // The tool may or may not have created the output folder before it refused, but it must not
    // leave a partly written archive in it.
    if (fs::exists(dir / "out")) {
      EXPECT_EQ(folder_listing(dir / "out"), "");
    }
  }
  // Runs the publisher on a folder with the usual key. The extra options go after the required
  // ones, and a test that needs a second release passes another version.
  test::ProcessResult game(const fs::path& input, const fs::path& output,
                           std::vector<std::string> extra = {}, std::string version = "5") {
    std::vector<std::string> args = {"game",    "--secret", secret(), "--version", version,
                                     "--input", input.string(), "--output", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish_tool(args);
  }
  // Without an archive the tool checks the manifest alone. With one it also checks the archive
  // against the blocks and the unpacked size that the manifest states.
  test::ProcessResult verify(const fs::path& manifest, std::optional<fs::path> archive = {},
                             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"verify", "--public-key", build_public_hex(), "--manifest",
                                     manifest.string()};
    if (archive) args.insert(args.end(), {"--archive", archive->string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return publish_tool(args);
  }
  // Reads the manifest through the launcher's own verification, so a release with a bad signature
  // or platform fails here. ASSERT cannot be used in a function that returns a value, so a failure
  // is recorded and an empty release returned.
  Release manifest_of(const fs::path& out) {
    auto verified = verify_release_manifest(read_text(out / "windows-x64.json"),
                                            test::build_key().public_key, "windows-x64");
    EXPECT_TRUE(verified);
    return verified ? verified->release : Release{};
  }
  test::TempDir work;
};

TEST_F(PublishTest, KeygenWritesAPrivateSeedAndPrintsItsPublicKey) {
  fs::path key = work / "release.key";
  auto made = publish_tool({"keygen", "--secret", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;

#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The mask removes the file type bits. What remains must be 0600, which lets the owner read and
  // write and gives nobody else access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  std::string text = read_text(key);
  // A seed of 32 bytes makes 64 hexadecimal digits, and the newline is the 65th character.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  auto seed = decode_hex(text.substr(0, 64));
  ASSERT_TRUE(seed);
  std::array<std::uint8_t, 32> seed_bytes;
  std::copy(seed->begin(), seed->end(), seed_bytes.begin());
  // Deriving the public key again from the seed in the file shows that the printed key belongs to
  // what was stored.
  EXPECT_EQ(made.out, encode_hex(key_pair_from_seed(seed_bytes).public_key) + "\n");
  EXPECT_TRUE(parse_public_key(made.out.substr(0, 64)));

  // Two runs make two different keys; an existing file is never replaced.
  auto other = publish_tool({"keygen", "--secret", (work / "other.key").string()});
  EXPECT_NE(other.out, made.out);
  // A second run on the same path fails with status 1 and prints no key. The file is compared with
  // its earlier text, because replacing it would lose the key that existing releases were signed
  // with.
  auto again = publish_tool({"keygen", "--secret", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(read_text(key), text);
  auto nowhere = publish_tool({"keygen", "--secret", (work / "missing/release.key").string()});
  EXPECT_EQ(nowhere.status, 1);

  // A release signed with the new key verifies with the printed key and with no other.
  fs::path game_dir = work / "game", out = work / "out";
  make_game(game_dir, {});
  auto published = publish_tool({"game", "--secret", key.string(), "--version", "1", "--input",
                                 game_dir.string(), "--output", out.string()});
  ASSERT_EQ(published.status, 0) << published.err;
  // The tool prints the key with a newline, so the first 64 characters are what the option takes.
  auto mine = publish_tool({"verify", "--public-key", made.out.substr(0, 64), "--manifest",
                            (out / "windows-x64.json").string()});
  EXPECT_EQ(mine.status, 0) << mine.err;
  auto theirs = publish_tool({"verify", "--public-key", other.out.substr(0, 64), "--manifest",
                              (out / "windows-x64.json").string()});
  EXPECT_EQ(theirs.status, 1);
  EXPECT_NE(theirs.err.find("Update signature verification failed"), std::string::npos);
}

TEST_F(PublishTest, ArchiveFollowsTheExtractionRulesAndIsDeterministic) {
  // The same content made in a different order and at different times.
  fs::path a = work / "a", b = work / "b";
  const std::map<std::string, std::string> extra = {
      {"Tessarine/Content/Paks/big.pak", test::test_bytes(9 * MiB + 123, 7)},
      {"Tessarine/Config/Default.ini", std::string(20000, 'c')},
      {"Engine/readme.txt", "engine"},
  };
  make_game(a, extra);
  fs::create_directories(a / "Saved/Empty");
  fs::create_directories(b / "Saved/Empty");
  // Writes the files in the reverse of the map's order and before the common files of the game, so
  // the two folders differ in creation order though not in content.
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) write_text(b / it->first, it->second);
  make_game(b, {});
  // Has to come after the file is written, since writing sets a new time. The 50 hours are enough
  // to show up in an archive that stored modification times.
  fs::last_write_time(b / "Engine/readme.txt",
                      fs::last_write_time(a / "Engine/readme.txt") - std::chrono::hours(50));

  // The fixed-block layout, whose blocks this test measures; content-defined blocks have
  // their own test below.
  const std::vector<std::string> fixed = {"--chunk-size", "4194304"};
  auto first = game(a, work / "out-a", fixed);
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = game(b, work / "out-b", fixed);
  ASSERT_EQ(second.status, 0) << second.err;
  // Comparing the archives byte for byte shows that neither creation order nor file times leak
  // into them. Equal manifests then follow only if the signature is deterministic too.
  EXPECT_EQ(read_text(work / "out-a/OrvelVesk-5.zip"), read_text(work / "out-b/OrvelVesk-5.zip"));
  EXPECT_EQ(read_text(work / "out-a/windows-x64.json"), read_text(work / "out-b/windows-x64.json"));
  EXPECT_EQ(folder_listing(work / "out-a"), "OrvelVesk-5.zip\nwindows-x64.json\n");

  Release r = manifest_of(work / "out-a");
  EXPECT_EQ(r.platform, "windows-x64");
  EXPECT_EQ(r.version, 5u);
  EXPECT_EQ(r.archive, "OrvelVesk-5.zip");
  EXPECT_EQ(r.size, fs::file_size(work / "out-a/OrvelVesk-5.zip"));
  // The stored form is what is served.
  EXPECT_EQ(read_text(work / "out-a/windows-x64.json"),
            stored_form(*verify_release_manifest(read_text(work / "out-a/windows-x64.json"),
                                                 test::build_key().public_key, "windows-x64")));

  auto zip = ZipArchive::open_file(work / "out-a/OrvelVesk-5.zip");
  ASSERT_TRUE(zip);
  std::vector<std::string> names;
  std::uint64_t unpacked = 0;
  for (const ZipEntry& e : zip->entries()) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    // Without a data descriptor the sizes and the checksum stand in the local header, before the
    // data, so a reader knows them when it starts on an entry.
    EXPECT_FALSE(e.uses_data_descriptor());
    EXPECT_EQ(e.made_by_system(), ZIP_SYSTEM_UNIX);
    bool folder = e.name.ends_with('/');
    // The octal modes include the file type: 040000 marks a folder and 0100000 a regular file. Of
    // the files, just the game's main program gets the execute bits, and the other .exe files get
    // 0644.
    std::uint32_t expected_mode = folder ? 040755 : e.name == "OrvelVesk.exe" ? 0100755 : 0100644;
    EXPECT_EQ(e.unix_mode(), expected_mode);
    // In the fixed layout even big.pak is deflated, although its bytes hardly shrink. The
    // content-defined layout treats such files differently, as its own test shows.
    EXPECT_EQ(e.method, folder ? ZIP_STORED : ZIP_DEFLATE);
    unpacked += e.uncompressed_size;
    // The loop variable is a reference into the entry list, so subtracting the start of the list
    // gives the index. A copy of the entry would break this. The limit of 20 MiB is well above the
    // largest file, which has a little over 9 MiB.
    auto content = zip->read_entry(&e - zip->entries().data(), 20 * MiB);
    ASSERT_TRUE(content);
    if (!folder) {
      EXPECT_EQ(*content, read_text(a / e.name));
    }
  }
  EXPECT_EQ(unpacked, r.unpacked);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The order is by byte value, so capitals come before small letters and Tessarine-Windows.ucas
  // precedes big.pak. The empty folder has an entry too, and is therefore kept when players unpack
  // the game.
  const std::vector<std::string> expected_names = {
      "Engine/", "Engine/readme.txt", "OrvelVesk.exe", "Saved/", "Saved/Empty/", "Tessarine/",
      "Tessarine/Binaries/", "Tessarine/Binaries/Win64/",
      "Tessarine/Binaries/Win64/OrvelVesk-Win64-Shipping.exe",
      "Tessarine/Binaries/Win64/uebridge.exe", "Tessarine/Config/",
      "Tessarine/Config/Default.ini", "Tessarine/Content/", "Tessarine/Content/Paks/",
      "Tessarine/Content/Paks/Tessarine-Windows.ucas", "Tessarine/Content/Paks/big.pak"};
  EXPECT_EQ(names, expected_names);

  // Blocks: none above 4 MiB, and the large file's blocks begin at its own header.
  auto offsets = block_offsets(r);
  for (const Chunk& c : r.chunks) EXPECT_LE(c.size, 4'194'304u);
  auto big = zip->find("Tessarine/Content/Paks/big.pak");
  ASSERT_TRUE(big);
  // Starting a block at the large file's own header keeps its blocks independent of what comes
  // before it, so a change in an earlier file does not alter them.
  std::uint64_t big_at = zip->entries()[*big].local_header_offset;
  auto at = std::find(offsets.begin(), offsets.end(), big_at);
  ASSERT_NE(at, offsets.end()) << "big.pak starts a block";
  // Some 9 MiB of data that barely compresses fill two whole blocks of 4 MiB before the shorter
  // rest, so the first two must have exactly the full size.
  std::size_t first_block = at - offsets.begin();
  EXPECT_EQ(r.chunks[first_block].size, 4'194'304u);
  EXPECT_EQ(r.chunks[first_block + 1].size, 4'194'304u);

  auto checked = verify(work / "out-a/windows-x64.json", work / "out-a/OrvelVesk-5.zip");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "verified windows-x64 build 5, OrvelVesk-5.zip, " +
                             std::to_string(r.size) + " bytes in " +
                             std::to_string(r.chunks.size()) + " blocks, " +
                             std::to_string(r.unpacked) +
                             " bytes unpacked; the archive matches every block\n");
}

TEST_F(PublishTest, OptionsNameTheArchiveSizeTheBlocksAndStoreEntries) {
  fs::path input = work / "game";
  make_game(input, {{"data.bin", test::test_bytes(300'000, 3)}});
  auto r = game(input, work / "out",
                {"--archive", "OrvelVesk-alpha_5.1.zip", "--chunk-size", "65536", "--compression",
                 "store"});
  ASSERT_EQ(r.status, 0) << r.err;
  Release release = manifest_of(work / "out");
  EXPECT_EQ(release.archive, "OrvelVesk-alpha_5.1.zip");
  ASSERT_TRUE(fs::exists(work / "out/OrvelVesk-alpha_5.1.zip"));
  // Stored entries keep their size, so 300,000 bytes in blocks of at most 65,536 need at least
  // five: four hold just 262,144.
  EXPECT_GE(release.chunks.size(), 5u);
  for (const Chunk& c : release.chunks) EXPECT_LE(c.size, 65536u);
  auto zip = ZipArchive::open_file(work / "out/OrvelVesk-alpha_5.1.zip");
  ASSERT_TRUE(zip);
  for (const ZipEntry& e : zip->entries()) EXPECT_EQ(e.method, ZIP_STORED) << e.name;
  EXPECT_EQ(verify(work / "out/windows-x64.json", work / "out/OrvelVesk-alpha_5.1.zip").status, 0);

  // A later version replaces the manifest and adds its own archive beside the first.
  auto next = game(input, work / "out", {}, "6");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(manifest_of(work / "out").version, 6u);
  EXPECT_EQ(folder_listing(work / "out"),
            "OrvelVesk-6.zip\nOrvelVesk-alpha_5.1.zip\nwindows-x64.json\n");
}


TEST_F(PublishTest, TheReleaseIsTheSameOnBothHosts) {
  const std::string linux_tool = VESK_HOST_PUBLISH;
  if (linux_tool.empty())
    GTEST_SKIP() << "a Windows build compares its tool with the Linux build's "
                    "(scripts/test-windows names it)";
  test::TempDir dir;
  // Covers a file of several blocks, a small text and an empty file, so that the end-of-file cases
  // are compared between the two tools as well.
  make_game(dir / "game", {{"Tessarine/Content/Paks/a.pak", test::test_bytes(3 * MiB + 5, 7)},
                           {"Tessarine/Config/settings.ini", "[game]\nfov=90\n"},
                           {"Tessarine/Content/empty.bin", ""}});
  auto here = game(dir / "game", dir / "here", {"--chunk-size", "1048576"});
  ASSERT_EQ(here.status, 0) << here.err;
  // The other tool runs on the host, so each path is translated into the form the host
  // understands. The remaining options must match the first run exactly.
  auto there = test::run_host_tool(
      {linux_tool, "game", "--secret", test::host_path(test::pki() / "release.key"),
       "--version", "5", "--input", test::host_path(dir / "game"), "--output",
       test::host_path(dir / "there"), "--chunk-size", "1048576"});
  ASSERT_EQ(there.status, 0) << there.err;
  // The loop below opens each name in both folders, so the test stops here if the listings differ.
  ASSERT_EQ(folder_listing(dir / "here"), folder_listing(dir / "there"));
  for (const auto& entry : fs::directory_iterator(dir / "here")) {
    SCOPED_TRACE(entry.path().filename().string());
    // The comparison is made inside EXPECT_TRUE so that a failure does not print megabytes of
    // binary data.
    EXPECT_TRUE(read_text(entry.path()) == read_text(dir / "there" / entry.path().filename()))
        << "the bytes differ";
  }
}

TEST_F(PublishTest, GameFoldersTheLauncherWouldRefuseAreNotPublished) {
  const SpoiltGame cases[] = {
      {"a missing required file",
       [](const fs::path& g) { fs::remove(g / "Tessarine/Binaries/Win64/uebridge.exe"); },
       "Missing Tessarine/Binaries/Win64/uebridge.exe"},
      {"no game executable", [](const fs::path& g) { fs::remove(g / "OrvelVesk.exe"); },
       "Missing OrvelVesk.exe"},
  };
  // An output folder inside the game would end up in the next release.
  {
    test::TempDir dir;
    make_game(dir / "game", {});
    // Different spellings of the game folder and of a folder inside it. A plain comparison of the
    // text would miss the trailing slash or the "./" in the middle.
    for (const fs::path& out : {dir / "game", dir / "game/", dir / "game/www", dir / "game/./www"}) {
      SCOPED_TRACE(out);
      auto r = game(dir / "game", out);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("must not be inside the game folder"), std::string::npos) << r.err;
      // The refusal has to come before any folder is created, or the attempt itself would change
      // the game folder.
      EXPECT_FALSE(fs::exists(dir / "game/www"));
    }
  }
  for (const SpoiltGame& c : cases) expect_refused(c);
}

TEST_F(PublishTest, GameFoldersWithLinksOrUnixOnlyNamesAreNotPublished) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows folders hold no fifo and no name with '\\' or ':', and Wine 8's "
                  "symbolic links are stubs";
#endif
  // The messages are fragments searched for in the error output. The backslash and colon are
  // ordinary characters in Unix file names but separators or stream marks on Windows, where the
  // game is unpacked.
  const SpoiltGame cases[] = {
      {"a link", [](const fs::path& g) { fs::create_symlink("/etc/hostname", g / "link"); },
       "a link"},
      {"a link to a folder",
       [](const fs::path& g) { fs::create_directory_symlink("/etc", g / "Tessarine/etc"); },
       "a link"},
      {"a backslash", [](const fs::path& g) { write_text(g / "a\\b.txt", "x"); }, "'\\'"},
      {"a colon", [](const fs::path& g) { write_text(g / "notes.txt:stream", "x"); }, "':'"},
      {"a fifo", [](const fs::path& g) { make_fifo(g / "pipe"); }, "neither a file nor a folder"},
  };
  for (const SpoiltGame& c : cases) expect_refused(c);
}


TEST_F(PublishTest, VerifyRefusesWhatTheLauncherWouldRefuse) {
  fs::path input = work / "game";
  make_game(input, {{"data.bin", test::test_bytes(3 * MiB, 9)}});
  ASSERT_EQ(game(input, work / "out", {"--chunk-size", "1048576"}).status, 0);
  const fs::path manifest = work / "out/windows-x64.json";
  const fs::path archive = work / "out/OrvelVesk-5.zip";
  Release r = manifest_of(work / "out");
  const std::string bytes = read_text(archive);
  auto offsets = block_offsets(r);

  std::string flipped = bytes;
  // Changes one bit inside block 2, counting from 0, and leaves the length alone, so the hash of
  // that block is what must give it away.
  flipped[offsets[2] + 5] ^= 1;
  fs::path other_game = work / "other";
  make_game(other_game, {{"data.bin", test::test_bytes(3 * MiB, 10)}});
  ASSERT_EQ(game(other_game, work / "other-out", {"--chunk-size", "1048576"}).status, 0);
  // The altered release is signed again with the right key further down, so its signature and
  // block hashes hold and the sum of the entries is left as the one thing that does not fit.
  Release wrong_unpacked = r;
  wrong_unpacked.unpacked += 1;

  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> archive;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::string served = read_text(manifest);
  // Each case breaks one check and expects that check's own message. A block's byte range is
  // printed with its last byte included, so block 2 runs from offsets[2] to offsets[3] - 1, and a
  // cut of one byte is reported by length.
  const Case cases[] = {
      {"signed by another key", test::signed_text(r, test::generate_test_key()), {}, {},
       "Update signature verification failed"},
      {"not a manifest", "{\"release\":[]}", {}, {}, "Invalid update manifest"},
      {"read as a launcher manifest", served, {}, {"--platform", "launcher-windows-x64"},
       "Wrong platform"},
      {"a block changed", served, flipped, {},
       "block 2 (bytes " + std::to_string(offsets[2]) + " to " +
           std::to_string(offsets[3] - 1) + ") does not match its hash"},
      {"cut short", served, bytes.substr(0, bytes.size() - 1), {},
       "the archive has " + std::to_string(bytes.size() - 1) + " bytes, the manifest says " +
           std::to_string(bytes.size())},
      {"another release's archive", served, read_text(work / "other-out/OrvelVesk-5.zip"), {},
       "does not match its hash"},
      {"unpacked differs from the entries", test::signed_text(wrong_unpacked, test::build_key()),
       bytes, {},
       "the entries declare " + std::to_string(r.unpacked) + " unpacked bytes, the manifest says " +
           std::to_string(r.unpacked + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path m = work / "case.json", a = work / "case.zip";
    write_text(m, c.manifest);
    if (c.archive) write_text(a, *c.archive);
    // The archive is passed only when the case has one. The file of an earlier case may still be
    // lying there, but is then not looked at.
    auto v = verify(m, c.archive ? std::optional(a) : std::nullopt, c.extra);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, "");
    EXPECT_NE(v.err.find(c.message), std::string::npos) << v.err;
  }

  // A launcher manifest is checked against its own platform.
  Release launcher = test::release_of("package", 20261215133001, 7, 4096, "launcher-windows-x64");
  write_text(work / "launcher.json", test::signed_text(launcher, test::build_key()));
  auto ok = verify(work / "launcher.json", {}, {"--platform", "launcher-windows-x64"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("verified launcher-windows-x64 build 20261215133001")) << ok.out;
}

// A text that Deflate shrinks, different for each seed.
std::string text_file(std::size_t n, int seed) {
  std::string t;
  for (int i = 0; t.size() < n; ++i)
    t += "record " + std::to_string((i * 7919 + seed) % 1000003) + " of the game data\n";
  // The loop stops after the first line that reaches the wanted length, so the text may be a
  // little too long. Cutting it gives exactly n bytes.
  t.resize(n);
  return t;
}

TEST_F(PublishTest, ContentDefinedBlocksAreDeterministicOnAnyThreadCount) {
  fs::path input = work / "game";
  make_game(input, {{"Tessarine/Content/Paks/random.pak", test::test_bytes(9 * MiB, 11)},
                    {"Tessarine/Content/Paks/text.txt", text_file(6 * MiB, 1)},
                    {"Tessarine/Config/Default.ini", "[x]\ny=1\n"}});
  const std::vector<std::string> sizes = {"--min-block", "65536", "--avg-block", "262144",
                                          "--max-block", "1048576"};
  // Copies the block sizes and adds the thread count, so that the thread count is the one
  // difference between the two runs.
  auto with = [&](std::string threads) {
    auto args = sizes;
    args.insert(args.end(), {"--threads", threads});
    return args;
  };
  ASSERT_EQ(game(input, work / "one", with("1")).status, 0);
  auto many = game(input, work / "many", with("8"));
  ASSERT_EQ(many.status, 0) << many.err;
  // Work shared among eight threads can finish in any order, so equal bytes show that the results
  // are put together in a fixed order.
  EXPECT_EQ(read_text(work / "one/OrvelVesk-5.zip"), read_text(work / "many/OrvelVesk-5.zip"));
  EXPECT_EQ(read_text(work / "one/windows-x64.json"), read_text(work / "many/windows-x64.json"));
  EXPECT_EQ(folder_listing(work / "many"), "OrvelVesk-5.zip\nwindows-x64.json\n");

  const fs::path archive = work / "many/OrvelVesk-5.zip";
  // An independent unzip tool tests the archive, which guards against a mistake that the project's
  // own writer and reader might share.
  auto unzip = test::run_host_tool({"/usr/bin/unzip", "-t", test::host_path(archive)});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  EXPECT_EQ(verify(work / "many/windows-x64.json", archive).status, 0);

  Release r = manifest_of(work / "many");
  auto offsets = block_offsets(r);
  auto starts_block = [&](std::uint64_t at) {
    // The offsets ascend from the start of the archive, which binary_search relies on.
    return std::binary_search(offsets.begin(), offsets.end(), at);
  };
  for (const Chunk& c : r.chunks) EXPECT_LE(c.size, MiB);
  auto zip = ZipArchive::open_file(archive);
  ASSERT_TRUE(zip);
  for (const ZipEntry& e : zip->entries()) {
    const std::string& name = e.name;
    SCOPED_TRACE(name);
    if (name.ends_with(".pak") || name.ends_with(".txt")) {
      // A large entry's header has a block of its own, and so does its data's start.
      EXPECT_TRUE(starts_block(e.local_header_offset));
      auto reader = zip->open_entry(&e - zip->entries().data());
      ASSERT_TRUE(reader);
      // In this layout the random file is stored, as deflating would not shrink it, while the text
      // is deflated.
      EXPECT_EQ(e.method, name.ends_with(".pak") ? ZIP_STORED : ZIP_DEFLATE);
      // A local header has 30 fixed bytes followed by the name, and the sum is right only if no
      // extra field comes after it. For the 33 characters of Tessarine/Content/Paks/random.pak the
      // data starts 63 bytes behind the header. Keeping the header apart lets it change without
      // touching the first block of data.
      EXPECT_TRUE(starts_block(e.local_header_offset + 30 + e.raw_name.size()));
    }
  }
  // The central directory changes whenever an entry moves, so it gets blocks of its own and does
  // not spoil the last block of file data.
  EXPECT_TRUE(starts_block(zip->directory_offset()));
  // The random file's blocks follow its content: sizes vary between the limits.
  std::set<std::uint64_t> sizes_seen;
  for (const Chunk& c : r.chunks) sizes_seen.insert(c.size);
  // Fixed blocks would nearly all share one size. More than twenty different sizes show that the
  // borders come from the content.
  EXPECT_GT(sizes_seen.size(), 20u);
}

TEST_F(PublishTest, PreviewTellsWhatPlayersOfThePreviousBuildFetch) {
  const std::string random = test::test_bytes(12 * MiB, 21);
  const std::string text = text_file(8 * MiB, 2);
  fs::path v5 = work / "v5", v6 = work / "v6";
  make_game(v5, {{"Tessarine/Content/Paks/random.pak", random},
                 {"Tessarine/Content/Paks/text.txt", text},
                 {"Tessarine/Content/Paks/same.pak", test::test_bytes(3 * MiB, 22)}});
  fs::copy(v5, v6, fs::copy_options::recursive);
  // Inserts 1 MiB after the first 5 MiB, so 7 MiB of unchanged data move back. The text file below
  // gets an insert in the same way, and same.pak stays as it is.
  write_text(v6 / "Tessarine/Content/Paks/random.pak",
             random.substr(0, 5 * MiB) + test::test_bytes(MiB, 23) + random.substr(5 * MiB));
  write_text(v6 / "Tessarine/Content/Paks/text.txt",
             text.substr(0, 3 * MiB) + text_file(MiB, 77) + text.substr(3 * MiB));
  const fs::path www = work / "www";
  ASSERT_EQ(game(v5, www).status, 0);
  // The next run writes its manifest over this one, so a copy is kept for the calculation and for
  // the later calls to verify.
  fs::copy_file(www / "windows-x64.json", work / "v5.json");
  // The previous manifest is named by the same path that this run replaces, so the tool has to
  // read it before it writes the new one.
  auto r6 = game(v6, www, {"--previous", (www / "windows-x64.json").string()}, "6");
  ASSERT_EQ(r6.status, 0) << r6.err;

  // The figures, worked out here from the two manifests.
  auto v5_release = verify_release_manifest(read_text(work / "v5.json"),
                                            test::build_key().public_key, "windows-x64");
  ASSERT_TRUE(v5_release);
  Release next = manifest_of(www);
  std::set<std::string> known;
  for (const Chunk& c : v5_release->release.chunks) known.insert(c.hash);
  std::uint64_t fetch = 0, fetch_blocks = 0, reuse = 0, reuse_blocks = 0;
  // Sorts the blocks of the new release by whether the old one had the same hash. A block that
  // occurs twice is counted twice on either side.
  for (const Chunk& c : next.chunks) {
    if (known.contains(c.hash)) {
      reuse += c.size, ++reuse_blocks;
    } else {
      fetch += c.size, ++fetch_blocks;
    }
  }
  const std::string total = "players of build 5 fetch " + std::to_string(fetch) + " bytes in " +
                            std::to_string(fetch_blocks) + " blocks and reuse " +
                            std::to_string(reuse) + " bytes in " + std::to_string(reuse_blocks) +
                            " blocks\n";
  ASSERT_NE(r6.out.find(total), std::string::npos) << r6.out;
  // What follows the totals is the list per entry, which is kept to be compared with the output of
  // verify.
  std::string listed = r6.out.substr(r6.out.find(total) + total.size());
  std::vector<std::string> names;
  for (std::size_t at = 0; at < listed.size();) {
    std::size_t end = listed.find('\n', at);
    std::string line = listed.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("  ")) << line;
    // Takes the name from between the two leading spaces and the figures. In "  a.pak: fetch 10
    // bytes" the mark is found at 7, and 7 - 2 leaves the 5 characters of a.pak.
    names.push_back(line.substr(2, line.find(": fetch ") - 2));
    at = end + 1;
  }
  // The changed entries and the directory; the unchanged ones cost nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"Tessarine/Content/Paks/random.pak",
                                             "Tessarine/Content/Paks/text.txt", "(directory)"}));
  // Each insertion costs its bytes and about two average blocks (1 MiB) around them, not the
  // rest of its file (7 MiB of random.pak alone).
  EXPECT_LT(fetch, 6 * MiB);
  // The random insert alone brings 1 MiB that the old build cannot contain, so a smaller figure
  // would mean that blocks were wrongly taken as known.
  EXPECT_GT(fetch, MiB);

  // verify says the same of the served pair.
  auto checked = verify(www / "windows-x64.json", www / "OrvelVesk-6.zip",
                        {"--previous", (work / "v5.json").string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find(total + listed), std::string::npos) << checked.out;
  // Without the archive only the totals can be told.
  auto totals = verify(www / "windows-x64.json", std::nullopt,
                       {"--previous", (work / "v5.json").string()});
  EXPECT_EQ(totals.status, 0) << totals.err;
  // The totals can be worked out from two manifests, but the names of the entries are in the
  // archive, so no list may follow here.
  EXPECT_TRUE(totals.out.ends_with(total)) << totals.out;
}

TEST_F(PublishTest, UsageErrorsExitWithTwo) {
  fs::path input = work / "game";
  make_game(input, {});
  const std::string in = input.string(), out = (work / "out").string();
  // The input is a valid game and the key exists, so a refusal can come only from the arguments.
  // The numbers sit just outside the limits: version 0 and a version of 15 digits, a block size of
  // 0 and one of 4 MiB plus one byte. Fixed and content-defined block options exclude each other.
  const std::vector<std::string> cases[] = {
      {},
      {"publish"},
      {"keygen"},
      {"keygen", "--secret"},
      {"keygen", "--secret", "a", "--secret", "b"},
      {"keygen", "--public", "x"},
      {"keygen", "--secret", "a", "stray"},
      {"game", "--secret", secret(), "--version", "5", "--input", in},
      {"game", "--secret", secret(), "--version", "0", "--input", in, "--output", out},
      {"game", "--secret", secret(), "--version", "100000000000000", "--input", in, "--output", out},
      {"game", "--secret", secret(), "--version", "5x", "--input", in, "--output", out},
      {"game", "--secret", secret(), "--version", "-5", "--input", in, "--output", out},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--chunk-size", "0"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--chunk-size", "4194305"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--compression", "bzip2"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--archive", "Game-5.zip"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--archive", "OrvelVesk-5.ZIP"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--archive", "OrvelVesk-5 beta.zip"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--chunk-size", "65536", "--min-block", "4096"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--min-block", "262145"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--min-block", "2097152"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--max-block", "4194305"},
      {"game", "--secret", secret(), "--version", "5", "--input", in, "--output", out,
       "--threads", "0"},
      {"verify", "--manifest", "m.json"},
      {"verify", "--public-key", build_public_hex(), "--manifest", "m.json", "--platform",
       "linux-x64"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = publish_tool(args);
    // Status 2 is for a wrong command line, while 1 is for a well-formed command that fails, so
    // scripts can tell the two apart.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: orvel-vesk-publish"), std::string::npos) << r.err;
  }
  // None of the cases may get as far as creating the output folder, not even those whose single
  // mistake is the last option.
  EXPECT_FALSE(fs::exists(work / "out"));
}

}  // namespace
}  // namespace vesk::e2e
