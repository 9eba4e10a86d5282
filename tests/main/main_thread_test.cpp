#include <gtest/gtest.h>

#include <thread>

#include "core/main_thread.hpp"

namespace vesk {
namespace {

bool on_main_thread_elsewhere() {
  bool answer = true;
  std::thread([&answer] { answer = on_main_thread(); }).join();
  return answer;
}

// One test: the mark is the process's own and is never taken back.
TEST(MainThread, OnlyTheMarkedThreadIsTheMainThreadOnceOneIsMarked) {
  EXPECT_TRUE(on_main_thread());
  EXPECT_TRUE(on_main_thread_elsewhere()) << "nothing marked: every thread may pass";
  mark_main_thread();
  EXPECT_TRUE(on_main_thread());
  EXPECT_FALSE(on_main_thread_elsewhere());
}

}  // namespace
}  // namespace vesk
