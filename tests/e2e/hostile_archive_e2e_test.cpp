// Signed archives that a Windows game package must never be: the whole synchronize flow
// refuses each one with its message, writes nothing outside its staging folder, removes the
// staging folder and keeps the verified download for the next attempt.

#include <functional>

#include "e2e/e2e_release.hpp"
#include "install/zip_writer.hpp"

namespace vesk::e2e {
namespace {

using test::read_text;
using test::write_text;

// Tests compare the whole error object, so both languages have to match, not just one of them.
const json invalid_path = {{"en", "Invalid path in ZIP"}, {"ru", "Недопустимый путь ZIP"}};
const json unexpected_link = {{"en", "Unexpected link in Windows ZIP"},
                              {"ru", "Ссылка в Windows ZIP"}};
const json incorrect_size = {{"en", "Incorrect ZIP size"}, {"ru", "Неверная длина ZIP"}};
const json extraction_failed = {{"en", "Extraction failed"}, {"ru", "Ошибка распаковки"}};

// One refused archive: the entry that spoils it and the error the launcher must answer with. The
// entry is built by a function because the outside folder exists only while a test runs, long
// after this table was filled.
struct Hostile {
  const char* name;
  // The bad entry; it comes after the good files, so that the staging folder holds
  // something when the refusal comes.
  std::function<ZipWriterEntry(const fs::path& outside)> entry;
  json error;
  std::int64_t unpacked_adjustment = 0;  // added to the declared sizes for the manifest
};

// Changes a copy and returns it, so that a table row can adjust an entry's overrides within a
// single expression.
ZipWriterEntry with(ZipWriterEntry entry, std::function<void(ZipWriterEntry&)> change) {
  change(entry);
  return entry;
}

// The rows copy the error objects above, so those must stay defined before this table: such
// objects are initialised in the order in which they stand in the file.
const Hostile hostile_cases[] = {
    // From <game folder>/ov-stage-XXXXXX/game five levels up is the data folder.
    {"climbing", [](const fs::path&) { return ZipWriterEntry::file("../../../../../climb.txt", "x"); },
     invalid_path},
    {"climbing inside a name",
     [](const fs::path&) { return ZipWriterEntry::file("Tessarine/../../../../../../climb.txt", "x"); },
     invalid_path},
    {"absolute",
     [](const fs::path& outside) { return ZipWriterEntry::file((outside / "abs.txt").string(), "x"); },
     invalid_path},
    {"drive relative", [](const fs::path&) { return ZipWriterEntry::file("C:drive.txt", "x"); },
     invalid_path},
    {"drive absolute", [](const fs::path&) { return ZipWriterEntry::file("C:/drive.txt", "x"); },
     invalid_path},
    {"leading dot", [](const fs::path&) { return ZipWriterEntry::file("./dot.txt", "x"); },
     invalid_path},
    {"backslash", [](const fs::path&) { return ZipWriterEntry::file("Tessarine\\back.txt", "x"); },
     invalid_path},
    {"backslash climbing",
     [](const fs::path&) { return ZipWriterEntry::file("..\\..\\..\\..\\..\\climb.txt", "x"); },
     invalid_path},
    {"colon", [](const fs::path&) { return ZipWriterEntry::file("notes.txt:stream", "x"); },
     invalid_path},
    {"link",
     [](const fs::path& outside) {
       // Mode 0120777 marks a symbolic link, whose content is its target. Following it would lead
       // out of the staging folder into one that the test later expects to be empty.
       return ZipWriterEntry::file("Tessarine/link", outside.string(), 0120777);
     },
     unexpected_link},
    {"data descriptor",
     [](const fs::path&) {
       return with(ZipWriterEntry::file("late.bin", std::string(5000, 'd')),
                   [](ZipWriterEntry& e) { e.overrides.data_descriptor = true; });
     },
     incorrect_size},
    {"total above the declared sizes",
     [](const fs::path&) { return ZipWriterEntry::file("plain.bin", "plain"); }, incorrect_size,
     1},
    {"total below the declared sizes",
     [](const fs::path&) { return ZipWriterEntry::file("plain.bin", "plain"); }, incorrect_size,
     -1},
    {"entry longer than declared",
     [](const fs::path&) {
       // 6000 bytes are stored but 5999 declared. The test adds the declared number to the
       // manifest's total, so the totals agree and only the extraction can reveal the difference.
       return with(ZipWriterEntry::file("long.bin", std::string(6000, 'l')),
                   [](ZipWriterEntry& e) { e.overrides.uncompressed_size = 5999; });
     },
     extraction_failed},
    {"entry shorter than declared",
     [](const fs::path&) {
       // The reverse case: one byte more is declared than the data holds, again with a manifest
       // total that agrees.
       return with(ZipWriterEntry::file("short.bin", std::string(6000, 's')),
                   [](ZipWriterEntry& e) { e.overrides.uncompressed_size = 6001; });
     },
     extraction_failed},
};

class HostileArchiveTest : public ReleaseTest, public ::testing::WithParamInterface<Hostile> {};

// Builds a signed release from good files plus one bad entry, runs the launcher twice, and checks
// the answer and every place where a file could have landed.
TEST_P(HostileArchiveTest, IsRefusedAndLeavesOnlyTheDownload) {
  const Hostile& c = GetParam();
  // A real folder outside the launcher's data, used as the target by the absolute path and by the
  // link.
  test::TempDir outside;
  fs::path good = work / "good";
  make_game(good, {});

  std::vector<ZipWriterEntry> entries;
  std::uint64_t declared = 0;
  for (const char* name : {"OrvelVesk.exe", "Tessarine/Binaries/Win64/uebridge.exe",
                           "Tessarine/Binaries/Win64/OrvelVesk-Win64-Shipping.exe",
                           "Tessarine/Content/Paks/Tessarine-Windows.ucas"}) {
    entries.push_back(ZipWriterEntry::from_file(name, good / name, 0100755));
    declared += fs::file_size(good / name);
  }
  ZipWriterEntry bad = c.entry(outside.path());
  // Counts what the entry claims, not what it holds: an overridden size wins over the length of
  // the data. Otherwise the cases with a wrong entry length would already differ in the total.
  declared += bad.overrides.uncompressed_size.value_or(bad.data.size());
  entries.push_back(bad);
  fs::path zip = work / "hostile.zip";
  auto written = write_zip(zip, entries);
  ASSERT_TRUE(written) << written.error().message();

  const std::string archive = read_text(zip);
  // An adjustment of -1 works although the sum is unsigned: it wraps around and leaves the total
  // one lower. The two cases that adjust it thus differ from the archive's declared sizes by a
  // single byte.
  Release r = test::release_of(archive, 5, declared + c.unpacked_adjustment, 4096);
  write_text(www / r.archive, archive);
  // The signature is valid, so the manifest is accepted and the refusal has to come from the
  // archive's content.
  write_text(www / "windows-x64.json", test::signed_text(r, test::build_key()));

  CliRun run = cli({"synchronize", "--requested"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // A refused archive still counts as an answered command: the status is 0 and the kind is "ok",
  // and the refusal stands in the answer's error field.
  ASSERT_EQ(run.kind, "ok") << run.out;
  EXPECT_EQ(run.answer["error"], c.error) << run.out;
  EXPECT_TRUE(run.answer["installed"].is_null());
  EXPECT_EQ(run.answer["available"], 5);
  // One progress line is expected per chunk, so a download cut short would show here.
  EXPECT_EQ(run.phase("download").size(), r.chunks.size()) << "the download itself succeeded";

  // The verified download stays for the next attempt; the staging folder and everything
  // unpacked into it are gone; nothing landed anywhere else.
  EXPECT_EQ(folder_listing(game_folder()), "download.partial\n");
  EXPECT_EQ(read_text(game_folder() / "download.partial"), archive);
  EXPECT_EQ(folder_listing(outside.path()), "");
  // The full tree is compared, because the climbing paths aim at this very folder: a climb.txt
  // written there would appear as an extra line. Only the lock file and the kept download may
  // remain.
  EXPECT_EQ(folder_listing(data.path()),
            "game.orvelvesk.launcher/\n"
            "game.orvelvesk.launcher/alpha/\n"
            "game.orvelvesk.launcher/alpha/Orvel Vesk/\n"
            "game.orvelvesk.launcher/alpha/Orvel Vesk/download.partial\n"
            "game.orvelvesk.launcher/alpha/lock\n");

  // A second attempt checks the kept download without fetching it again and fails alike.
  server->clear_log();
  CliRun again = cli({"synchronize"});
  EXPECT_EQ(again.answer["error"], c.error);
  // The log was cleared before the second run, so any request for the archive found here would be
  // a new download. Requests for the manifest are allowed.
  for (const auto& e : server->access_log()) EXPECT_NE(e.uri, "/" + r.archive);
  EXPECT_EQ(folder_listing(game_folder()), "download.partial\n");
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, ::testing::ValuesIn(hostile_cases),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "drive relative" becomes "drive_relative". Two cases must
                           // not differ in punctuation alone, because their test names would
                           // collide.
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace vesk::e2e
