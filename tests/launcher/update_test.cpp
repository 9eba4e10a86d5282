// The launcher update check and the package and build folder checks.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "download/release_source.hpp"
#include "install/zip_reader.hpp"
#include "launcher/update.hpp"
#include "launcher_fixture.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/tls_server.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::EXE;
using test::read_text;
using test::write_text;

// 128 MiB, and itself still allowed: the tests accept LIMIT and refuse LIMIT + 1. It bounds a
// manifest's size and unpacked separately, and the total of the sizes that the zip entries
// declare.
constexpr std::uint64_t LIMIT = 134'217'728;

// --- the entry path rule ---------------------------------------------------------------

TEST(EnclosedComponents, WindowsRulesWithCancellingParents) {
  using Parts = std::optional<std::vector<std::string>>;
  // An expected value of nullopt means the path is refused. An engaged but empty list means it is
  // accepted and names nothing, as for "" or "a/..", so the two must not be merged.
  struct Case {
    std::string_view name;
    Parts expected;
  };
  // A parent step may only cancel a component already collected. "a/../x" would leave x, but in
  // "a/../../x" the first ".." removes a and the second has nothing left to remove, so the whole
  // path is refused. A drive prefix counts only at the very start, which is why "a/C:x" passes.
  // The NUL case gives its length of 3 because a view built from the bare literal would end after
  // x.
  const Case cases[] = {
      {"OrvelVeskLauncher.exe", Parts{{"OrvelVeskLauncher.exe"}}},
      {"a/../OrvelVeskLauncher.exe", Parts{{"OrvelVeskLauncher.exe"}}},
      {"a\\..\\b", Parts{{"b"}}},
      {"./x", Parts{{"x"}}},
      {"a/./b", Parts{{"a", "b"}}},
      {"a//b\\c", Parts{{"a", "b", "c"}}},
      {"x\\OrvelVeskLauncher.exe", Parts{{"x", "OrvelVeskLauncher.exe"}}},
      {"a/..", Parts{std::vector<std::string>{}}},
      {"", Parts{std::vector<std::string>{}}},
      {"dir/", Parts{{"dir"}}},
      {"1:x", Parts{{"1:x"}}},  // a digit is no drive letter
      {"a/C:x", Parts{{"a", "C:x"}}},
      {"..\\OrvelVeskLauncher.exe", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..", std::nullopt},
      {"C:OrvelVeskLauncher.exe", std::nullopt},
      {"c:\\x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"//server/share/x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {std::string_view("x\0y", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(enclosed_components(c.name), c.expected);
  }
}

// --- inspect_launcher_package ----------------------------------------------------------

class PackageTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t V = 8;
  // Must stay declared before exe, whose initializer reads it. The fixture is built anew for each
  // test, so no two tests share a key.
  test::TestKey key = test::generate_test_key();
  std::string exe = test::launcher_script(V, test::key_hex(key));

  // Holds the expected build and key fixed, so a refusal can only come from what the test put into
  // the package.
  Result<std::string> inspect(std::string_view package) {
    return inspect_launcher_package(package, V, test::key_hex(key));
  }
  // The octal mode is a regular file (0100000) with permissions 755. The "link" case below
  // bypasses this helper because it needs the symbolic link type, 0120000.
  ZipWriterEntry entry(std::string name, std::string data) const {
    return ZipWriterEntry::file(std::move(name), std::move(data), 0100755);
  }
};

// Runs the same entry compressed and stored, since the caller must get identical bytes back
// whichever way the zip holds them.
TEST_F(PackageTest, TheOneExecutableIsReturned) {
  for (bool deflate : {true, false}) {
    ZipWriterEntry e = entry(std::string(EXE), exe);
    e.deflate = deflate;
    auto got = inspect(test::zip_of({e}));
    ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
    EXPECT_EQ(*got, exe);
  }
}

TEST_F(PackageTest, HostileAndBrokenPackagesAreRefused) {
  std::string readme = "read me";
  // Starts from a package that would be accepted and changes one entry property, so the expected
  // message belongs to that change alone.
  auto overridden = [&](std::function<void(ZipWriterEntry&)> change) {
    ZipWriterEntry e = entry(std::string(EXE), exe);
    change(e);
    return test::zip_of({e});
  };
  struct Case {
    const char* name;
    std::string package;
    std::string_view message;
  };
  // The messages tell the rules apart, so each row breaks as little as possible. A name that the
  // path rule refuses gives invalid_path, while "x\OrvelVeskLauncher.exe" passes that rule and is
  // refused as invalid_entry. "bin/OrvelVeskLauncher.exe" is a well-formed path too, but not the
  // one expected executable. The name match is case-sensitive.
  const Case cases[] = {
      {"two entries", test::zip_of({entry(std::string(EXE), exe), entry("readme.txt", readme)}),
       launcher_text::expected_one_exe},
      {"readme first", test::zip_of({entry("readme.txt", readme), entry(std::string(EXE), exe)}),
       launcher_text::expected_one_exe},
      {"nested", test::zip_of({entry("bin/OrvelVeskLauncher.exe", exe)}),
       launcher_text::expected_one_exe},
      {"another name", test::zip_of({entry("orvelvesklauncher.exe", exe)}),
       launcher_text::expected_one_exe},
      {"climbing", test::zip_of({entry("..\\OrvelVeskLauncher.exe", exe)}),
       launcher_text::invalid_path},
      {"climbing after a folder", test::zip_of({entry("a/../../OrvelVeskLauncher.exe", exe)}),
       launcher_text::invalid_path},
      {"drive", test::zip_of({entry("C:OrvelVeskLauncher.exe", exe)}), launcher_text::invalid_path},
      {"root", test::zip_of({entry("/OrvelVeskLauncher.exe", exe)}), launcher_text::invalid_path},
      {"UNC", test::zip_of({entry("\\\\host\\share\\OrvelVeskLauncher.exe", exe)}),
       launcher_text::invalid_path},
      {"backslash", test::zip_of({entry("x\\OrvelVeskLauncher.exe", exe)}),
       launcher_text::invalid_entry},
      {"stream", test::zip_of({entry("OrvelVeskLauncher.exe:zone", exe)}),
       launcher_text::invalid_entry},
      {"link", test::zip_of({ZipWriterEntry::file(std::string(EXE), "target", 0120777)}),
       launcher_text::invalid_entry},
      {"data descriptor", overridden([](ZipWriterEntry& e) { e.overrides.data_descriptor = true; }),
       launcher_text::too_large},
      {"declared above 128 MiB",
       overridden([](ZipWriterEntry& e) { e.overrides.uncompressed_size = LIMIT + 1; }),
       launcher_text::too_large},
      {"declared sizes adding up above 128 MiB",
       [&] {
         ZipWriterEntry big = entry("readme.txt", readme);
         // Neither entry exceeds the limit alone; together they declare LIMIT + 1. With an exe of
         // 100 bytes the readme declares 134,217,629. The package also has two entries, so the
         // expected message requires the size total to be judged ahead of the entry count.
         big.overrides.uncompressed_size = LIMIT - exe.size() + 1;
         return test::zip_of({entry(std::string(EXE), exe), big});
       }(),
       launcher_text::too_large},
      {"no label", test::package_of(test::launcher_script(test::key_hex(key))),
       launcher_text::build_or_key_mismatch},
      {"label of another build", test::package_of(test::launcher_script(9, test::key_hex(key))),
       launcher_text::build_or_key_mismatch},
      {"no key text", test::package_of(test::launcher_script("Launcher 8")),
       launcher_text::build_or_key_mismatch},
      {"another key",
       test::package_of(test::launcher_script(V, test::key_hex(test::generate_test_key()))),
       launcher_text::build_or_key_mismatch},
      {"key text in upper case", [&] {
         std::string upper = test::key_hex(key);
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values. The label stays correct, so only the letter case of the key text can cause the
         // refusal.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return test::package_of(test::launcher_script("Launcher 8 " + upper));
       }(),
       launcher_text::build_or_key_mismatch},
      {"one byte long", "P", zip_text::no_end_record},
      {"no entries", test::zip_of({}), zip_text::not_found},
      // The path rule normalises the name; the lookup wants it exactly as stored.
      {"dotted name", test::zip_of({entry("./OrvelVeskLauncher.exe", exe)}), zip_text::not_found},
      {"encrypted", overridden([](ZipWriterEntry& e) { e.overrides.encrypted = true; }),
       zip_text::encrypted},
      {"damaged data", overridden([](ZipWriterEntry& e) { e.overrides.crc32 = 1; }),
       zip_text::checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inspect(c.package);
    // Ends the test at the first accepted package, because error() below is meaningful only on a
    // failed result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // Applies to errors from the zip reader as well: they must arrive with the same kind as the
    // launcher's own refusals.
    EXPECT_EQ(got.error().kind(), LauncherError::Kind::bare);
  }
}

TEST_F(PackageTest, TheSizeLimitIsInclusive) {
  std::string texts = "Launcher 8 " + test::key_hex(key);
  // Zero bytes with the label and key at the very end, so the search for them has to reach the
  // last byte of an executable of the largest size. The replace overwrites as many bytes as it
  // inserts, which keeps the length at LIMIT.
  std::string largest(LIMIT, '\0');
  largest.replace(LIMIT - texts.size(), texts.size(), texts);
  auto got = inspect(test::package_of(largest));
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(got->size(), LIMIT);

  // The label and key are still present, so the one extra byte is the only reason left to refuse.
  largest.push_back('\0');
  auto refused = inspect(test::package_of(largest));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), launcher_text::too_large);
}

// --- manifests and launcher files --------------------------------------------------------

class ManifestTest : public ::testing::Test {
 protected:
  test::TestKey key = test::generate_test_key();
  test::TempDir folder;
  // Built from folder and key, so it must be declared after both. The 7 is the build that offers
  // are compared with: 6 and 7 are no update, 8 is one.
  LauncherUpdateContext context{folder.path(), key.public_key, 7};

  // A release that passes the manifest rules; blocks need not exist to be signed.
  static Release release_of_size(std::uint64_t version, std::uint64_t size,
                                 std::uint64_t unpacked) {
    Release r;
    r.platform = "launcher-windows-x64";
    r.version = version;
    r.archive = launcher_archive_name(version);
    r.size = size;
    r.unpacked = unpacked;
    r.hash = std::string(64, 'a');
    // Cuts size into blocks of at most 4 MiB whose lengths add up to size exactly. A size of 100
    // gives one block of 100, LIMIT gives 32 full blocks, and LIMIT + 1 adds a 33rd of one byte. A
    // size of 0 gives no blocks.
    for (std::uint64_t left = size; left > 0;) {
      // The template argument is spelled out because left and the literal have different types,
      // which std::min cannot deduce from.
      std::uint64_t n = std::min<std::uint64_t>(left, 4'194'304);
      r.chunks.push_back({n, std::string(64, 'b')});
      left -= n;
    }
    return r;
  }
};

TEST_F(ManifestTest, LauncherRulesOnTopOfTheSignedManifest) {
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    std::optional<std::string_view> message;  // nullopt: verifies
  };
  // The size and unpacked rows sit at the limit and one above it, with the other value kept at 10
  // so that only one bound is tested. In the archive row the version stays 8 while the name says
  // 7. The platform row expects the general manifest message, not the launcher's own.
  const Case cases[] = {
      {"as published", [](Release&) {}, std::nullopt},
      {"size at the limit", [](Release& r) { r = release_of_size(8, LIMIT, 10); }, std::nullopt},
      {"unpacked at the limit", [](Release& r) { r = release_of_size(8, 10, LIMIT); },
       std::nullopt},
      {"size above the limit", [](Release& r) { r = release_of_size(8, LIMIT + 1, 10); },
       launcher_text::invalid_package},
      {"unpacked above the limit", [](Release& r) { r = release_of_size(8, 10, LIMIT + 1); },
       launcher_text::invalid_package},
      {"archive of another version",
       [](Release& r) { r.archive = "OrvelVesk-Launcher-windows-x64-7.zip"; },
       launcher_text::invalid_package},
      {"game archive name", [](Release& r) { r.archive = "OrvelVesk-8.zip"; },
       launcher_text::invalid_package},
      {"game platform", [](Release& r) { r.platform = "windows-x64"; },
       manifest_text::wrong_platform.en},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = release_of_size(8, 100, 100);
    c.change(release);
    // Signing happens after the change, so the signature is valid in each row and a refusal comes
    // from the rules on the content.
    auto got = verify_launcher_manifest(context, test::signed_text(release, key));
    if (!c.message) {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      EXPECT_EQ(*got, release);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.message);
    }
  }
  // The reverse of the table: content that passes the rules, signed by a key the context does not
  // hold.
  auto foreign = verify_launcher_manifest(
      context, test::signed_text(release_of_size(8, 100, 100), test::generate_test_key()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), manifest_text::bad_signature);
}

TEST_F(ManifestTest, LauncherFilesAreVerifiedWhenRead) {
  Release release = release_of_size(8, 100, 100);
  std::string text = test::signed_text(release, key);
  // Trailing spaces are legal JSON white space, so the file reaches exactly 4 MiB and must still
  // verify. The text has to be shorter than that, or the unsigned subtraction would wrap.
  std::string padded = text + std::string(4'194'304 - text.size(), ' ');

  // Has to run before the loop below creates the file. A missing file is a success holding an
  // empty optional, not an error.
  auto absent = read_launcher_file(context, "current.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"as delivered", text, std::nullopt},
      {"4 MiB", padded, std::nullopt},
      {"one byte above 4 MiB", padded + " ", std::string(launcher_text::invalid_receipt)},
      {"badly signed", test::signed_text(release, test::generate_test_key()),
       manifest_text::bad_signature.en},
      {"not a manifest", "{}", manifest_text::invalid.en},
  };
  // Both names follow the same rules, down to the message: an oversized pending.json is also
  // reported as invalid_receipt.
  for (const char* name : {"current.json", "pending.json"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      write_text(folder / name, c.content);
      auto got = read_launcher_file(context, name);
      if (!c.message) {
        ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
        // There are two layers to check: the read succeeded, and a file was there. Only then is
        // **got valid.
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, release);
        auto with_bytes = read_launcher_file_bytes(context, name);
        ASSERT_TRUE(with_bytes && *with_bytes);
        // The bytes must match the file exactly, padding included, rather than being written out
        // again from the parsed release.
        EXPECT_EQ((*with_bytes)->bytes, c.content);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), *c.message);
      }
    }
  }
}

// --- check_launcher_update against a real HTTPS server ------------------------------------

class CheckTest : public ManifestTest {
 protected:
  test::TlsServer server;
  // Empty until SetUp runs, because it is made from the running server. A derived fixture that
  // overrides SetUp must call this one before using check.
  std::optional<ReleaseSource> source;

  void SetUp() override { source.emplace(test::source_for(server)); }
  // By default this is the automatic check; manual matters to the restart guard tested below.
  Result<std::optional<LauncherUpdate>> check(bool manual = false) {
    return check_launcher_update(context, *source, manual);
  }
  // Signs with the key the context trusts and serves the text at the path the check requests,
  // replacing an earlier offer.
  std::string offer(const Release& release) {
    std::string text = test::signed_text(release, key);
    server.serve("/launcher-windows-x64.json", text);
    return text;
  }
};

// No reply is set up for the path, and that must count as "no update" rather than as a failure.
// Exactly one request may be made, with no-cache so that a cache on the way has to revalidate
// before answering.
TEST_F(CheckTest, NothingPublishedIsNoUpdate) {
  auto got = check();
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_FALSE(*got);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/launcher-windows-x64.json");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_TRUE(test::names_in(folder.path()).empty());
}

TEST_F(CheckTest, OnlyANewerBuildIsAnUpdate) {
  // The older build and the equal one; both are validly signed, so only the version comparison can
  // turn them down.
  for (std::uint64_t version : {6u, 7u}) {
    offer(release_of_size(version, 100, 100));
    auto got = check();
    ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
    EXPECT_FALSE(*got) << version;
  }
  // The bytes are kept as delivered, white space and unknown members included.
  Release newer = release_of_size(8, 100, 100);
  std::string text = test::signed_text(newer, key);
  // Position 1 is just after the opening brace, so the text remains valid JSON. The signature must
  // still verify, which means it cannot depend on the raw bytes of the file.
  text.insert(1, "\n  \"note\": [1, {\"x\": null}],\n ");
  server.serve("/launcher-windows-x64.json", text);
  auto got = check();
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->release, newer);
  EXPECT_EQ((*got)->manifest, text);
}

TEST_F(CheckTest, FailuresOfTheFetchAndTheManifestAreReturned) {
  // A server error must surface as an error, unlike the case where nothing is published.
  server.reply("/launcher-windows-x64.json", test::Reply::status_only(500));
  auto unavailable = check();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), release_text::manifest_unavailable);

  Release game = release_of_size(8, 100, 100);
  game.platform = "windows-x64";
  offer(game);
  auto wrong = check();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), manifest_text::wrong_platform);
}

TEST_F(CheckTest, ReceiptAndRestartGuards) {
  Release offered = release_of_size(8, 100, 100);
  // Same version 8 as the offer but a different hash, to show that the guards compare more than
  // the version.
  Release other_hash = offered;
  other_hash.hash = std::string(64, 'c');
  struct Case {
    const char* name;
    std::optional<std::string> receipt;
    std::optional<std::string> pending;
    bool manual;
    std::optional<std::string_view> message;  // nullopt: the update is offered
  };
  // A verified receipt blocks the offer if its version is higher, or equal with another hash: 9
  // against 8 conflicts, 6 against 8 does not. A receipt that cannot be read or verified is
  // ignored instead of blocking updates. A pending file blocks only if it names the very release
  // on offer and the check is automatic; a manual check may try again.
  const Case cases[] = {
      {"fresh", {}, {}, false, std::nullopt},
      {"receipt of a higher version", test::signed_text(release_of_size(9, 100, 100), key), {},
       false, launcher_text::version_conflict},
      {"receipt of the same version, another hash", test::signed_text(other_hash, key), {},
       false, launcher_text::version_conflict},
      {"receipt of the same release", test::signed_text(offered, key), {}, false, std::nullopt},
      {"receipt of an older version", test::signed_text(release_of_size(6, 100, 100), key), {},
       false, std::nullopt},
      {"unreadable receipt", "garbage", {}, false, std::nullopt},
      {"badly signed higher receipt",
       test::signed_text(release_of_size(9, 100, 100), test::generate_test_key()), {}, false,
       std::nullopt},
      {"oversized receipt", std::string(4'194'305, ' '), {}, false, std::nullopt},
      {"pending the same release", {}, test::signed_text(offered, key), false,
       launcher_text::restart_failed},
      {"pending the same release, manual check", {}, test::signed_text(offered, key), true,
       std::nullopt},
      {"pending another release", {}, test::signed_text(other_hash, key), false, std::nullopt},
      {"unreadable pending", {}, "garbage", false, std::nullopt},
  };
  offer(offered);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left behind. fs::remove reports no error for a missing file, so
    // the first round works too.
    fs::remove(folder / "current.json");
    fs::remove(folder / "pending.json");
    if (c.receipt) write_text(folder / "current.json", *c.receipt);
    if (c.pending) write_text(folder / "pending.json", *c.pending);
    // Taken after the row's files are written and before the check, so any file the check adds or
    // removes shows up as a difference.
    auto before = test::names_in(folder.path());
    auto got = check(c.manual);
    if (!c.message) {
      ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->release, offered);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.message);
    }
    EXPECT_EQ(test::names_in(folder.path()), before) << "a check writes nothing";
    // The list of names would not reveal a rewritten receipt, so its content is compared too.
    if (c.receipt) {
      EXPECT_EQ(read_text(folder / "current.json"), *c.receipt);
    }
  }
}

// --- verify_launcher_build -------------------------------------------------------------

class BuildTest : public ManifestTest {
 protected:
  // key belongs to the base fixture and therefore exists already when this initializer runs.
  test::LauncherBuild build = test::launcher_build(8, key);
};

TEST_F(BuildTest, ACompleteFolderGivesItsExecutable) {
  fs::path placed = test::place_build(context, build);
  auto got = verify_launcher_build(context, placed, build.release);
  ASSERT_TRUE(got) << ::testing::PrintToString(got.error());
  EXPECT_EQ(*got, placed / EXE);
}

TEST_F(BuildTest, AlteredFoldersAreRefused) {
  // alter receives both the folder and the release, so a row can damage the files, the
  // expectations, or both together. A row without a message expects ENOENT.
  struct Case {
    const char* name;
    std::function<void(const fs::path&, Release&)> alter;
    std::optional<std::string_view> message;  // nullopt: an I/O error
    bool makes_a_link = false;
  };
  const Case cases[] = {
      {"package one byte longer",
       [&](const fs::path& f, Release&) { write_text(f / "package.zip", build.package + "x"); },
       launcher_text::wrong_zip_size},
      {"package missing", [](const fs::path& f, Release&) { fs::remove(f / "package.zip"); },
       std::nullopt},
      {"package altered",
       [&](const fs::path& f, Release&) {
         std::string p = build.package;
         // Flips one bit and keeps the length, so the size check passes and the hash has to catch
         // it.
         p[p.size() / 2] ^= 1;
         write_text(f / "package.zip", p);
       },
       launcher_text::checksum_mismatch},
      {"hash in upper case",
       [](const fs::path&, Release& r) {
         // The digits are the same hash value, yet the row must fail: the comparison is
         // case-sensitive.
         for (char& c : r.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       launcher_text::checksum_mismatch},
      {"package of another build",
       [&](const fs::path& f, Release& r) {
         test::LauncherBuild other = test::launcher_build(9, key);
         write_text(f / "package.zip", other.package);
         // Size and hash are made to fit the swapped package, so those checks pass. The release
         // still says version 8 while the package holds build 9, which only the look inside can
         // find.
         r.size = other.release.size;
         r.hash = other.release.hash;
       },
       launcher_text::build_or_key_mismatch},
      {"executable missing", [](const fs::path& f, Release&) { fs::remove(f / EXE); },
       std::nullopt},
      {"executable altered by one byte",
       [&](const fs::path& f, Release&) {
         std::string e = build.executable;
         // Same length with a changed last byte, so a comparison that checks only sizes or stops
         // early would miss it.
         e.back() ^= 1;
         write_text(f / EXE, e);
       },
       launcher_text::executable_mismatch},
      {"executable one byte shorter",
       [&](const fs::path& f, Release&) {
         write_text(f / EXE, build.executable.substr(0, build.executable.size() - 1));
       },
       launcher_text::executable_mismatch},
      {"executable is a folder",
       [](const fs::path& f, Release&) {
         fs::remove(f / EXE);
         fs::create_directory(f / EXE);
       },
       launcher_text::executable_mismatch},
      {"executable is a link to an identical file",
       [&](const fs::path& f, Release&) {
         // The target has the right bytes, so reading through the link would find no difference.
         // The refusal must come from the link itself. The old executable is removed first because
         // create_symlink fails if the name exists.
         write_text(f / "copy.exe", build.executable);
         fs::remove(f / EXE);
         fs::create_symlink(f / "copy.exe", f / EXE);
       },
       launcher_text::executable_mismatch, true},
  };
  std::vector<std::string> not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that need a link are noted and passed over, so the others still run on a host that
    // cannot create links.
    if (c.makes_a_link && test::links_unavailable()) {
      not_run.push_back(c.name);
      continue;
    }
    // Starts each row from an undamaged build; otherwise leftovers such as copy.exe or a folder in
    // place of the executable would carry over.
    fs::remove_all(launcher_build_folder(context, build.release));
    fs::path placed = test::place_build(context, build);
    // A copy, because alter may change it while build.release is needed intact by the next row.
    Release release = build.release;
    c.alter(placed, release);
    auto got = verify_launcher_build(context, placed, release);
    ASSERT_FALSE(got);
    if (c.message) {
      EXPECT_EQ(got.error().message(), *c.message);
    } else {
      EXPECT_EQ(got.error().os_code(), ENOENT) << ::testing::PrintToString(got.error());
    }
  }
  // Reported only after the loop because GTEST_SKIP returns from the test and would drop the
  // remaining rows. Naming the first entry is enough while one row makes a link.
  if (!not_run.empty())
    GTEST_SKIP() << "not run: " << not_run.front() << ": " << *test::links_unavailable();
}

}  // namespace
}  // namespace vesk
