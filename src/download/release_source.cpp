/*
 * Opens the connection to the release server and makes the two kinds of request sent to it: a
 * whole manifest and a byte range of an archive. connect_release_server accepts a base URL when
 * url_origin, which normalises scheme, host and port, gives back exactly the same text. That
 * comparison is why host parsing here follows the rules of a URL parser in detail. The resulting
 * ReleaseSource carries the base URL and the client, and both request functions add a slash and a
 * file name to that base.
 */
#include "download/release_source.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/settings.hpp"

namespace vesk {

namespace {

// ---- URL origin ---------------------------------------------------------------------------

LauncherError url_error(std::string message) { return LauncherError::bare(std::move(message)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: the origin is opaque
};
constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Applied after percent-decoding, so an encoded delimiter is caught too: "a%2Fb" becomes "a/b" and
// is refused. Bytes from 0x80 up pass.
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text. An incomplete escape such as "%4" is kept as it is,
    // and parse_host then refuses its percent sign.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of a dotted IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // "0x10" reads as 16 and "010" as 8, while a lone "0" stays decimal. "0x" with no digits after
  // it reads as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // Saturate: anything this large fails the range checks anyway.
    value = value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) +
                                               static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address or may be a name; one trailing dot is ignored. A
// last part made of digits counts even when it is no valid number: "a.09" is sent to parse_ipv4
// and refused there, not accepted as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(url_error("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail(url_error("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(url_error("invalid IPv4 address"));
  // The last part fills all the bytes the earlier parts leave. "10.258" has two parts, so the last
  // may be below 1 << 24; 258 + (10 << 24) is written as 10.0.1.2. With four parts the limit is
  // 256.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(url_error("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_ipv6(std::string_view in) {
  auto bad = [] { return fail(url_error("invalid IPv6 address")); };
  std::array<std::uint32_t, 8> address{};
  std::size_t piece = 0;
  // Index of the first piece after "::", set at most once; a second "::" is refused because the
  // number of zeros would be ambiguous.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits just read as hex were the first decimal part of an embedded IPv4 address, so
      // step back and read them again. The address takes two pieces, which is why it cannot start
      // after piece 6.
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          std::uint32_t digit = static_cast<std::uint32_t>(at(p) - '0');
          // A part may be "0" but may not continue after a leading zero, so "01" is refused.
          if (!part) part = digit;
          else if (*part == 0) return bad();
          else part = *part * 10 + digit;
          if (*part > 255) return bad();
          ++p;
        }
        // Two decimal parts share one piece: 192 then 168 gives 0xC0A8. The piece index moves on
        // after the second and fourth part.
        address[piece] = address[piece] * 0x100 + *part;
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" is refused while "1::" goes on to
      // the compression branch.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece++] = value;
  }
  // Moves the pieces after "::" to the end, last one first, leaving zeros between. For "1::2:3"
  // compress is 2 and piece is 4, so two swaps put 3 into slot 7 and 2 into slot 6.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool skipping = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping && address[i] == 0) continue;
    skipping = false;
    if (run_start && *run_start == i) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      skipping = true;
      continue;
    }
    std::string hex;
    std::uint32_t v = address[i];
    do {
      hex.insert(hex.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']') || raw.size() < 2) return fail(url_error("invalid IPv6 address"));
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  std::string host = percent_decode(raw);
  for (char& c : host) c = lower(c);
  if (host.empty()) return fail(url_error("empty host"));
  for (char c : host)
    if (forbidden_domain_byte(static_cast<unsigned char>(c)))
      return fail(url_error("invalid domain character"));
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// ---- requests -----------------------------------------------------------------------------

std::string join_url(const ReleaseSource& source, std::string_view file) {
  std::string url = source.base_url;
  url += '/';
  url += file;
  return url;
}

LauncherError status_error(int status) {
  return LauncherError::bare("the server answered with status " + std::to_string(status));
}

}  // namespace

Result<std::string> url_origin(std::string_view input) {
  // What a URL parser does to the raw text first.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t colon = text.find(':');
  if (text.empty() || !is_alpha(text[0]) || colon == std::string::npos)
    return fail(url_error("relative URL without a base"));
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail(url_error("relative URL without a base"));
    scheme += lower(c);
  }
  auto special = std::find_if(SPECIAL_SCHEMES.begin(), SPECIAL_SCHEMES.end(),
                              [&](const SpecialScheme& s) { return s.name == scheme; });
  // A scheme outside the table, or one with no port, has an opaque origin, written as the text
  // "null". This is a success, so callers must compare the result and not just test for an error.
  if (special == SPECIAL_SCHEMES.end() || special->default_port < 0) return std::string("null");

  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

  // The last "@" ends the user info, so one inside a password does not split the host.
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty())
    return fail(url_error("empty host"));

  // Colons inside brackets belong to an IPv6 address, so the first one outside them starts the
  // port.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    else if (host_port[i] == ']') in_brackets = false;
    else if (host_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view raw_host = host_port.substr(0, port_colon);
  if (raw_host.empty()) return fail(url_error("empty host"));

  std::optional<std::uint32_t> port;
  if (port_colon != std::string_view::npos) {
    std::string_view digits = host_port.substr(port_colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return fail(url_error("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, which keeps value far from overflow however many digits follow.
      if (value > 65535) return fail(url_error("invalid port number"));
    }
    if (!digits.empty() && value != static_cast<std::uint32_t>(special->default_port))
      port = value;
  }

  auto host = parse_host(raw_host);
  if (!host) return fail(host.error());
  std::string origin = scheme + "://" + *host;
  if (port) origin += ":" + std::to_string(*port);
  return origin;
}

platform::ClientOptions launcher_client_options() {
  platform::ClientOptions options;
  options.ca_file = settings::CA_BUNDLE;
  return options;
}

Result<ReleaseSource> connect_release_server() {
  return connect_release_server(settings::DOWNLOAD_URL);
}

Result<ReleaseSource> connect_release_server(std::string_view base_url,
                                             platform::ClientOptions options) {
  auto origin = url_origin(base_url);
  if (!origin) return fail(origin.error());
  // parse_host leaves non-ASCII bytes unchanged, so such a host would equal its own origin and has
  // to be ruled out separately.
  bool ascii = std::all_of(base_url.begin(), base_url.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Equality with the origin refuses a path, a trailing slash, user info, upper-case letters and
  // an explicit port 443. The scheme needs its own test, since a plain http origin also equals
  // itself.
  if (!origin->starts_with("https://") || *origin != base_url || !ascii)
    return fail(release_text::https_domain);
  auto client = platform::HttpsClient::create(std::move(options));
  if (!client) return fail(client.error());
  return ReleaseSource{std::string(base_url), std::move(*client)};
}

Result<std::optional<std::string>> fetch_manifest(ReleaseSource& source, std::string_view name,
                                                  bool optional) {
  platform::Request request;
  request.url = join_url(source, manifest_file_name(name));
  request.headers = {{"Cache-Control", "no-cache"}};
  auto response = source.client.send(request);
  if (!response)
    return fail(LauncherError::explained(release_text::check_failed, std::move(response.error())));
  int status = response->status();
  // An empty optional means that there is no such manifest, which differs from a manifest with an
  // empty body. Without the flag a 404 is an error like the other statuses.
  if (status == 404 && optional) return std::optional<std::string>();
  if (status != 200) return fail(release_text::manifest_unavailable);

  // One byte past the limit, so that an oversized manifest is refused rather than cut.
  constexpr std::size_t cap = MANIFEST_LIMIT + 1;
  std::string body;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (body.size() < cap) {
    // The last read is shortened so that the body never grows beyond cap.
    std::size_t want = std::min(buffer.size(), cap - body.size());
    auto n = response->read(std::span(buffer.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return std::optional<std::string>(std::move(body));
}

Result<ArchiveStream> open_archive_range(ReleaseSource& source, const Release& release,
                                         std::uint64_t first, std::uint64_t last) {
  platform::Request request;
  request.url = join_url(source, release.archive);
  // Offsets and block hashes refer to the archive's own bytes, so the server is asked not to apply
  // a content encoding. Both ends of the range are inclusive: the first 100 bytes are 0-99.
  request.headers = {{"Accept-Encoding", "identity"},
                     {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  auto response = source.client.send(request);
  if (!response)
    return fail(
        LauncherError::explained(release_text::download_failed, std::move(response.error())));
  int status = response->status();
  if (status >= 400 && status <= 599)
    return fail(LauncherError::explained(release_text::download_failed, status_error(status)));

  // For bytes 0-99 of a 1000-byte archive this is "bytes 0-99/1000". Comparing the total as well
  // refuses a file on the server whose length differs from the signed size.
  std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                         std::to_string(release.size);
  bool accepted = false;
  if (status == 206) {
    auto range = response->headers().find("Content-Range");
    accepted = range && *range == expected;
  } else if (status == 200) {
    // A server that ignores Range answers 200 with the whole file, which fits just when the whole
    // archive was asked for. For a resumed download its first bytes would be taken for those at
    // the requested offset.
    accepted = first == 0 && last + 1 == release.size;
  }
  if (!accepted) return fail(release_text::wrong_part);
  // The body has not been read yet; the stream takes over the response, and the caller verifies
  // each block as it reads.
  return ArchiveStream(std::move(*response));
}

}  // namespace vesk
