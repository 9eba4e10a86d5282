#pragma once
// Carries answers and channel messages from any thread to the page, in the order posted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "core/records.hpp"

namespace vesk::shell {

class PageQueue : public std::enable_shared_from_this<PageQueue> {
 public:
  enum class Kind { resolve = 0, reject = 1, message = 2 };
  struct Item {
    std::string doc;  // the page document the item is meant for
    Kind kind = Kind::resolve;
    std::uint64_t id = 0;  // call or channel
    std::string json;
  };

  // Any thread.
  void post(Item item);
  // Main thread: where items go; nullptr drops everything from then on.
  void attach(WebKitWebView* view);

 private:
  void schedule();  // with mutex_ held
  void flush();     // main thread
  static void delivered(GObject* source, GAsyncResult* result, gpointer data);

  std::mutex mutex_;
  std::vector<Item> pending_;
  bool scheduled_ = false;
  bool in_flight_ = false;  // one script at a time keeps the order across scripts
  WebKitWebView* view_ = nullptr;
};

// A page channel: each message becomes a call of the channel's onmessage.
class PageChannel : public ProgressChannel {
 public:
  PageChannel(std::shared_ptr<PageQueue> queue, std::string doc, std::uint64_t id)
      : queue_(std::move(queue)), doc_(std::move(doc)), id_(id) {}
  void deliver(const std::string& json) override;

 private:
  std::shared_ptr<PageQueue> queue_;
  std::string doc_;
  std::uint64_t id_;
};

// Runs task on the main thread from the event loop.
void post_to_main(std::function<void()> task);

}  // namespace vesk::shell
