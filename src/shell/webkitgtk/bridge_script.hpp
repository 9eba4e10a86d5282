#pragma once
// The page bridge (bridge.js), built into the executable.

#include <string_view>

namespace vesk::shell {

extern const std::string_view BRIDGE_SCRIPT;  // NUL-terminated

}  // namespace vesk::shell
