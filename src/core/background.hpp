#pragma once
// Background tasks that may outlive the command that started them.

#include <functional>

namespace vesk {

// Runs task on a thread of its own; never waited for by the command.
void start_background(std::function<void()> task);
// Blocks until every background task has ended (the command-line twin before it exits).
void wait_background();

}  // namespace vesk
