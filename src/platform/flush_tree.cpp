#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace vesk::platform {

namespace {
// Enough to keep a device's queue busy; more threads only add journal contention.
constexpr std::size_t FLUSH_THREADS = 4;
// Write-back hints waiting beyond this many are dropped: the flush of the file covers them.
constexpr std::size_t MAX_WAITING_HINTS = 2 * FLUSH_THREADS;
// Flushes queued or running beyond this many make the caller wait: each may hold an open
// handle, and small files are written far faster than they are flushed.
constexpr std::size_t MAX_FLUSHES = 4 * FLUSH_THREADS;
}  // namespace

struct FlushPool::State {
  std::mutex guard;
  std::condition_variable wake;     // a job is queued, or the pool ends
  std::condition_variable settled;  // no job is queued or running
  std::condition_variable room;     // a flush has ended
  std::deque<std::pair<std::function<Status()>, bool>> jobs;  // (job, is a hint)
  std::size_t hints = 0;       // hints queued
  std::size_t flushes = 0;     // flushes queued or running
  std::size_t unfinished = 0;  // jobs queued or running
  std::size_t idle = 0;
  bool ending = false;
  Status first_failure;
  // std::thread, not jthread: the fuzz build's libc++ 16 has no jthread.
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(guard);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return ending || !jobs.empty(); });
      --idle;
      if (jobs.empty()) return;
      auto [job, hint] = std::move(jobs.front());
      jobs.pop_front();
      if (hint) --hints;
      lock.unlock();
      Status done = job();
      job = nullptr;  // its handle is closed before the job counts as finished
      lock.lock();
      if (!hint) {
        if (!done && first_failure) first_failure = done;
        --flushes;
        room.notify_one();
      }
      if (--unfinished == 0) settled.notify_all();
    }
  }

  void queue(std::function<Status()> job, bool hint) {
    std::unique_lock lock(guard);
    if (hint) {
      if (hints >= MAX_WAITING_HINTS) return;
      ++hints;
    } else {
      room.wait(lock, [&] { return flushes < MAX_FLUSHES; });
      ++flushes;
    }
    ++unfinished;
    jobs.emplace_back(std::move(job), hint);
    if (idle == 0 && threads.size() < FLUSH_THREADS) threads.emplace_back([this] { run(); });
    else wake.notify_one();
  }
};

FlushPool::FlushPool() : state_(std::make_unique<State>()) {}

FlushPool::~FlushPool() {
  (void)wait();
  {
    std::lock_guard lock(state_->guard);
    state_->ending = true;
  }
  state_->wake.notify_all();
  for (std::thread& thread : state_->threads) thread.join();
}

void FlushPool::start_writeback(const File& file, std::uint64_t offset, std::uint64_t length) {
  // No handle copied for a hint the host would drop.
  if (!File::starts_writeback()) return;
  auto copy = file.duplicate();
  if (!copy) {
    file.start_writeback(offset, length);
    return;
  }
  auto shared = std::make_shared<File>(std::move(*copy));
  state_->queue([shared, offset, length]() -> Status {
    shared->start_writeback(offset, length);
    return {};
  }, true);
}

void FlushPool::flush(File file) {
  auto shared = std::make_shared<File>(std::move(file));
  state_->queue([shared] { return shared->flush(); }, false);
}

void FlushPool::flush(fs::path path, bool folder) {
  state_->queue([path = std::move(path), folder] {
    return folder ? flush_folder(path) : flush_file(path);
  }, false);
}

Status FlushPool::wait() {
  std::unique_lock lock(state_->guard);
  state_->settled.wait(lock, [&] { return state_->unfinished == 0; });
  return std::exchange(state_->first_failure, Status{});
}

namespace {
// The folders below root and root itself, and, when files is given, the regular files.
Status list_tree(const fs::path& root, std::vector<fs::path>& folders,
                 std::vector<fs::path>* files) {
  folders.push_back(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = it->symlink_status(ec).type();
    if (ec) break;
    if (kind == fs::file_type::directory) folders.push_back(it->path());
    else if (kind == fs::file_type::regular && files) files->push_back(it->path());
  }
  if (ec) return fail(LauncherError::os(ec));
  return {};
}

Status flush_all(FlushPool& pool, std::vector<fs::path>& paths, bool folders) {
  for (fs::path& path : paths) pool.flush(std::move(path), folders);
  return pool.wait();
}
}  // namespace

Status flush_tree(const fs::path& root) {
  std::vector<fs::path> files, folders;
  if (auto listed = list_tree(root, folders, &files); !listed) return listed;
  FlushPool pool;
  // Files first: a folder's flush then also covers the sizes its entries settled on.
  if (auto flushed = flush_all(pool, files, false); !flushed) return flushed;
  return flush_all(pool, folders, true);
}

Status flush_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  if (auto listed = list_tree(root, folders, nullptr); !listed) return listed;
  FlushPool pool;
  return flush_all(pool, folders, true);
}

}  // namespace vesk::platform
