#pragma once
// Threads whose stack size matters.

#include <cstddef>
#include <functional>

#include "core/errors.hpp"

namespace vesk::platform {

// Runs task on a new thread with the given stack size and waits for it to end.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& task);

}  // namespace vesk::platform
