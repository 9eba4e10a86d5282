#pragma once
// The thread that owns the window and the page. Code with a "main thread only" contract
// asserts on_main_thread(), so that a debug build stops at the first call from elsewhere.

namespace vesk {

// Called first thing in main: this thread is the main thread from now on.
void mark_main_thread();

// Whether the calling thread is the main thread; true while none is marked (a test program
// that drives the window from its own main does not need to mark it).
bool on_main_thread();

}  // namespace vesk
