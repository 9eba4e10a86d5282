#pragma once
// What the window tests share: the private X server, the probe's events, a listener that
// counts connections the page must never make, and the fixture that starts the programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "x11_session.hpp"

namespace vesk::test {

// The server of this test program (started once, before the first test).
extern XServer* x_server;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view TITLE = "Orvel Vesk Launcher";
inline constexpr Rgb BACKGROUND{0x08, 0x13, 0x1E};

// Connections to 127.0.0.1 that the page must never make are counted here.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted_;
          close(client);
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct Event {
  std::string kind;
  std::string name;
  json body;
};

inline std::optional<Event> parse_event(const std::string& line) {
  auto first = line.find(' ');
  if (first == std::string::npos) return std::nullopt;
  Event event{line.substr(0, first), {}, nullptr};
  auto second = line.find(' ', first + 1);
  event.name = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                   : second - first - 1);
  if (second != std::string::npos) event.body = json::parse(line.substr(second + 1));
  return event;
}

// The launcher with a key asks its download server at start (the page's first synchronize);
// no server but one on this machine may be contacted.
inline bool touches_network() {
  std::string_view url = settings::DOWNLOAD_URL;
  return settings::RELEASE_KEY_HEX[0] != '\0' && !url.starts_with("https://127.0.0.1");
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(x_server, nullptr);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }

  Environment environment() const {
    return {{"DISPLAY", x_server->display()},
            {"GDK_BACKEND", "x11"},
            {"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"GSETTINGS_BACKEND", "memory"}};
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& argv) {
    return std::make_unique<Child>(argv, environment());
  }
  std::unique_ptr<Child> start_probe(const std::string& mode, int port = 0) {
    return start({VESK_SHELL_PROBE, mode, std::to_string(port)});
  }

  // The first event of this kind and name, earlier ones kept for later waits; a failure
  // when it does not come.
  Event wait_for(Child& child, const std::string& kind, const std::string& name,
                 std::chrono::milliseconds timeout = 60s) {
    auto matches = [&](const Event& event) { return event.kind == kind && event.name == name; };
    if (auto it = std::find_if(pending_.begin(), pending_.end(), matches); it != pending_.end()) {
      Event event = *it;
      pending_.erase(it);
      return event;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = child.read_line(left);
      if (!line) break;
      auto event = parse_event(*line);
      if (!event) continue;
      if (matches(*event)) return *event;
      pending_.push_back(*event);
    }
    ADD_FAILURE() << "no \"" << kind << " " << name << "\" from the probe";
    return {};
  }

  void send(Child& child, const json& message) { child.write(message.dump() + "\n"); }

  // The exit status; a process that does not end in time is killed and fails the test.
  static int finish(Child& child, std::chrono::milliseconds timeout = 60s) {
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      if (!ended) {
        ADD_FAILURE() << "the process did not end";
        kill(child.pid(), SIGKILL);
      }
    });
    int status = child.wait();
    ended = true;
    watchdog.join();
    return status;
  }

  // Ends the probe through the shell's own exit and returns its status.
  int quit(Child& child, int code = 0) {
    send(child, {{"action", "quit"}, {"code", code}});
    return finish(child);
  }

  TempDir home_;
  std::vector<Event> pending_;
};

// --- the launcher itself ------------------------------------------------------------------

}  // namespace vesk::test
