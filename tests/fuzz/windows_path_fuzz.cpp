// The Windows path rules of extraction and of the launcher package: a name they accept stays
// inside the folder, and the two readings of a name agree.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "install/extract.hpp"
#include "launcher/update.hpp"

using namespace vesk;

namespace {

bool separates(char c) { return c == '/' || c == '\\'; }

// The components a Windows path reading keeps, empty and "." ones dropped.
std::vector<std::string> kept_components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !separates(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name = fuzz::as_text(data, size);
  const std::filesystem::path folder = "/base/folder";

  bool plain = is_plain_windows_path(name);
  bool allowed = has_only_allowed_characters(name);
  if (!allowed) FUZZ_CHECK(name.find_first_of(std::string_view("\\:\0", 3)) != name.npos);

  if (plain && allowed) {
    std::filesystem::path joined = (folder / std::filesystem::path(name)).lexically_normal();
    auto inside = joined.lexically_relative(folder);
    FUZZ_CHECK(!inside.empty());
    FUZZ_CHECK(*inside.begin() != "..");
    for (const auto& part : kept_components(name)) FUZZ_CHECK(part != "..");
  }

  auto enclosed = enclosed_components(name);
  if (enclosed) {
    FUZZ_CHECK(name.find('\0') == name.npos);
    std::filesystem::path joined = folder;
    for (const auto& part : *enclosed) {
      FUZZ_CHECK(!part.empty() && part != "." && part != "..");
      for (char c : part) FUZZ_CHECK(!separates(c));
      joined /= part;
    }
    auto inside = joined.lexically_normal().lexically_relative(folder);
    FUZZ_CHECK(inside.empty() || *inside.begin() != "..");
  }
  // A plain name has no "..", so the launcher's reading keeps exactly its components.
  if (plain && name.find('\0') == name.npos) {
    FUZZ_CHECK(enclosed.has_value());
    FUZZ_CHECK(*enclosed == kept_components(name));
  }
  return 0;
}
