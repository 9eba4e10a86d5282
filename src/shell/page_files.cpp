/*
 * Finds the embedded file that answers a request of the page and supplies what the response needs:
 * the decoded bytes, the content type and the security policy. A URI is checked against the origin
 * and cut down to its path; resolve_page_request then decodes the path and tries several names in
 * the table. No state is kept between calls, and a returned PageFile pointer points into the
 * caller's table.
 */
#include "shell/page_files.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace vesk::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the last path segment counts: "a.b/c" has no extension, and "x.min.js" gives "js".
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Only the first argument is lowered, and only in ASCII, so the second must already be in lower
// case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The page's content types; text types say UTF-8 so that nothing guesses an encoding.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> media_types{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

}  // namespace

bool is_page_uri(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size() || !equals_ignoring_case(uri.substr(0, origin.size()), origin))
    return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string_view page_uri_path(std::string_view uri, std::string_view origin) {
  if (!is_page_uri(uri, origin)) return {};
  std::string_view rest = uri.substr(origin.size());
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest;
}

const PageFile* find_page_file(const PageTable& pages, std::string_view path) {
  for (const PageFile& file : pages.files)
    if (file.path == path) return &file;
  return nullptr;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const PageFile* resolve_page_request(const PageTable& pages, std::string_view request_path) {
  // "/" becomes empty here and so means index.html, while "/about/" becomes "about" after the next
  // steps and is tried as "about", "about.html" and "about/index.html".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (const PageFile* file = find_page_file(pages, candidate)) return file;
  // An unknown path gets the start page, not an error, so callers cannot tell a missing file from
  // this result.
  return find_page_file(pages, "index.html");
}

std::string_view content_type_for(std::string_view path) {
  std::string_view extension = extension_of(path);
  for (const auto& [known, type] : media_types)
    if (equals_ignoring_case(extension, known)) return type;
  return "application/octet-stream";
}

bool is_html_file(std::string_view path) {
  std::string_view extension = extension_of(path);
  return equals_ignoring_case(extension, "html") || equals_ignoring_case(extension, "htm");
}

std::string content_security_policy(const PageTable& pages) {
  std::string policy(PAGE_POLICY);
  policy += "; script-src";
  // Without hashes the directive must still name a source: 'none' forbids every script.
  if (pages.script_hashes.empty()) {
    policy += " 'none'";
  } else {
    for (std::string_view hash : pages.script_hashes) {
      policy += " '";
      policy += hash;
      policy += '\'';
    }
  }
  return policy;
}

Result<std::string> decode_page_file(const PageFile& file) {
  std::string out(static_cast<std::size_t>(file.size), '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written; a stream
  // shorter than the stored size shows up in that number.
  std::size_t decoded = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer is exactly the stored size, so a longer stream fails here as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size())
    return fail(LauncherError::bare("the page file " + std::string(file.path) +
                                    " is damaged"));
  return out;
}

}  // namespace vesk::shell
