#pragma once
// The download server client of one synchronize run: the checked base URL, the manifests and
// byte ranges of archives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "download/manifest.hpp"
#include "core/errors.hpp"
#include "platform/https.hpp"

namespace vesk {

namespace release_text {
inline const LocalizedText https_domain{"Downloads require an HTTPS domain",
                                        "Нужен HTTPS-домен загрузки"};
inline const LocalizedText check_failed{
    "Could not check for updates. Check your connection and try again.",
    "Не удалось проверить обновления. Проверьте подключение и повторите попытку."};
inline const LocalizedText manifest_unavailable{"Update manifest unavailable",
                                                "Манифест недоступен"};
inline const LocalizedText download_failed{"Could not download the game",
                                           "Не удалось загрузить игру"};
inline const LocalizedText wrong_part{"The server did not return the requested part of the file",
                                      "Сервер не вернул запрошенную часть файла"};
}  // namespace release_text

// The serialised origin of an absolute URL as a standard URL parser yields it: the scheme,
// "://", the host (ASCII lower-cased, IPv4 and IPv6 addresses in canonical form) and
// ":port" unless the port is the scheme's default; "null" for schemes without a tuple
// origin. A URL that does not parse is a bare error with the parser's message.
// IDNA is not implemented: non-ASCII host characters are kept as they are (a real origin is
// always ASCII, so connect_release_server refuses such a URL).
Result<std::string> url_origin(std::string_view url);

struct ReleaseSource {
  std::string base_url;  // exactly as configured
  platform::HttpsClient client;
};

// Checks the built-in base URL and makes the client (with the built-in certificate setup).
Result<ReleaseSource> connect_release_server();
// The client options of the launcher: the built-in certificate setup and time limits.
platform::ClientOptions launcher_client_options();

// The same with a given base URL and client options.
Result<ReleaseSource> connect_release_server(
    std::string_view base_url, platform::ClientOptions options = launcher_client_options());

// The bytes of <name>.json, at most MANIFEST_LIMIT + 1 of them; nullopt only for a 404 when
// optional is set.
Result<std::optional<std::string>> fetch_manifest(ReleaseSource& source, std::string_view name,
                                                  bool optional);

// The body of an accepted range response. The caller reads exactly the bytes it asked for
// and then drops the stream, which ends the response.
class ArchiveStream {
 public:
  explicit ArchiveStream(platform::Response response) : response_(std::move(response)) {}
  // Up to buffer.size() bytes, at least one; 0 at the end of the body.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) { return response_.read(buffer); }
  // The whole buffer or a failure, an early end included.
  Status read_exact(std::span<std::uint8_t> buffer) { return response_.read_exact(buffer); }

 private:
  platform::Response response_;
};

// Bytes first to last (inclusive) of the release's archive; 0 <= first <= last < size.
Result<ArchiveStream> open_archive_range(ReleaseSource& source, const Release& release,
                                         std::uint64_t first, std::uint64_t last);

}  // namespace vesk
