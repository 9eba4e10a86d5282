#include "platform/thread.hpp"
#include "platform/errors.hpp"
#include "platform/windows/win.hpp"

namespace vesk::platform {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& task) {
  auto body = [](void* data) -> DWORD {
    // Nothing may leave the thread as an exception.
    try {
      (*static_cast<const std::function<void()>*>(data))();
    } catch (...) {
      return 1;
    }
    return 0;
  };
  // The size is the reservation; without the flag it would be only the first commit.
  win::Handle thread(::CreateThread(nullptr, stack_bytes, body,
                                    const_cast<std::function<void()>*>(&task),
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return fail(win::last_error());
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) return fail(win::last_error());
  DWORD outcome = 0;
  if (!::GetExitCodeThread(thread.get(), &outcome)) return fail(win::last_error());
  if (outcome != 0) return fail(LauncherError::bare("the start-up task ended abnormally"));
  return {};
}

}  // namespace vesk::platform
