/*
 * Runs a task on a new pthread with a chosen stack size and blocks until it ends, turning pthread
 * error codes and an escaped exception into a failed Status.
 */
#include "platform/thread.hpp"
#include "platform/errors.hpp"

#include <pthread.h>

namespace vesk::platform {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& task) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes)) return fail(os_error(code));
  if (int code = pthread_attr_setstacksize(&attributes, stack_bytes)) {
    pthread_attr_destroy(&attributes);
    return fail(os_error(code));
  }
  pthread_t thread;
  int code = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        // Nothing may leave the thread as an exception.
        try {
          (*static_cast<const std::function<void()>*>(data))();
        } catch (...) {
          // A non-null result marks the failure for the code after the join; the exception itself
          // is dropped.
          return data;
        }
        return nullptr;
      },
      const_cast<std::function<void()>*>(&task));
  pthread_attr_destroy(&attributes);
  if (code) return fail(os_error(code));
  void* outcome = nullptr;
  // The join also keeps task alive long enough, as the thread holds only a pointer to it.
  if (int joined = pthread_join(thread, &outcome)) return fail(os_error(joined));
  if (outcome) return fail(LauncherError::bare("the start-up task ended abnormally"));
  return {};
}

}  // namespace vesk::platform
