
/*
 * Checks how builds move through a game folder: an unpacked staging folder and a download.partial
 * become a build folder with its own signed record, and current.json names the build in use. The
 * fixture gives each test a fresh folder and signing key, and its helpers lay down the state
 * commit_build starts from. Later tests imitate interrupted runs by writing leftovers by hand,
 * then check which are deleted, kept or recovered. Deletion rests on a signed record or an exact
 * name, so many cases assert that something stays.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "install/builds.hpp"
#include "support/host.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

class BuildsTest : public ::testing::Test {
 protected:
  test::TestKey key = test::generate_test_key();
  TempDir dir;
  // Initialized from dir, so it must stay declared after it. The space in the name runs every test
  // through a path that contains one.
  fs::path game_folder = dir / "Orvel Vesk";
  void SetUp() override { fs::create_directories(game_folder); }

  // Different archive text gives a different release under the same version, which is how tests
  // build two releases that share a number but not a folder name.
  Signed signed_release(std::uint64_t version, std::string_view archive = "archive bytes") {
    return test::sign(test::release_of(archive, version, 100), key);
  }
  // A staging folder as extraction leaves it, with the archive in download.partial.
  StagingFolder staged(bool complete = true) {
    // EXPECT is used because a gtest ASSERT can't return from a function with a result. The
    // returned object owns the folder: when it goes out of scope uncommitted, the folder is
    // deleted, so callers scope it with care.
    auto staging = create_staging_folder(game_folder);
    EXPECT_TRUE(staging);
    if (complete) test::write_game_files(staging->game());
    write_text(game_folder / "download.partial", "archive bytes");
    return std::move(*staging);
  }
};

TEST_F(BuildsTest, ReadInstallRecord) {
  // A missing current.json is a success holding an empty optional, so callers can tell "nothing
  // installed" from "record unreadable", which is an error.
  auto none = read_install_record(game_folder, key.public_key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Signed record = signed_release(5);
  write_text(game_folder / "current.json", stored_form(record));
  auto read = read_install_record(game_folder, key.public_key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, record);

  // Another key: the record is refused, not treated as absent.
  auto other = read_install_record(game_folder, test::generate_test_key().public_key);
  ASSERT_FALSE(other);
  EXPECT_EQ(localize_error(other.error()), manifest_text::bad_signature);

  // Over 4 MiB is refused before it is read; exactly 4 MiB is read (and here fails to parse).
  write_text(game_folder / "current.json", std::string(4'194'305, ' '));
  // 4'194'305 is 4 MiB plus one byte, the smallest size over the limit.
  auto oversized = read_install_record(game_folder, key.public_key);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(localize_error(oversized.error()), builds_text::invalid_record);
  // The same valid record padded with trailing spaces to exactly 4'194'304 bytes: the limit is
  // inclusive and the padding doesn't spoil the record.
  std::string padded = stored_form(record);
  padded.resize(4'194'304, ' ');
  write_text(game_folder / "current.json", padded);
  auto limit = read_install_record(game_folder, key.public_key);
  ASSERT_TRUE(limit && *limit);
}

// The folder name joins the version and the first 16 characters of the 64-character hash. The rest
// of each hash is filled with another character, so a longer or shifted cut would show in the
// name.
TEST_F(BuildsTest, BuildFolderName) {
  Release r;
  r.version = 7;
  r.hash = std::string(16, 'f') + std::string(48, '0');
  EXPECT_EQ(build_folder_of(game_folder, r), game_folder / "build-7-ffffffffffffffff");
  r.version = 42;
  r.hash = "0123456789abcdef" + std::string(48, 'a');
  EXPECT_EQ(build_folder_of(game_folder, r).filename(), "build-42-0123456789abcdef");
}

// Each failing case removes one file from a complete tree and expects that file's relative path,
// with forward slashes, in both languages. Both project names are tried because the inner folders
// carry the project's name while the launched executable stays at the top.
TEST_F(BuildsTest, GameCommandRequiredFiles) {
  struct Case {
    const char* name;
    const char* project;
    const char* removed;  // relative to the game folder; nullptr: complete
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {"Tessarine complete", "Tessarine", nullptr, nullptr},
      {"OrvelVesk complete", "OrvelVesk", nullptr, nullptr},
      {"executable", "Tessarine", "OrvelVesk.exe", "Missing OrvelVesk.exe"},
      {"bridge only", "Tessarine", "Tessarine/Binaries/Win64/uebridge.exe",
       "Missing Tessarine/Binaries/Win64/uebridge.exe"},
      {"shipping", "OrvelVesk", "OrvelVesk/Binaries/Win64/OrvelVesk-Win64-Shipping.exe",
       "Missing OrvelVesk/Binaries/Win64/OrvelVesk-Win64-Shipping.exe"},
      {"pak", "OrvelVesk", "OrvelVesk/Content/Paks/OrvelVesk-Windows.ucas",
       "Missing OrvelVesk/Content/Paks/OrvelVesk-Windows.ucas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder for each case, so a file removed by one case can't make the next one fail.
    TempDir d;
    fs::path game = d / "game";
    test::write_game_files(game, c.project);
    if (c.removed) fs::remove(game / c.removed);
    auto command = game_command(game);
    if (!c.message) {
      ASSERT_TRUE(command) << command.error().message();
      EXPECT_EQ(command->executable, game / "OrvelVesk.exe");
      EXPECT_EQ(command->working_folder, game);
    } else {
      ASSERT_FALSE(command);
      LocalizedText text = localize_error(command.error());
      EXPECT_EQ(text.en, c.message);
      // Adding 8 skips "Missing ", leaving the bare path to follow the Russian word.
      EXPECT_EQ(text.ru, std::string("Отсутствует ") + (c.message + 8));
    }
  }
}

// A required file may be a link, but what counts is its target: a link to nowhere is reported as
// missing although its name exists, and a link to a real file passes.
TEST_F(BuildsTest, GameCommandFollowsLinks) {
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::path game = dir / "game";
  test::write_game_files(game);
  fs::remove(game / "Tessarine/Binaries/Win64/uebridge.exe");
  fs::create_symlink("nowhere", game / "Tessarine/Binaries/Win64/uebridge.exe");
  auto dangling = game_command(game);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(localize_error(dangling.error()).en, "Missing Tessarine/Binaries/Win64/uebridge.exe");
  fs::remove(game / "Tessarine/Binaries/Win64/uebridge.exe");
  // The target is relative, so it resolves in the link's own folder, where the shipping executable
  // sits.
  fs::create_symlink("OrvelVesk-Win64-Shipping.exe", game / "Tessarine/Binaries/Win64/uebridge.exe");
  EXPECT_TRUE(game_command(game));
}

TEST(SpaceNeeded, CountsTheRestOfTheArchiveTheFilesAndTheReserve) {
  struct Case {
    std::uint64_t size, unpacked, partial, need;
  };
  // The need is the rest of the archive, plus the unpacked files, plus a reserve of 33'554'432
  // bytes. First case: 600'000'000 + 3'000'000'000 + 33'554'432 = 3'633'554'432. In the last case
  // the rest is 0, not a negative number wrapped round to a huge one.
  const Case cases[] = {
      {1'000'000'000, 3'000'000'000, 400'000'000, 3'633'554'432},
      {1'000'000'000, 3'000'000'000, 0, 4'033'554'432},
      {1'000, 1, 5'000, 33'554'433},  // a longer partial file counts as the archive
  };
  for (const Case& c : cases) {
    Release r;
    r.size = c.size;
    r.unpacked = c.unpacked;
    EXPECT_EQ(space_needed(r, c.partial), c.need);
  }
  EXPECT_EQ(builds_text::not_enough_space(34).en, "Not enough disk space. 34 MB required.");
  EXPECT_EQ(builds_text::not_enough_space(34).ru, "Недостаточно места. Нужно 34 МБ");
}

TEST_F(BuildsTest, RequiredSpaceRefusesWhatDoesNotFit) {
  Release r;
  r.size = 1'000'000'000;
  // 128 GiB, chosen to exceed the free space of an ordinary test volume; where it doesn't, the
  // test skips below.
  r.unpacked = 137'438'953'472;
  std::uint64_t free = fs::space(game_folder).available;
  // A sparse partial download counts by its length.
  write_text(game_folder / "download.partial", "");
  // Growing an empty file sets its length without writing 400 MB of data.
  fs::resize_file(game_folder / "download.partial", 400'000'000);
  std::uint64_t need = space_needed(r, 400'000'000);
  if (free >= need) GTEST_SKIP() << "this volume has room for " << need << " bytes";
  auto refused = required_space(game_folder, r);
  // The message rounds up to whole megabytes, so the user is never told a figure below the need:
  // 138'072'507'904 bytes become 138'073 MB.
  ASSERT_FALSE(refused);
  EXPECT_EQ(localize_error(refused.error()),
            builds_text::not_enough_space((need + 999'999) / 1'000'000));
  // The partial is now longer than the archive, so only 1 byte and the reserve are needed,
  // 33'554'433 bytes in all.
  r.unpacked = 1;
  r.size = 1;
  EXPECT_TRUE(required_space(game_folder, r));
}

// The inner scope ends the staging object's life without a commit, and its destructor must then
// remove the whole tree, including the nested file written here.
TEST_F(BuildsTest, StagingFolderIsRemovedUnlessCommitted) {
  fs::path path;
  {
    auto staging = create_staging_folder(game_folder);
    ASSERT_TRUE(staging);
    path = staging->path();
    EXPECT_TRUE(path.filename().string().starts_with("ov-stage-"));
    // Nine characters of prefix and six of random suffix. remove_leftovers accepts exactly this
    // length, so the two must change together.
    EXPECT_EQ(path.filename().string().size(), 15u);
    EXPECT_TRUE(fs::is_directory(staging->game()));
    write_text(staging->game() / "deep/file", "x");
  }
  EXPECT_FALSE(fs::exists(path));
}

// After a commit the archive has become cache.zip in the build folder, and the same record is
// stored twice: in the build as release.json and beside it as current.json.
TEST_F(BuildsTest, CommitFirstBuild) {
  Signed record = signed_release(5);
  auto staging = staged();
  ASSERT_TRUE(commit_build(game_folder, staging, record, std::nullopt, key.public_key));
  fs::path build = game_folder / ("build-5-" + record.release.hash.substr(0, 16));
  EXPECT_EQ(read_text(build / "release.json"), stored_form(record));
  EXPECT_EQ(read_text(game_folder / "current.json"), stored_form(record));
  EXPECT_EQ(read_text(build / "cache.zip"), "archive bytes");
  EXPECT_TRUE(fs::exists(build / "game/OrvelVesk.exe"));
  EXPECT_FALSE(fs::exists(game_folder / "download.partial"));
  // The staging object is still alive here, so the folder is gone because the commit moved it, not
  // because the destructor ran.
  EXPECT_FALSE(fs::exists(staging.path()));
  // The full listing catches any temporary file left behind. It is sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(game_folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{build.filename().string(), "current.json"}));
}

// A refused package must not cost the user the download: the staging folder goes, while
// download.partial stays and no current.json appears. The cause keeps the name of the missing file
// behind the general message.
TEST_F(BuildsTest, IncompletePackageIsRefusedAndPartialStays) {
  Signed record = signed_release(5);
  fs::path staging_path;
  {
    auto staging = staged(false);
    staging_path = staging.path();
    auto refused = commit_build(game_folder, staging, record, std::nullopt, key.public_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(localize_error(refused.error()), builds_text::incomplete_package);
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->message(), "Missing OrvelVesk.exe");
  }
  EXPECT_FALSE(fs::exists(staging_path));
  EXPECT_EQ(read_text(game_folder / "download.partial"), "archive bytes");
  EXPECT_FALSE(fs::exists(game_folder / "current.json"));
}

TEST_F(BuildsTest, ExistingBuildFolderReplacedOnlyWhenItHoldsTheSameRelease) {
  Signed record = signed_release(5);
  fs::path build = build_folder_of(game_folder, record.release);

  // Left by a process that ended before current.json was written: replaced.
  write_text(build / "release.json", stored_form(record));
  // A file no package contains. If it survived, the new build would have been merged into the old
  // folder instead of replacing it.
  write_text(build / "stale", "x");
  {
    auto staging = staged();
    ASSERT_TRUE(commit_build(game_folder, staging, record, std::nullopt, key.public_key));
  }
  EXPECT_FALSE(fs::exists(build / "stale"));
  EXPECT_TRUE(fs::exists(build / "cache.zip"));

  // Another release in the folder: refused, the staging folder goes, the partial stays.
  fs::remove(game_folder / "current.json");
  // The record is properly signed and has the same version, but its hash is of another archive, so
  // it doesn't match the release being committed. current.json was removed first so that its
  // absence below proves the refused commit wrote none.
  write_text(build / "release.json", stored_form(signed_release(5, "other archive")));
  {
    auto staging = staged();
    auto refused = commit_build(game_folder, staging, record, std::nullopt, key.public_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(localize_error(refused.error()), builds_text::folder_in_use);
  }
  EXPECT_TRUE(fs::exists(game_folder / "download.partial"));
  EXPECT_FALSE(fs::exists(game_folder / "current.json"));

  // A link in its place: refused, and the link's target is untouched.
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::remove_all(build);
  fs::path elsewhere = dir / "elsewhere";
  // The target holds the very record being committed, so the content would pass as the same
  // release. The refusal can only come from the folder being a link.
  write_text(elsewhere / "release.json", stored_form(record));
  fs::create_directory_symlink(elsewhere, build);
  {
    auto staging = staged();
    auto refused = commit_build(game_folder, staging, record, std::nullopt, key.public_key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(localize_error(refused.error()), builds_text::folder_in_use);
  }
  EXPECT_TRUE(fs::exists(elsewhere / "release.json"));
}

// The old build is deleted only if its release.json is correctly signed and matches the previous
// record. Lack of proof doesn't fail the update: every case expects the commit to succeed and
// current.json to name the new build.
TEST_F(BuildsTest, PreviousBuildRemovedOnlyOnProof) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old, const Signed& previous)> tamper;
    bool removed;
  };
  const Case cases[] = {
      {"proved", [](const fs::path&, const Signed&) {}, true},
      {"release.json missing", [](const fs::path& old, const Signed&) { fs::remove(old / "release.json"); }, false},
      {"release.json of another build",
       [this](const fs::path& old, const Signed&) {
         // Signed by the right key and also version 5, so only the comparison with the previous
         // record can tell it apart.
         write_text(old / "release.json", stored_form(signed_release(5, "different")));
       },
       false},
      {"release.json badly signed",
       [](const fs::path& old, const Signed& previous) {
         Signed forged = previous;
         // Picks a digit that differs from the present one, so the signature changes whatever it
         // was.
         forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
         write_text(old / "release.json", stored_form(forged));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds from the previous case would otherwise still be here.
    fs::remove_all(game_folder);
    fs::create_directories(game_folder);
    Signed previous = signed_release(5);
    {
      auto staging = staged();
      ASSERT_TRUE(commit_build(game_folder, staging, previous, std::nullopt, key.public_key));
    }
    fs::path old = build_folder_of(game_folder, previous.release);
    c.tamper(old, previous);
    Signed next = signed_release(6, "new archive");
    {
      auto staging = staged();
      ASSERT_TRUE(commit_build(game_folder, staging, next, previous, key.public_key));
    }
    EXPECT_EQ(fs::exists(old), !c.removed);
    EXPECT_EQ(read_text(game_folder / "current.json"), stored_form(next));
  }
}

TEST_F(BuildsTest, OlderBuildsLeftBehindAreRemovedOnlyOnProof) {
  auto commit = [&](const Signed& record, const std::optional<InstallRecord>& previous) {
    auto staging = staged();
    ASSERT_TRUE(commit_build(game_folder, staging, record, previous, key.public_key));
  };
  Signed v5 = signed_release(5, "archive 5");
  Signed v6 = signed_release(6, "archive 6");
  Signed v7 = signed_release(7, "archive 7");
  commit(v5, std::nullopt);
  // As a run killed between the switch to 6 and the deletion of 5 leaves it.
  commit(v6, std::nullopt);
  // Committing 6 without naming a previous record leaves build 5 in place, which is the state the
  // killed run would leave.
  fs::path b5 = build_folder_of(game_folder, v5.release);
  ASSERT_TRUE(fs::exists(b5));
  // Older folders that do not prove what they are stay.
  fs::path misnamed = game_folder / "build-4-0000000000000000";
  // A valid, correctly signed record of version 5 under a folder name that says version 4: name
  // and record must agree.
  fs::copy(b5, misnamed, fs::copy_options::recursive);
  // Here the name is right but the record can't be parsed. The next folder has a matching name and
  // release, signed by an unknown key.
  fs::path unsigned_build = build_folder_of(game_folder, signed_release(3).release);
  write_text(unsigned_build / "release.json", "not a record");
  Release foreign = test::release_of("archive 2", 2, 100);
  fs::path foreign_copy = build_folder_of(game_folder, foreign);
  write_text(foreign_copy / "release.json",
             stored_form(test::sign(foreign, test::generate_test_key())));

  // One commit removes both the build named as previous and the still older build 5, which no
  // argument mentions.
  commit(v7, v6);
  EXPECT_FALSE(fs::exists(build_folder_of(game_folder, v6.release)));
  EXPECT_FALSE(fs::exists(b5));
  EXPECT_TRUE(fs::exists(misnamed));
  EXPECT_TRUE(fs::exists(unsigned_build));
  EXPECT_TRUE(fs::exists(foreign_copy));
  EXPECT_TRUE(fs::exists(build_folder_of(game_folder, v7.release) / "game/OrvelVesk.exe"));
  for (const auto& e : fs::directory_iterator(game_folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("ov-stage-")) << e.path();
}

// A leftover's name is the prefix followed by exactly six ASCII letters or digits, case-sensitive
// in the prefix, and its kind must fit: staging names are folders, temporary names are files. Each
// refused case breaks one or two of these conditions, since anything else in the folder may belong
// to the user.
TEST_F(BuildsTest, LeftoversOfKilledRunsAreRemovedByTheirNamesOnly) {
  struct Case {
    const char* name;
    bool folder;
    bool removed;
  };
  const Case cases[] = {
      {"ov-stage-Ab3xZ9", true, true},    {".tmpQ1w2E3", false, true},
      {"ov-stage-Ab3xZ", true, false},    {"ov-stage-Ab3xZ90", true, false},
      {"ov-stage-Ab-xZ9", true, false},   {"ov-stage-Ab3xZ9x", false, false},
      {"ov-stage-aaaaaa", false, false},  {".tmpQ1w2E3", true, false},
      {".tmpQ1w2E", false, false},        {".TMPQ1w2E3", false, false},
      {"build-5-0123456789abcdef", true, false}, {"download.partial", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_folder);
    fs::create_directories(game_folder);
    fs::path entry = game_folder / c.name;
    // Writing a nested file makes the entry a folder that isn't empty, so removal has to be
    // recursive.
    if (c.folder) write_text(entry / "game" / "file", "x");
    else write_text(entry, "x");
    remove_leftovers(game_folder, STAGING_PREFIX, TEMPORARY_PREFIX);
    EXPECT_EQ(fs::exists(entry), !c.removed);
  }
  // A link with a leftover's name is not followed: the link stays, its target too.
  if (auto why = test::links_unavailable()) GTEST_SKIP() << *why;
  fs::path outside = dir / "outside";
  write_text(outside / "keep", "x");
  // "Link01" is a well-formed suffix, so the name alone would match.
  fs::create_directory_symlink(outside, game_folder / "ov-stage-Link01");
  remove_leftovers(game_folder, STAGING_PREFIX, TEMPORARY_PREFIX);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_symlink(game_folder / "ov-stage-Link01"));
}

TEST_F(BuildsTest, DiscardedFolderLeavesNothingUnderItsName) {
  fs::path build = game_folder / "build-5-0123456789abcdef";
  write_text(build / "release.json", "record");
  write_text(build / "game" / "OrvelVesk.exe", "x");
  // The game folder must end up empty, so a copy moved aside under the staging prefix would fail
  // the test as well.
  ASSERT_TRUE(discard_folder(build, STAGING_PREFIX));
  EXPECT_FALSE(fs::exists(build));
  EXPECT_TRUE(fs::is_empty(game_folder));
  EXPECT_FALSE(discard_folder(build, STAGING_PREFIX)) << "a missing folder is an error";
}

// Recovery moves a leftover cache.zip to download.partial, sparing a new download. It happens only
// if no partial exists, the leftover's build isn't complete yet, and its version isn't older than
// the recorded one: 5 against a recorded 5 is a repair, 5 against 6 is a replaced build.
TEST_F(BuildsTest, AnArchiveLeftInAStagingFolderIsRecoveredOnlyForABuildStillToCome) {
  Signed v5 = signed_release(5, "archive 5");
  Signed v6 = signed_release(6, "archive 6");
  struct Case {
    const char* name;
    const Signed* leftover;
    std::optional<Signed> record;
    bool build_complete;
    bool partial_present;
    bool recovered;
  };
  const Case cases[] = {
      {"first install", &v6, std::nullopt, false, false, true},
      {"update", &v6, v5, false, false, true},
      {"repair of the recorded build", &v5, v5, false, false, true},
      {"the old build moved aside after an update", &v5, v6, false, false, false},
      {"its build is complete already", &v6, v5, true, false, false},
      {"a download.partial is there", &v6, v5, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_folder);
    fs::create_directories(game_folder);
    fs::path leftover = game_folder / "ov-stage-Left01";
    write_text(leftover / "release.json", stored_form(*c.leftover));
    write_text(leftover / "cache.zip", "verified archive");
    // Fills the build folder that the leftover's release maps to, so there is nothing left to
    // install from the archive.
    if (c.build_complete) test::write_game_files(build_folder_of(game_folder, c.leftover->release) / "game");
    if (c.partial_present) write_text(game_folder / "download.partial", "newer partial");
    recover_archive(game_folder, c.record, key.public_key);
    // A recovered archive must be gone from the staging folder: it is moved, not copied.
    EXPECT_EQ(fs::exists(leftover / "cache.zip"), !c.recovered);
    if (c.recovered) {
      EXPECT_EQ(read_text(game_folder / "download.partial"), "verified archive");
    }
    if (c.partial_present) {
      EXPECT_EQ(read_text(game_folder / "download.partial"), "newer partial");
    }
  }
}

}  // namespace
}  // namespace vesk
