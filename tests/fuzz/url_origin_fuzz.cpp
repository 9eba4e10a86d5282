// The URL origin rule: an origin is itself a URL whose origin it is, and it carries no
// credentials, path, query or fragment.

#include <cstdint>
#include <string>

#include "download/release_source.hpp"
#include "fuzz_check.hpp"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto origin = url_origin(fuzz::as_text(data, size));
  if (!origin) return 0;
  if (*origin == "null") return 0;
  auto scheme_end = origin->find("://");
  FUZZ_CHECK(scheme_end != std::string::npos && scheme_end > 0);
  std::string_view rest = std::string_view(*origin).substr(scheme_end + 3);
  FUZZ_CHECK(!rest.empty());
  FUZZ_CHECK(rest.find_first_of("/\\?#@") == std::string_view::npos);
  for (char c : *origin) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 || c < 0);
  auto again = url_origin(*origin);
  FUZZ_CHECK(again && *again == *origin);
  return 0;
}
