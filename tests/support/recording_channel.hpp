#pragma once
// A progress channel that keeps every message it is given, safe to feed from another thread.

#include <mutex>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace vesk::test {

class RecordingChannel : public ProgressChannel {
 public:
  void deliver(const std::string& json) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(json);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace vesk::test
