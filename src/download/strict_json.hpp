#pragma once
// The strict reader of manifest text: exactly the Signed, Release and Chunk shapes, nothing
// guessed.

#include <string_view>

#include "download/manifest.hpp"

namespace vesk {

// One JSON value holding a Signed record (object or array form at every level), surrounded by
// space, tab, LF or CR only. Unknown members are skipped. Errors are bare, with the reader's
// own message.
Result<Signed> read_signed_json(std::string_view text);

}  // namespace vesk
