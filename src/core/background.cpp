/*
 * Runs each task on a detached thread and keeps a count of those still running, on which
 * wait_background sleeps until it is zero.
 */
#include "core/background.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk {

namespace {
std::mutex mutex;
std::condition_variable idle;
int running = 0;
}  // namespace

void start_background(std::function<void()> task) {
  {
    // Counted before the thread exists, so a wait_background called right after the start cannot
    // miss the task.
    std::lock_guard lock(mutex);
    ++running;
  }
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A background task has nobody to report to.
    }
    std::lock_guard lock(mutex);
    --running;
    idle.notify_all();
  }).detach();
}

void wait_background() {
  std::unique_lock lock(mutex);
  idle.wait(lock, [] { return running == 0; });
}

}  // namespace vesk
