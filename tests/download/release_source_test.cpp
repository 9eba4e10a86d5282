// The base URL rule, the manifest request and the archive range request against a real TLS
// server on 127.0.0.1.

#include <gtest/gtest.h>

#include <array>

#include "download/manifest.hpp"
#include "core/settings.hpp"
#include "download/release_source.hpp"
#include "support/network_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

std::string read_stream(ArchiveStream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto got = stream.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (!got) throw std::runtime_error(got.error().message());
  return out;
}

// ---- the base URL rule -----------------------------------------------------------------------

enum class Verdict { accepted, not_https_domain, unparsable };

struct BaseUrlCase {
  const char* name;
  const char* url;
  Verdict verdict;
};

constexpr std::array BASE_URL_CASES{
    BaseUrlCase{"plain_domain", "https://download.orvelvesk.game", Verdict::accepted},
    BaseUrlCase{"ip_with_port", "https://127.0.0.1:8443", Verdict::accepted},
    BaseUrlCase{"ip_without_port", "https://127.0.0.1", Verdict::accepted},
    BaseUrlCase{"ipv6_with_port", "https://[::1]:8443", Verdict::accepted},
    BaseUrlCase{"domain_with_port", "https://download.orvelvesk.game:8443", Verdict::accepted},
    BaseUrlCase{"trailing_slash", "https://download.orvelvesk.game/", Verdict::not_https_domain},
    BaseUrlCase{"path", "https://download.orvelvesk.game/files", Verdict::not_https_domain},
    BaseUrlCase{"http", "http://download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"upper_case_host", "https://Download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"upper_case_scheme", "HTTPS://download.orvelvesk.game",
                Verdict::not_https_domain},
    BaseUrlCase{"port_443", "https://download.orvelvesk.game:443", Verdict::not_https_domain},
    BaseUrlCase{"ipv6_port_443", "https://[::1]:443", Verdict::not_https_domain},
    BaseUrlCase{"port_with_leading_zero", "https://127.0.0.1:08443", Verdict::not_https_domain},
    BaseUrlCase{"empty_port", "https://download.orvelvesk.game:", Verdict::not_https_domain},
    BaseUrlCase{"user", "https://user@download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"user_and_password", "https://user:secret@download.orvelvesk.game",
                Verdict::not_https_domain},
    BaseUrlCase{"query", "https://download.orvelvesk.game?x=1", Verdict::not_https_domain},
    BaseUrlCase{"fragment", "https://download.orvelvesk.game#top", Verdict::not_https_domain},
    BaseUrlCase{"missing_slashes", "https:download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"backslashes", "https:\\\\download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"leading_space", " https://download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"percent_encoded_host", "https://downl%6Fad.orvelvesk.game",
                Verdict::not_https_domain},
    BaseUrlCase{"short_ipv4", "https://127.1:8443", Verdict::not_https_domain},
    BaseUrlCase{"long_ipv6", "https://[0:0:0:0:0:0:0:1]:8443", Verdict::not_https_domain},
    BaseUrlCase{"non_ascii_host", "https://загрузка.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"wss", "wss://download.orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"opaque_scheme", "mailto:downloads@orvelvesk.game", Verdict::not_https_domain},
    BaseUrlCase{"empty", "", Verdict::unparsable},
    BaseUrlCase{"no_scheme", "download.orvelvesk.game", Verdict::unparsable},
    BaseUrlCase{"empty_host", "https://", Verdict::unparsable},
    BaseUrlCase{"user_without_host", "https://user@", Verdict::unparsable},
    BaseUrlCase{"port_too_large", "https://download.orvelvesk.game:65536", Verdict::unparsable},
    BaseUrlCase{"port_not_a_number", "https://download.orvelvesk.game:84x3",
                Verdict::unparsable},
    BaseUrlCase{"space_in_host", "https://download orvelvesk.game", Verdict::unparsable},
    BaseUrlCase{"bad_ipv4", "https://127.0.0.256", Verdict::unparsable},
    BaseUrlCase{"unclosed_ipv6", "https://[::1:8443", Verdict::unparsable},
    BaseUrlCase{"double_compression", "https://[1::2::3]", Verdict::unparsable},
};

class BaseUrlRule : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlRule, Applies) {
  const BaseUrlCase& c = GetParam();
  auto source = connect_release_server(c.url, trusting());
  switch (c.verdict) {
    case Verdict::accepted:
      ASSERT_TRUE(source) << ::testing::PrintToString(source.error());
      EXPECT_EQ(source->base_url, c.url);
      break;
    case Verdict::not_https_domain:
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().kind(), LauncherError::Kind::described);
      EXPECT_EQ(source.error().text(), release_text::https_domain);
      break;
    case Verdict::unparsable:
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().kind(), LauncherError::Kind::bare);
      EXPECT_FALSE(source.error().message().empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BaseUrlRule, ::testing::ValuesIn(BASE_URL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UrlOrigin, SerialisesLikeAUrlParser) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (Case c : {
           Case{"https://EXAMPLE.com:443/a/b?q#f", "https://example.com"},
           Case{"HTTP://Example.COM:80", "http://example.com"},
           Case{"https://example.com:0443", "https://example.com"},
           Case{"https://u:p@example.com:8443/", "https://example.com:8443"},
           Case{"https://127.1", "https://127.0.0.1"},
           Case{"https://0x7f.1:8443", "https://127.0.0.1:8443"},
           Case{"https://0300.0250.0.1", "https://192.168.0.1"},
           Case{"https://4294967295", "https://255.255.255.255"},
           Case{"https://1.2.3.4.", "https://1.2.3.4"},
           Case{"https://[0:0:0:0:0:0:0:1]", "https://[::1]"},
           Case{"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
           Case{"https://[1:0:2:0:3:0:4:0]", "https://[1:0:2:0:3:0:4:0]"},
           Case{"https://[::FFFF:192.168.0.1]", "https://[::ffff:c0a8:1]"},
           Case{"https://ex%41mple.com", "https://example.com"},
           Case{"https://exa\tmple.com", "https://example.com"},
           Case{"wss://example.com:443", "wss://example.com"},
           Case{"file:///etc/hosts", "null"},
           Case{"blob:https://example.com/x", "null"},
       }) {
    SCOPED_TRACE(c.url);
    auto origin = url_origin(c.url);
    ASSERT_TRUE(origin) << ::testing::PrintToString(origin.error());
    EXPECT_EQ(*origin, c.origin);
  }
  for (const char* bad : {"https://4294967296", "https://1.2.3.4.5", "https://0x100.0.0.1",
                          "https://[::1::]", "https://[12345::]", "https://[::1.2.3]",
                          "https://[1:2:3:4:5:6:7]", "https://%zz.com", "https://a<b.com",
                          "https://09.1.1.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(url_origin(bad));
  }
}

TEST(ConnectReleaseServer, UsesTheBuiltInBaseUrl) {
  auto source = connect_release_server();
  auto expected = connect_release_server(settings::DOWNLOAD_URL);
  ASSERT_EQ(source.has_value(), expected.has_value());
  if (source) {
    EXPECT_EQ(source->base_url, settings::DOWNLOAD_URL);
  }
}

// ---- the manifest request ----------------------------------------------------------------------

TEST(FetchManifest, ReturnsTheBodyOfA200) {
  TlsServer server;
  server.serve("/windows-x64.json", "{\"manifest\":1}");
  auto source = source_for(server);
  auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
  ASSERT_TRUE(manifest) << ::testing::PrintToString(manifest.error());
  ASSERT_TRUE(manifest->has_value());
  EXPECT_EQ(**manifest, "{\"manifest\":1}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/windows-x64.json");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-cache");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(FetchManifest, MissingOptionalManifestIsNoManifest) {
  TlsServer server;
  auto source = source_for(server);
  auto manifest = fetch_manifest(source, LAUNCHER_MANIFEST, true);
  ASSERT_TRUE(manifest) << ::testing::PrintToString(manifest.error());
  EXPECT_FALSE(manifest->has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/launcher-windows-x64.json");
}

TEST(FetchManifest, OtherStatusesMakeTheManifestUnavailable) {
  TlsServer server;
  auto source = source_for(server);
  struct Case {
    int status;
    bool optional;
  };
  for (Case c : {Case{404, false}, Case{301, true}, Case{302, false}, Case{304, true},
                 Case{307, false}, Case{500, true}, Case{503, false}, Case{403, true},
                 Case{410, true}, Case{400, false}, Case{201, false}, Case{204, true},
                 Case{206, false}}) {
    SCOPED_TRACE(c.status);
    server.clear_requests();
    Reply reply = Reply::redirect(c.status, server.url() + "/elsewhere.json");
    reply.body = "{}";
    server.reply("/windows-x64.json", reply);
    server.serve("/elsewhere.json", "{}");
    auto manifest = fetch_manifest(source, GAME_MANIFEST, c.optional);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), release_text::manifest_unavailable);
    EXPECT_TRUE(server.requests_for("/elsewhere.json").empty());
  }
}

TEST(FetchManifest, ReadsOneByteBeyondTheLimitAndNoMore) {
  TlsServer server;
  server.serve("/windows-x64.json", std::string(10'000'000, ' '));
  auto source = source_for(server);
  auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
  ASSERT_TRUE(manifest) << ::testing::PrintToString(manifest.error());
  ASSERT_TRUE(manifest->has_value());
  EXPECT_EQ((*manifest)->size(), 4'194'305u);
  auto verified = verify_release_manifest(**manifest, PublicKey{}, "windows-x64");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), manifest_text::too_large);
}

TEST(FetchManifest, ABrokenBodyIsAPlainError) {
  TlsServer server;
  Reply reply = Reply::ok(std::string(200'000, ' '));
  reply.cut_after = 1000;
  server.reply("/windows-x64.json", reply);
  auto source = source_for(server);
  auto manifest = fetch_manifest(source, GAME_MANIFEST, false);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().kind(), LauncherError::Kind::bare);
}

TEST(FetchManifest, UnreachableOrUntrustedServerMeansNoCheck) {
  TempDir dir;
  TestPki other = make_test_pki(dir / "other");
  TlsServer untrusted(TlsServer::Options{.pki = other});
  untrusted.serve("/windows-x64.json", "{}");
  for (std::string url : {untrusted.url(), "https://127.0.0.1:" + std::to_string(closed_port())}) {
    SCOPED_TRACE(url);
    auto source = connect_release_server(url, trusting());
    ASSERT_TRUE(source);
    auto manifest = fetch_manifest(*source, GAME_MANIFEST, true);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind(), LauncherError::Kind::explained);
    EXPECT_EQ(manifest.error().text(), release_text::check_failed);
    ASSERT_NE(manifest.error().cause(), nullptr);
  }
  EXPECT_TRUE(untrusted.requests().empty());
}

// ---- the archive range request -----------------------------------------------------------------

class ArchiveRange : public ::testing::Test {
 protected:
  ArchiveRange() {
    release.archive = "OrvelVesk-7.zip";
    release.size = archive.size();
  }
  std::string path() const { return "/" + release.archive; }

  const std::string archive = test_bytes(100, 7);
  Release release;
  TlsServer server;
};

TEST_F(ArchiveRange, AcceptsTheExactPart) {
  server.serve(path(), archive);
  auto source = source_for(server);
  auto stream = open_archive_range(source, release, 10, 19);
  ASSERT_TRUE(stream) << ::testing::PrintToString(stream.error());
  EXPECT_EQ(read_stream(*stream, 10), archive.substr(10, 10));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/OrvelVesk-7.zip");
  EXPECT_EQ(seen[0].range(), "bytes=10-19");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
}

TEST_F(ArchiveRange, MatchesTheContentRangeNameWithoutRegardToCase) {
  Reply reply = Reply::status_only(206, archive.substr(10, 10));
  reply.headers = {{"content-range", "bytes 10-19/100"}};
  server.reply(path(), reply);
  auto source = source_for(server);
  auto stream = open_archive_range(source, release, 10, 19);
  ASSERT_TRUE(stream) << ::testing::PrintToString(stream.error());
  EXPECT_EQ(read_stream(*stream, 10), archive.substr(10, 10));
}

TEST_F(ArchiveRange, AcceptsTheWholeFileOnlyForAWholeFileRequest) {
  Reply reply = Reply::ok(archive);
  reply.honour_range = false;
  server.reply(path(), reply);
  auto source = source_for(server);
  auto whole = open_archive_range(source, release, 0, 99);
  ASSERT_TRUE(whole) << ::testing::PrintToString(whole.error());
  EXPECT_EQ(read_stream(*whole, 100), archive);
  for (auto [first, last] : {std::pair<std::uint64_t, std::uint64_t>{1, 99}, {0, 98}}) {
    auto part = open_archive_range(source, release, first, last);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().text(), release_text::wrong_part);
  }
}

TEST_F(ArchiveRange, RefusesAnyOtherContentRange) {
  auto source = source_for(server);
  for (std::optional<std::string> content_range :
       {std::optional<std::string>("bytes 10-19/*"), std::optional<std::string>("bytes 10-19/101"),
        std::optional<std::string>("bytes 11-20/100"),
        std::optional<std::string>("bytes  10-19/100"),
        std::optional<std::string>("bytes 10 -19/100"),
        std::optional<std::string>("bytes 10-19 /100"),
        std::optional<std::string>("Bytes 10-19/100"), std::optional<std::string>()}) {
    SCOPED_TRACE(content_range.value_or("(none)"));
    Reply reply = Reply::status_only(206, archive.substr(10, 10));
    if (content_range) reply.headers = {{"Content-Range", *content_range}};
    server.reply(path(), reply);
    auto stream = open_archive_range(source, release, 10, 19);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), release_text::wrong_part);
  }
}

TEST_F(ArchiveRange, RedirectsAndOtherSuccessesAreTheWrongPart) {
  server.serve("/elsewhere.zip", archive);
  auto source = source_for(server);
  for (int status : {301, 302, 303, 307, 308, 204}) {
    SCOPED_TRACE(status);
    server.reply(path(), Reply::redirect(status, server.url() + "/elsewhere.zip"));
    auto stream = open_archive_range(source, release, 10, 19);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), release_text::wrong_part);
  }
  EXPECT_TRUE(server.requests_for("/elsewhere.zip").empty());
}

TEST_F(ArchiveRange, ErrorStatusesCannotDownload) {
  auto source = source_for(server);
  for (int status : {400, 403, 404, 416, 500, 503, 599}) {
    SCOPED_TRACE(status);
    server.reply(path(), Reply::status_only(status));
    auto stream = open_archive_range(source, release, 10, 19);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), release_text::download_failed);
  }
}

TEST_F(ArchiveRange, UnreachableServerCannotDownload) {
  auto source = connect_release_server("https://127.0.0.1:" + std::to_string(closed_port()),
                                       trusting());
  ASSERT_TRUE(source);
  auto stream = open_archive_range(*source, release, 0, 99);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), LauncherError::Kind::explained);
  EXPECT_EQ(stream.error().text(), release_text::download_failed);
}

}  // namespace
}  // namespace vesk::test
