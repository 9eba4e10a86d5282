/*
 * Keeps the marked thread's id in one atomic that any thread may read; a default id means none is
 * marked.
 */
#include "core/main_thread.hpp"

#include <atomic>
#include <thread>

namespace vesk {

namespace {
std::atomic<std::thread::id> main_thread{};
}  // namespace

void mark_main_thread() { main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() {
  std::thread::id marked = main_thread.load();
  return marked == std::thread::id() || marked == std::this_thread::get_id();
}

}  // namespace vesk
