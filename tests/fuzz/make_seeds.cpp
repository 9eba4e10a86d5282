// Writes the seed corpora: small inputs of the shapes the tests use, valid ones and the
// refusals the rules name, so that each target starts at its interesting edges.
// Run from the build folder: bin/fuzz_make_seeds ../tests/fuzz/corpus

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "download/release_source.hpp"
#include "download/signing.hpp"
#include "fuzz_check.hpp"
#include "install/zip_writer.hpp"
#include "platform/files.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vesk;

namespace {

// write_zip works on a path, so the archive goes through a file in a temporary folder and comes
// back as bytes. A failed write ends the whole program with status 1; corpora that main has
// already written stay on disk.
std::string zip_of(const std::vector<ZipWriterEntry>& entries, ZipWriterOptions options = {}) {
  test::TempDir dir;
  auto written = write_zip(dir / "seed.zip", entries, options);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    std::exit(1);
  }
  return test::read_text(dir / "seed.zip");
}

// With deflate off the data stands in the archive byte for byte, so a mutation of those bytes
// changes the content directly instead of breaking a compressed stream.
ZipWriterEntry stored(std::string name, std::string data) {
  auto entry = ZipWriterEntry::file(std::move(name), std::move(data));
  entry.deflate = false;
  return entry;
}

std::vector<std::string> archives() {
  // Mode 0120777 is a Unix symbolic link (0120000) with permissions 0777; the entry's data,
  // "target", is where the link points.
  auto link = ZipWriterEntry::file("game/link", "target", 0120777);
  auto descriptor = ZipWriterEntry::file("game/d.bin", "described later");
  descriptor.overrides.data_descriptor = true;
  auto sized_folder = ZipWriterEntry::directory("data/");
  // A folder entry that declares five bytes although it carries no data.
  sized_folder.overrides.uncompressed_size = 5;
  auto bad_crc = stored("crc.bin", "abc");
  // The true CRC-32 of "abc" is 0x352441C2, so the declared 1 cannot match.
  bad_crc.overrides.crc32 = 1;
  auto dos = ZipWriterEntry::file("DOS.TXT", "dos");
  // The high byte of 20 is 0, the MS-DOS host, so the external attributes are DOS flags (0x20 is
  // the archive bit) and hold no Unix mode.
  dos.overrides.version_made_by = 20;
  dos.overrides.external_attributes = 0x20;
  // The position here becomes the seed's number in write_corpus: the empty archive is seed-00, the
  // link seed-07. An insertion in the middle renumbers all that follow.
  return {
      zip_of({}),
      zip_of({stored("a.txt", "hello")}),
      zip_of({ZipWriterEntry::file("OrvelVesk.exe", std::string(300, 'x') + "game", 0100755),
              ZipWriterEntry::directory("data/"),
              ZipWriterEntry::file("data/sub/pak0.bin", "0123456789"),
              ZipWriterEntry::file("data/empty.bin", "")}),
      zip_of({stored("a/./b", "dot"), stored("a//c", "double")}),
      zip_of({stored("same.txt", "first"), stored("same.txt", "second!")}),
      zip_of({stored("Case.txt", "one"), stored("case.TXT", "two")}),
      zip_of({sized_folder, stored("data/f", "x")}),
      zip_of({link}),
      zip_of({descriptor}),
      zip_of({bad_crc}),
      zip_of({dos}),
      zip_of({stored("../up.txt", "climb")}),
      zip_of({ZipWriterEntry::file("big.bin", std::string(2000, 'z'))}, {.level = 6, .force_zip64 = true, .comment = {}}),
  };
}

std::vector<std::string> launcher_packages() {
  std::string key_hex = encode_hex(fuzz::fuzz_key().public_key);
  // Holds both texts that the launcher package target looks for in an accepted executable:
  // "Launcher 7" and the public key in hex.
  std::string body = "MZ Launcher " + std::to_string(fuzz::FUZZ_LAUNCHER_VERSION) + " " + key_hex;
  std::string exe(settings::LAUNCHER_EXECUTABLE);
  // The first two differ only in compression. The others each break one condition the target
  // checks: the exact entry name, a single entry, and the announced build, 6 instead of 7.
  return {
      zip_of({ZipWriterEntry::file(exe, body, 0100755)}),
      zip_of({stored(exe, body)}),
      zip_of({stored("./" + exe, body)}),
      zip_of({stored(exe, body), stored("extra.dll", "x")}),
      zip_of({stored(exe, "MZ Launcher 6 " + key_hex)}),
  };
}

Release release(std::string platform, std::uint64_t version, std::string archive,
                std::vector<std::uint64_t> chunk_sizes) {
  Release r;
  r.platform = std::move(platform);
  r.version = version;
  r.archive = std::move(archive);
  r.unpacked = 1000;
  r.hash = std::string(64, 'a');
  for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
    // The size is the sum of the chunks, so the two always agree: 4'194'304 and 17 give 4'194'321.
    r.size += chunk_sizes[i];
    // 63 letters and one digit keep the hash at 64 hex characters; the digit differs between
    // neighbouring chunks and repeats after ten.
    r.chunks.push_back({chunk_sizes[i], std::string(63, 'b') + static_cast<char>('0' + i % 10)});
  }
  return r;
}

std::vector<std::string> manifests() {
  const auto& key = fuzz::fuzz_key();
  auto signed_of = [&](const Release& r) { return stored_form(sign_release(r, key.secret_key)); };
  Release game = test::release_of("PK\x05\x06 archive bytes", 42, 10, 8);
  Release launcher = release("launcher-windows-x64", 7, "OrvelVesk-Launcher-windows-x64-7.zip", {64});
  Release two_chunks = release("windows-x64", 99'999'999'999'999, "OrvelVesk-1.2_b.zip",
                               {4'194'304, 17});
  std::string spaced = signed_of(game);
  // Position 1 is just after the opening brace, where white space changes the text but not the
  // JSON value.
  spaced.insert(1, " \n\t");
  std::string unknown = signed_of(game);
  // The trailing comma joins the extra member to the first real one.
  unknown.insert(1, "\"note\":[1,{\"x\":null}],");
  Signed s = sign_release(game, key.secret_key);
  // The array form of every level, as the strict reader also takes it.
  std::string arrays = "[[\"windows-x64\",42,\"" + game.archive + "\"," + std::to_string(game.size) +
                       "," + std::to_string(game.unpacked) + ",\"" + game.hash + "\",[";
  // Each chunk becomes [size,"hash"], with a comma before all but the first.
  for (std::size_t i = 0; i < game.chunks.size(); ++i)
    arrays += (i ? ",[" : "[") + std::to_string(game.chunks[i].size) + ",\"" +
              game.chunks[i].hash + "\"]";
  // Closes the chunk list and the release, then adds the signature made over the same game record.
  arrays += "]],\"" + s.signature + "\"]";
  return {signed_of(game), signed_of(launcher), signed_of(two_chunks), spaced, unknown, arrays,
          "{\"release\":{},\"signature\":\"\"}"};
}

// The folder is not emptied first, so a shortened list leaves the higher-numbered seeds of an
// earlier run in place.
void write_corpus(const fs::path& folder, const std::vector<std::string>& seeds) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%02zu", i);
    test::write_text(folder / name, seeds[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  fs::path corpus = argv[1];
  auto zips = archives();
  write_corpus(corpus / "zip_reader", zips);
  write_corpus(corpus / "extract", zips);
  write_corpus(corpus / "launcher_package", launcher_packages());
  write_corpus(corpus / "manifest", manifests());
  // The empty text is valid hex of zero bytes; "abc" fails by its odd length, "zz" and "0g" by
  // their digits.
  write_corpus(corpus / "hex", {"", "00ff", "DEADbeef0123456789", "abc", "zz", "0g"});
  // A single backslash before u is resolved by the compiler, so the Cyrillic letters are written
  // as themselves; a doubled one leaves a JSON escape for the parser, including the NUL, a
  // surrogate pair and a lone surrogate.
  write_corpus(corpus / "folder_json",
               {"\"/home/player/Orvel Vesk\"", "\"C:\\\\Games\\\\Orvel Vesk\"",
                " \"D:\\\\\u0418\u0433\u0440\u044b\\\\Orvel Vesk\"\r\n", "\"a\\u0000b\"",
                "\"\\u00e9\\ud83d\\ude00\\/\\t\"", "\"\"", "\"x\" y", "[\"x\"]", "\"\\ud800\""});
  write_corpus(corpus / "url_origin",
               {"https://127.0.0.1:18443", "https://Download.OrvelVesk.game/path?x#y",
                "http://[::1]:80/", "https://user:pw@host:443/a", "file:///x", "https://0x7f.1/",
                " \thttps://a\tb.example\n", "ws://example:8080", "https://[fe80::1%25eth0]/",
                "https://xn--e1afmkfd.example/", "mailto:x@y"});
  // The explicit length 3 keeps the NUL and the "b"; a plain literal would end at "a".
  write_corpus(corpus / "windows_path",
               {"a/b.txt", "../x", "/x", "C:x", "./x", "a/../b", "a/./b", "a//b", "a\\b",
                "file.txt:stream", "\\\\server\\share\\f", "Game/Data/pak0.bin", "data/",
                std::string("a\0b", 3), "..", "a/..", "\\x", "OrvelVeskLauncher.exe"});
  return 0;
}
