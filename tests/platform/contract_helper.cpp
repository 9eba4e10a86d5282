// The other process of the platform contract tests. It is started without arguments, as the
// platform starts every process, so it takes its orders from the file "orders" in its working
// folder, one per line, carried out in turn:
//
//   exit N         ends with exit code N (a 32-bit number)
//   abort          ends abnormally, releasing nothing itself
//   where          writes the working folder and the executable's path to "where" (UTF-8)
//   lock NAME      opens NAME and takes the exclusive lock; writes "held" or "busy" to
//                  "lock-result"
//   open NAME      opens NAME for reading and keeps it open
//   wait           writes "waiting", then waits until the file "go" appears
//
// Every result file is replaced in one step, so the test never reads half of one. Missing or
// unknown orders end the process with 99.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::platform::File;

constexpr int BAD_ORDERS = 99;

bool report(const char* name, const std::string& text) {
  return static_cast<bool>(vesk::platform::write_file_atomically(name, text));
}

}  // namespace

int main() {
  std::ifstream in("orders");
  if (!in) return BAD_ORDERS;
  // Handles stay open until the process ends, as a crashing holder's would.
  std::vector<File> held;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string order;
    words >> order;
    if (order.empty()) continue;
    if (order == "exit") {
      std::uint32_t code = 0;
      if (!(words >> code)) return BAD_ORDERS;
      std::exit(static_cast<int>(code));
    } else if (order == "abort") {
      std::abort();
    } else if (order == "where") {
      auto exe = vesk::platform::executable_path();
      if (!exe) return BAD_ORDERS;
      const std::string where =
          vesk::utf8_of(fs::current_path()) + "\n" + vesk::utf8_of(*exe) + "\n";
      if (!report("where", where)) return BAD_ORDERS;
    } else if (order == "lock" || order == "open") {
      const bool lock = order == "lock";
      std::string name;
      if (!(words >> name)) return BAD_ORDERS;
      auto file = vesk::platform::open_file(
          vesk::path_from_utf8(name),
          lock ? vesk::platform::OpenMode::read_write_create : vesk::platform::OpenMode::read);
      if (!file) return BAD_ORDERS;
      held.push_back(std::move(*file));
      if (!lock) continue;
      auto locked = vesk::platform::try_lock_exclusive(held.back());
      if (!locked) return BAD_ORDERS;
      if (!report("lock-result", *locked ? "held" : "busy")) return BAD_ORDERS;
    } else if (order == "wait") {
      if (!report("waiting", "yes")) return BAD_ORDERS;
      // Bounded, so that a test that fails half-way never leaves this process behind.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!fs::exists("go")) {
        if (std::chrono::steady_clock::now() > give_up) return BAD_ORDERS;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      return BAD_ORDERS;
    }
  }
  return 0;
}
