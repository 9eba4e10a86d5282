/*
 * Gathers items from any thread and hands them to the web view in batches, one script at a time.
 * post() appends under the mutex and schedules a flush on the main thread; flush() takes the whole
 * backlog and starts a script; delivered() schedules the next flush if more has come in meanwhile.
 */
#include "shell/webkitgtk/page_queue.hpp"

#include <cassert>
#include <functional>

#include "core/main_thread.hpp"

namespace vesk::shell {

void post_to_main(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  // GLib calls the last function when the source is removed, so the task is freed after its single
  // run, and also if it never runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void PageQueue::post(PageItem item) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(item));
  // While a script is running nothing is scheduled here; delivered() finds the backlog and does
  // it.
  if (!scheduled_ && !in_flight_) schedule();
}

void PageQueue::attach(WebKitWebView* view) {
  assert(on_main_thread());
  std::lock_guard lock(mutex_);
  view_ = view;
  if (!view_) pending_.clear();
}

void PageQueue::page_gone() {
  assert(on_main_thread());
  std::lock_guard lock(mutex_);
  // The new number makes delivered() ignore a callback of the old page, which would otherwise
  // clear in_flight_ while the next page's script is still running.
  ++page_;
  pending_.clear();
  in_flight_ = false;
}

namespace {
struct Delivery {
  std::shared_ptr<PageQueue> queue;
  std::uint64_t page;
};
}  // namespace

void PageQueue::schedule() {
  scheduled_ = true;
  post_to_main([self = shared_from_this()] { self->flush(); });
}

void PageQueue::flush() {
  assert(on_main_thread());
  std::vector<PageItem> items;
  WebKitWebView* view = nullptr;
  std::uint64_t page = 0;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (!view_) {
      pending_.clear();
      return;
    }
    if (pending_.empty()) return;
    items.swap(pending_);
    view = view_;
    page = page_;
    in_flight_ = true;
  }
  // Built and started after the lock is released, so other threads can go on posting meanwhile.
  std::string script =
      "window." + std::string(BRIDGE_DELIVER) + "(" + delivery_json(items) + ");void 0";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &PageQueue::delivered,
                                      new Delivery{shared_from_this(), page});
}

void PageQueue::delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that is gone or reloading has no use for the items; nothing to report.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  PageQueue& queue = *delivery->queue;
  std::lock_guard lock(queue.mutex_);
  if (delivery->page != queue.page_) return;
  queue.in_flight_ = false;
  if (!queue.pending_.empty() && !queue.scheduled_) queue.schedule();
}


}  // namespace vesk::shell
