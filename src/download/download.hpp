#pragma once
// Block-verified, resumable download of a release archive into a local file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "download/manifest.hpp"
#include "download/release_source.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "platform/files.hpp"

namespace vesk {

namespace download_text {
inline const LocalizedText invalid_cache_path{"Invalid cache path", "Неверный путь к кэшу"};
inline const LocalizedText interrupted{"Download interrupted", "Загрузка прервана"};
inline const LocalizedText block_mismatch{"Block verification failed. Retry the download.",
                                          "Ошибка проверки блока. Повторите загрузку"};
inline const LocalizedText checksum_mismatch{"SHA-256 checksum mismatch",
                                             "Не совпала сумма SHA-256"};
}  // namespace download_text

// The archive of the installed build, whose blocks may be copied instead of fetched.
struct PreviousArchive {
  Release release;
  platform::File archive;  // open for reading
};

struct DownloadProgress {
  ProgressChannel* channel = nullptr;
  std::string phase;  // "download" or "launcher"
  std::uint64_t total = 0;
  // The launcher package reports downloaded equal to done.
  bool downloaded_mirrors_done = false;
};

// The "download" phase of a game install.
DownloadProgress game_download_progress(const ProgressTarget& target);
// The "launcher" phase of a launcher package download.
DownloadProgress launcher_download_progress(ProgressChannel* channel, const Release& package);

// Fills target with the release's archive: blocks already in place are kept while the file's
// verified prefix lasts, blocks of the previous archive are copied, the rest is fetched in one
// range request per run. Every block is verified before it is written, the whole file at the
// end; on success the file is exactly the archive and flushed. Both files are closed before
// this returns.
Status download_archive(ReleaseSource& source, const Release& release,
                        const std::filesystem::path& target,
                        std::optional<PreviousArchive> previous,
                        const DownloadProgress& progress);

}  // namespace vesk
