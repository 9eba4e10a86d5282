#pragma once
// The silent hand-over at process start to a committed newer launcher.

namespace vesk {

// Looks for a verified committed launcher newer than this build that is not the running
// executable and starts it. true: it started, and this process must end with status 0
// before any window exists. Every failure is silent and answers false.
bool startup_handover();

}  // namespace vesk
