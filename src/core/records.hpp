#pragma once
// The records the launcher sends to the page, and the progress channel that carries them.

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace vesk {

struct Release;

struct LauncherState {
  std::string launcher;
  std::string path;
  bool local = false;
  std::optional<std::uint64_t> installed;
  std::optional<std::uint64_t> available;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::optional<LocalizedText> error;
  bool fresh_install = false;  // never written to JSON
  // The run handed over to a newer launcher; the process is ending and nothing is answered.
  bool handed_over = false;  // never written to JSON
};

struct ProgressUpdate {
  std::string phase;  // "download", "extract" or "launcher"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
};

std::string to_json(const LocalizedText& text);
std::string to_json(const LauncherState& state);
std::string to_json(const ProgressUpdate& update);

// Carries progress text to the page (or to standard output for the command-line twin).
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  // May throw or fail silently; send_progress shields the sender from both.
  virtual void deliver(const std::string& json) = 0;
};

// Best effort: a missing or failing channel never stops the work.
void send_progress(ProgressChannel* channel, const ProgressUpdate& update) noexcept;

struct ProgressTarget {
  ProgressChannel* channel = nullptr;
  const Release* release = nullptr;
};

}  // namespace vesk
