// folder.json: a path that is read is whole (no NUL to cut it at), is written back to text that
// reads as the same path, and that text is stable.

#include <cstdint>
#include <string>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "main/context.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = parse_folder_choice(fuzz::as_text(data, size));
  if (!path) return 0;
  const std::string& bytes = path->native();
  FUZZ_CHECK(bytes.find('\0') == std::string::npos);

  auto text = folder_choice_text(*path);
  FUZZ_CHECK(text.has_value() == is_valid_utf8(bytes));
  if (!text) return 0;
  auto again = parse_folder_choice(*text);
  FUZZ_CHECK(again && *again == *path && again->native() == bytes);
  auto text_again = folder_choice_text(*again);
  FUZZ_CHECK(text_again && *text_again == *text);
  return 0;
}
