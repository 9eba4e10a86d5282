#pragma once
// The page files built into the executable and how a request of the page finds one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vesk::shell {

struct PageFile {
  std::string_view path;                    // served path without the leading "/"
  std::span<const unsigned char> compressed;  // Brotli
  std::uint64_t size = 0;                   // decoded size
};

struct PageTable {
  std::span<const PageFile> files;
  // CSP hash sources ("sha256-<base64>") of the scripts the page may run.
  std::span<const std::string_view> script_hashes;
};

// The page's own origin: every file is served under it and nothing else may be shown.
inline constexpr std::string_view PAGE_SCHEME = "vesk";
inline constexpr std::string_view PAGE_HOST = "launcher";
inline constexpr std::string_view PAGE_START_URI = "vesk://launcher/";

// The page's origin on the web view runtime of Windows. That runtime serves a scheme of its
// own only after a registration at environment creation, so the page lives on a host of its
// own whose every request the shell answers itself: nothing for it ever reaches a network.
inline constexpr std::string_view RUNTIME_PAGE_ORIGIN = "https://launcher.vesk";
inline constexpr std::string_view RUNTIME_PAGE_START_URI = "https://launcher.vesk/";

// Whether a URI (as the web view normalises it) lies on the page's own origin.
bool is_page_uri(std::string_view uri, std::string_view origin = "vesk://launcher");

// The path of a URI on that origin, still percent-encoded, without query or fragment.
std::string_view page_uri_path(std::string_view uri, std::string_view origin);

// The launcher's own page (generated at build time).
const PageTable& launcher_pages();

// The entry with exactly this path, or nullptr.
const PageFile* find_page_file(const PageTable& pages, std::string_view path);

// %XX sequences decoded; a malformed one stays as it is.
std::string percent_decode(std::string_view text);

// The file that answers a request path: one trailing "/" dropped, percent-decoded, empty
// meaning index.html, else without its leading "/"; then the path itself, the path with
// ".html", the path with "/index.html", and finally index.html. nullptr only when not even
// index.html exists.
const PageFile* resolve_page_request(const PageTable& pages, std::string_view request_path);

// The media type by the file name's extension.
std::string_view content_type_for(std::string_view path);
bool is_html_file(std::string_view path);

// The policy's directives but script-src, from page_policy.txt (generated at build time).
extern const std::string_view PAGE_POLICY;
// The policy sent with every HTML page: those directives and the script hash sources.
std::string content_security_policy(const PageTable& pages);

// The file's decoded bytes; fails when the embedded data do not decode to the stored size.
Result<std::string> decode_page_file(const PageFile& file);

}  // namespace vesk::shell
