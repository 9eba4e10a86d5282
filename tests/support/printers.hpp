#pragma once
// How a failing test shows the launcher's own values: the words, not the bytes of the object.
// Every file built against vesk_test_support gets this header first (tests/CMakeLists.txt), so
// that GoogleTest finds these wherever such values are compared.

#include <ostream>

#include "core/errors.hpp"

namespace vesk {

inline void PrintTo(const LocalizedText& text, std::ostream* out) {
  *out << '"' << text.en << "\" / \"" << text.ru << '"';
}

inline void PrintTo(const LauncherError& error, std::ostream* out) {
  *out << error.message();
  for (const LauncherError* cause = error.cause(); cause; cause = cause->cause())
    *out << " <- " << cause->message();
}

}  // namespace vesk
