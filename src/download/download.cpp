#include "download/download.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/errors.hpp"
#include "platform/sha256.hpp"

namespace vesk {

namespace {
constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;
}  // namespace

DownloadProgress game_download_progress(const ProgressTarget& target) {
  return {target.channel, "download", target.release ? target.release->size : 0, false};
}

DownloadProgress launcher_download_progress(ProgressChannel* channel, const Release& package) {
  return {channel, "launcher", package.size, true};
}

Status download_archive(ReleaseSource& source, const Release& release,
                        const std::filesystem::path& target,
                        std::optional<PreviousArchive> previous,
                        const DownloadProgress& progress) {
  // The caller's handle on the previous archive is ours now and closes when we return.
  std::optional<PreviousArchive> old = std::move(previous);

  auto kind = platform::entry_kind(target);
  if (!kind) return fail(kind.error());
  if (*kind == platform::EntryKind::link) return fail(download_text::invalid_cache_path);

  // A link put in place after the check above is refused by the open itself.
  auto opened = platform::open_file(target, platform::OpenMode::read_write_no_link);
  if (!opened) {
    if (platform::is_link_refused(opened.error())) return fail(download_text::invalid_cache_path);
    return fail(opened.error());
  }
  platform::File file = std::move(*opened);
  auto length = file.size();
  if (!length) return fail(length.error());
  std::uint64_t existing = *length;

  // Where each block of the previous release sits; a repeated hash keeps its later offset.
  std::unordered_map<std::string, std::uint64_t> index;
  if (old) {
    std::uint64_t offset = 0;
    for (const Chunk& chunk : old->release.chunks) {
      index[chunk.hash] = offset;
      offset += chunk.size;
    }
  }
  auto indexed = [&](const Chunk& chunk) { return old && index.contains(chunk.hash); };

  const auto& chunks = release.chunks;
  // One buffer for every block, as large as the largest, so that it never grows mid-way.
  std::vector<std::uint8_t> block;
  std::uint64_t largest = 0;
  for (const Chunk& chunk : chunks) largest = std::max(largest, chunk.size);
  block.reserve(static_cast<std::size_t>(largest));
  std::uint64_t unsent_from = 0;  // where the bytes start whose write-back was not started
  platform::Sha256 file_digest;
  std::optional<ArchiveStream> response;
  std::uint64_t downloaded = 0;
  std::uint64_t w = 0;

  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    const std::uint64_t l = chunk.size;
    block.resize(l);
    bool in_place = false;
    bool write = true;

    if (existing >= w + l) {
      if (file.read_exact_at(w, block) && platform::sha256_hex(block) == chunk.hash) {
        in_place = true;
        write = false;
      }
    }
    if (!in_place) {
      if (w < existing) {
        // Everything from here on is discarded, even bytes that would have verified.
        if (auto cut = file.truncate(w); !cut) return fail(cut.error());
        existing = w;
      }
      bool copied = false;
      if (indexed(chunk)) {
        if (old->archive.read_exact_at(index[chunk.hash], block) &&
            platform::sha256_hex(block) == chunk.hash) {
          copied = true;
          response.reset();
        }
      }
      if (!copied) {
        if (!response) {
          // One request for this block and every following one that must come from the server.
          std::uint64_t last = w + l - 1;
          for (std::size_t j = i + 1; j < chunks.size() && !indexed(chunks[j]); ++j)
            last += chunks[j].size;
          auto opened_range = open_archive_range(source, release, w, last);
          if (!opened_range) return fail(opened_range.error());
          response.emplace(std::move(*opened_range));
        }
        if (auto got = response->read_exact(block); !got)
          return fail(LauncherError::explained(download_text::interrupted, got.error()));
        if (platform::sha256_hex(block) != chunk.hash) return fail(download_text::block_mismatch);
        downloaded += l;
        // The next block can be copied locally: this run's request ends here.
        if (i + 1 < chunks.size() && indexed(chunks[i + 1])) response.reset();
      }
    }
    if (write) {
      if (auto put = file.write_at(w, block); !put) return fail(put.error());
      // The device writes while the next blocks arrive, so the closing flush finds little.
      if (w + l - unsent_from >= WRITEBACK_STEP) {
        file.start_writeback(unsent_from, w + l - unsent_from);
        unsent_from = w + l;
      }
    }
    file_digest.update(block);
    ProgressUpdate update{progress.phase, w + l, progress.total,
                          progress.downloaded_mirrors_done ? w + l : downloaded};
    send_progress(progress.channel, update);
    w += l;
  }
  response.reset();

  // The unpacking that follows must not find this buffer still held.
  std::vector<std::uint8_t>().swap(block);
  if (file_digest.finish_hex() != release.hash) return fail(download_text::checksum_mismatch);
  if (auto cut = file.truncate(release.size); !cut) return fail(cut.error());
  if (auto flushed = file.flush(); !flushed) return fail(flushed.error());
  return {};
}

}  // namespace vesk
