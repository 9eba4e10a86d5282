#pragma once
// Shared pieces of the platform contract suite, which every platform backend must pass. The
// test bodies use only the platform layer and std::filesystem; what needs a second process
// runs contract_helper.cpp through the platform's own process start.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"

namespace vesk::test {

namespace fs = std::filesystem;

inline fs::path contract_helper() { return bin("vesk-platform-helper"); }

// What the contract leaves to the host.
struct HostFacts {
  // Exit codes a process can report whole (POSIX keeps the low 8 bits).
  std::uint32_t exit_code_mask;
  // The code of a process that ends through std::abort.
  std::uint32_t abort_code;
  // A file open elsewhere refuses being replaced (classic Windows, where the backend retries
  // for a while instead).
  bool open_target_blocks_replace;
};
#ifdef _WIN32
inline constexpr HostFacts host{0xFFFFFFFFu, 3, true};
#else
inline constexpr HostFacts host{0xFFu, 128 + 6, false};
#endif

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The whole file as text through the platform's reader; "" when it cannot be read.
inline std::string contents(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string();
}

// The helper running in folder with the given orders, on a thread of its own. Dropping it
// lets a waiting helper go and waits for its end, so a failed test leaves nothing running.
class HelperRun {
 public:
  HelperRun(const fs::path& folder, std::string_view orders) : folder_(folder) {
    fs::create_directories(folder_);
    EXPECT_TRUE(platform::write_file_atomically(folder_ / "orders", orders));
    done_ = std::async(std::launch::async,
                       [exe = contract_helper(), folder = folder_] {
                         return platform::run_and_wait(exe, folder);
                       });
  }
  ~HelperRun() {
    if (done_.valid()) {
      go();
      done_.wait();
    }
  }
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  // Ends the helper's "wait".
  void go() { (void)platform::write_file_atomically(folder_ / "go", "go"); }

  // The text of a file the helper writes, once it is there; nullopt when the helper ended
  // without it or it took longer than a minute.
  std::optional<std::string> await_file(std::string_view name) {
    const fs::path path = folder_ / name;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      if (fs::exists(path)) return contents(path);
      if (done_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
        return fs::exists(path) ? std::optional(contents(path)) : std::nullopt;
    }
    return std::nullopt;
  }

  // The exit code, after the helper has ended.
  Result<std::uint32_t> exit_code() { return done_.get(); }

 private:
  fs::path folder_;
  std::future<Result<std::uint32_t>> done_;
};

}  // namespace vesk::test
