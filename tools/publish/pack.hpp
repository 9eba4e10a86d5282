#pragma once
// Packing a game folder into a release: the archive, its blocks and the signed manifest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/manifest.hpp"
#include "download/signing.hpp"
#include "core/errors.hpp"
#include "install/chunker.hpp"

namespace vesk::publish {

inline constexpr std::uint64_t MAX_BLOCK = MAX_BLOCK_SIZE;

// One entry of the archive, as found in the game folder.
struct GameEntry {
  std::string name;  // relative, '/'-separated; folders without the trailing '/'
  bool folder = false;
  std::uint32_t mode = 0;  // Unix mode with its file-type bits
  std::uint64_t size = 0;
};

// Every file and folder below root, sorted by name byte for byte (a folder before what it
// holds). Links, devices and names the launcher would refuse to unpack are refused here.
Result<std::vector<GameEntry>> scan_game_folder(const std::filesystem::path& root);

struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Block boundaries over consecutive records (an entry with its header, or the directory at
// the end). A record that does not fit into the rest of the open block starts a new block,
// and one longer than max_block is cut from its own start. So an unchanged large file gives
// the same blocks wherever it moves in the next version, and blocks still average more than
// half of max_block.
std::vector<Span> plan_blocks(const std::vector<Span>& records, std::uint64_t max_block);

// One entry as it was written: its local header at header_at, its data from data_at to end,
// and the archive offsets where the data's blocks end (the last one is end; none for an
// entry without data).
struct EntryLayout {
  std::string name;
  std::uint64_t header_at = 0;
  std::uint64_t data_at = 0;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> cuts;
};

// Content-defined blocks: each entry's header has a block of its own and its data is cut
// where its cuts say, so a changed entry costs its header block and its changed data. Small
// entries (at most small bytes, header included) share blocks, which close after an entry
// whose name says so, so that adding one small file regroups only its neighbours. The
// directory and the end records follow in blocks of their own. No block exceeds MAX_BLOCK.
std::vector<Span> plan_entry_blocks(const std::vector<EntryLayout>& entries,
                                    std::uint64_t archive_size, std::uint64_t small);

// The block sizes when none are given: 512 KiB between 128 KiB and 4 MiB, chosen with
// vesk-bench-tool chunk-study (README): of 768 edits at random places, 2.5 % of 16-byte
// changes and 5.1 % of 1 MiB insertions into random data fetched more than 1.1 x ideal + two
// average blocks, against 4.9 % and 5.2 % with 256 KiB and 5.3 % and 7.7 % with 1 MiB, with
// a manifest half the size of 256 KiB's. The average is doubled (up to 2 MiB) for games so
// large that the manifest would outgrow the launcher's 4 MiB limit (more than 32768 blocks
// of about 95 bytes each).
ChunkSizes default_block_sizes(std::uint64_t unpacked);

enum class Chunking {
  content,  // content-defined blocks, Deflate resynchronised at the cuts
  fixed,    // fixed blocks of max_block bytes, one Deflate stream per entry
};

struct GameOptions {
  std::filesystem::path input;
  std::filesystem::path output;
  std::uint64_t version = 0;
  std::string archive;  // the archive's file name
  Chunking chunking = Chunking::content;
  std::optional<ChunkSizes> sizes;          // content-defined blocks; default_block_sizes
  std::uint64_t max_block = MAX_BLOCK;      // fixed blocks
  bool deflate = true;
  int level = 6;
  unsigned threads = 0;                     // 0: one per core
  std::optional<std::filesystem::path> previous;  // the manifest of the build players have
};

struct PublishedGame {
  Signed manifest;
  std::filesystem::path archive_path;
  std::filesystem::path manifest_path;
  std::size_t entries = 0;
  std::string preview;  // what players of the previous build fetch, when one was given
};

// Writes <archive> and windows-x64.json into the output folder (each replaced in one step,
// the archive first), reading every file once to pack it and the archive once to hash it.
Result<PublishedGame> publish_game(const GameOptions& options, const KeyPair& key);

}  // namespace vesk::publish
