#pragma once
// A private X server for the window tests and what they ask of it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vesk::test {

// Xvfb on a free display number (tests/window/xvfb.sh), stopped when dropped.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }  // ":N"
  bool running() const { return !display_.empty(); }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

struct SizeHints {
  std::optional<std::pair<int, int>> min;
  std::optional<std::pair<int, int>> max;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A client connection to the server.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The viewable top-level window of pid (any process when 0) with this title; 0 when none
  // appears in time.
  unsigned long wait_for_window(pid_t pid, const std::string& title,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string title(unsigned long window);
  Geometry geometry(unsigned long window);
  SizeHints size_hints(unsigned long window);
  // Square sizes of the images in _NET_WM_ICON.
  std::vector<int> icon_sizes(unsigned long window);
  std::pair<int, int> screen_size();
  // The window's pixels, row by row.
  std::vector<Rgb> pixels(unsigned long window);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);

  // Drags a file from another client and drops it on the window at (x, y), by the
  // XDND protocol the way a file manager does.
  struct DropOutcome {
    bool accepted = false;        // the window took the drag (XdndStatus)
    bool finished = false;        // it reported the drop done (XdndFinished)
    bool data_requested = false;  // it asked for the dragged data
  };
  DropOutcome drop_file(unsigned long window, int x, int y, const std::string& uri);

 private:
  void* display_ = nullptr;
};

// Runs xdotool against the display; its exit status.
int xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace vesk::test
