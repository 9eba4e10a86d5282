#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"

namespace vesk::platform {

namespace {
// Enough to keep a device's queue busy; more threads only add journal contention.
constexpr std::size_t FLUSH_THREADS = 4;

Status flush_all(const std::vector<fs::path>& paths, Status (*flush)(const fs::path&)) {
  std::atomic<std::size_t> next{0};
  std::mutex guard;
  Status first_failure;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
      if (auto flushed = flush(paths[i]); !flushed) {
        std::lock_guard lock(guard);
        if (first_failure) first_failure = flushed;
        return;
      }
    }
  };
  std::size_t helpers = std::min(FLUSH_THREADS, paths.size()) - (paths.empty() ? 0 : 1);
  // std::thread, not jthread: the fuzz build's libc++ 16 has no jthread.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return first_failure;
}
}  // namespace

Status flush_tree(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = it->symlink_status(ec).type();
    if (ec) break;
    if (kind == fs::file_type::directory) folders.push_back(it->path());
    else if (kind == fs::file_type::regular) files.push_back(it->path());
  }
  if (ec) return fail(LauncherError::os(ec));
  // Files first: a folder's flush then also covers the sizes its entries settled on.
  if (auto flushed = flush_all(files, flush_file); !flushed) return flushed;
  return flush_all(folders, flush_folder);
}

}  // namespace vesk::platform
