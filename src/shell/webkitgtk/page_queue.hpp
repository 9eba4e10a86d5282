#pragma once
// Carries answers and channel messages from any thread to the page, in the order posted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"

namespace vesk::shell {

class PageQueue : public std::enable_shared_from_this<PageQueue> {
 public:
  // Any thread.
  void post(PageItem item);
  // Main thread: where items go; nullptr drops everything from then on.
  void attach(WebKitWebView* view);
  // Main thread: the page's web process ended. What was meant for that page is dropped, and
  // a delivery it never finished no longer holds back the next page's.
  void page_gone();

 private:
  void schedule();  // with mutex_ held
  void flush();     // main thread
  static void delivered(GObject* source, GAsyncResult* result, gpointer data);

  std::mutex mutex_;
  std::vector<PageItem> pending_;
  bool scheduled_ = false;
  bool in_flight_ = false;  // one script at a time keeps the order across scripts
  std::uint64_t page_ = 0;  // counts the pages that have gone, so a late callback is told apart
  WebKitWebView* view_ = nullptr;
};

// Runs task on the main thread from the event loop.
void post_to_main(std::function<void()> task);

}  // namespace vesk::shell
