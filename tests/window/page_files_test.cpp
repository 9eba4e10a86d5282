// The page files: how a request finds its file, the media types, the policy, decoding.

#include <array>
#include <string>
#include <string_view>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include "shell/page_files.hpp"

namespace vesk::shell {
namespace {

// Paths only: resolving never looks at the bytes.
constexpr std::array<PageFile, 7> files{{
    {"index.html", {}, 0},
    {"launcher.js", {}, 0},
    {"assets/expedition.webp", {}, 0},
    {"about.html", {}, 0},
    {"docs/index.html", {}, 0},
    {"a b.txt", {}, 0},
    {"caf\xC3\xA9.txt", {}, 0},
}};
// The second member is the list of script hashes; it stays empty because the resolving tests
// compare paths and nothing else.
const PageTable table{files, {}};

// The name becomes the suffix of the generated test, so it must be unique and made of ASCII
// letters, digits and underscores; GoogleTest refuses others.
struct Case {
  const char* name;
  const char* request;
  const char* served;
};

class ResolveTest : public ::testing::TestWithParam<Case> {};

// The assertion on null ends the test before the path is read through the pointer.
TEST_P(ResolveTest, ServesTheFileTheRulesName) {
  const PageFile* file = resolve_page_request(table, GetParam().request);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, GetParam().served);
}

// The cases fix the order of steps: one slash goes from each end, then the rest is decoded, then
// looked up as it stands, with ".html" and with "/index.html", and index.html is the last resort.
// "/docs//" becomes "docs/", which matches nothing. "/docs%2F" has no literal slash to drop, so it
// also decodes to "docs/" and falls back; decoding first would have served docs/index.html.
INSTANTIATE_TEST_SUITE_P(
    Requests, ResolveTest,
    ::testing::Values(
        Case{"root", "/", "index.html"},
        Case{"empty", "", "index.html"},
        Case{"exact", "/launcher.js", "launcher.js"},
        Case{"nested", "/assets/expedition.webp", "assets/expedition.webp"},
        Case{"no_leading_slash", "launcher.js", "launcher.js"},
        Case{"html_fallback", "/about", "about.html"},
        Case{"index_fallback", "/docs", "docs/index.html"},
        Case{"one_trailing_slash_dropped", "/docs/", "docs/index.html"},
        Case{"trailing_slash_on_a_file", "/launcher.js/", "launcher.js"},
        Case{"only_one_trailing_slash_dropped", "/docs//", "index.html"},
        Case{"unknown_falls_back_to_index", "/launcher", "index.html"},
        Case{"missing_asset_falls_back_to_index", "/assets/missing.png", "index.html"},
        Case{"percent_decoded", "/a%20b.txt", "a b.txt"},
        Case{"percent_decoded_utf8", "/caf%C3%A9.txt", "caf\xC3\xA9.txt"},
        Case{"percent_lower_case_hex", "/assets%2fexpedition.webp", "assets/expedition.webp"},
        Case{"slash_dropped_before_decoding", "/docs%2F", "index.html"},
        Case{"malformed_percent_kept", "/a%2 b.txt", "index.html"},
        Case{"case_matters", "/Launcher.js", "index.html"},
        Case{"only_one_leading_slash_dropped", "//launcher.js", "index.html"},
        Case{"dot_segments_are_names", "/assets/../launcher.js", "index.html"},
        Case{"index_itself", "/index.html", "index.html"},
        Case{"index_without_extension", "/index", "index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

// Null is possible only when the table lacks index.html, so a caller with a complete table gets a
// page for any address. "/about" still finds about.html here, since the extension rule does not
// depend on the index.
TEST(Resolve, FailsOnlyWhenEvenIndexIsMissing) {
  constexpr std::array<PageFile, 2> without_index{{{"launcher.js", {}, 0}, {"about.html", {}, 0}}};
  const PageTable pages{without_index, {}};
  EXPECT_EQ(resolve_page_request(pages, "/"), nullptr);
  EXPECT_EQ(resolve_page_request(pages, "/missing"), nullptr);
  ASSERT_NE(resolve_page_request(pages, "/about"), nullptr);
  EXPECT_EQ(resolve_page_request(pages, "/about")->path, "about.html");
}

TEST(PercentDecode, DecodesValidSequencesAndKeepsTheRest) {
  // %41 and %62 are the letters A and b. "%zz" has no hex digits and "%4" ends one digit short, so
  // both stay as written.
  EXPECT_EQ(percent_decode("a%41%62%zz%4"), "aAb%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
  // The first percent sign is followed by "%4", which is not hex, so it is kept alone and scanning
  // goes on at the very next character, where %41 decodes.
  EXPECT_EQ(percent_decode("%%41"), "%A");
  // The expected value is built by count because a "\0" literal converted from a C string would
  // end up empty; the decoded text is one real zero byte.
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(ContentType, FollowsTheExtension) {
  struct Type {
    const char* path;
    const char* type;
  };
  // The last entries pin the edge cases: the extension is matched without regard to case, and a
  // dot in a folder's name, as in "folder.d/file", does not start an extension.
  for (auto [path, type] : std::array<Type, 9>{{
           {"index.html", "text/html; charset=utf-8"},
           {"launcher.js", "text/javascript; charset=utf-8"},
           {"launcher.css", "text/css; charset=utf-8"},
           {"assets/anton.ttf", "font/ttf"},
           {"assets/anton-OFL.txt", "text/plain; charset=utf-8"},
           {"assets/expedition.webp", "image/webp"},
           {"assets/Picture.PNG", "image/png"},
           {"no-extension", "application/octet-stream"},
           {"folder.d/file", "application/octet-stream"},
       }}) {
    EXPECT_EQ(content_type_for(path), type) << path;
  }
  EXPECT_TRUE(is_html_file("index.html"));
  EXPECT_TRUE(is_html_file("docs/INDEX.HTM"));
  EXPECT_FALSE(is_html_file("launcher.js"));
  // The bare name "html" has no dot, so it is a file name and not an extension.
  EXPECT_FALSE(is_html_file("html"));
}

// The whole text is compared, so order, spaces and semicolons count. An explicit script-src
// replaces default-src for scripts, which means that 'self' does not admit scripts of the page's
// own origin; they need a listed hash.
TEST(Policy, HasTheFiveDirectivesThenTheScriptHashes) {
  constexpr std::array<std::string_view, 2> hashes{"sha256-AAAA", "sha256-BBBB"};
  EXPECT_EQ(content_security_policy(PageTable{files, hashes}),
            "default-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'; script-src 'sha256-AAAA' 'sha256-BBBB'");
  // Without hashes the directive must still be there with 'none', or scripts would fall under the
  // 'self' of default-src.
  EXPECT_EQ(content_security_policy(PageTable{files, {}}),
            "default-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'; script-src 'none'");
}

TEST(PageUri, OnlyThePagesOwnOrigin) {
  for (const char* uri : {"vesk://launcher", "vesk://launcher/", "vesk://launcher/a/b?c#d",
                          "VESK://LAUNCHER/index.html", "vesk://launcher?x", "vesk://launcher#x"})
    EXPECT_TRUE(is_page_uri(uri)) << uri;
  for (const char* uri : {"vesk://launcher.evil/", "vesk://launcher:80/", "vesk://other/",
                          "vesk://user@launcher/", "http://launcher/", "file:///etc/hostname",
                          "about:blank", "vesk:launcher", "", "vesk://launche"})
    EXPECT_FALSE(is_page_uri(uri)) << uri;
}

TEST(PageUri, TheRuntimeOriginOfWindowsAndItsPaths) {
  constexpr std::string_view origin = RUNTIME_PAGE_ORIGIN;
  for (const char* uri : {"https://launcher.vesk/", "https://launcher.vesk/a/b?c#d",
                          "HTTPS://LAUNCHER.VESK/index.html", "https://launcher.vesk"})
    EXPECT_TRUE(is_page_uri(uri, origin)) << uri;
  for (const char* uri : {"https://launcher.vesk.evil/", "https://launcher.vesk:8443/",
                          "http://launcher.vesk/", "https://user@launcher.vesk/",
                          "vesk://launcher/", "file:///C:/x.html", ""})
    EXPECT_FALSE(is_page_uri(uri, origin)) << uri;

  // The path keeps its percent sequences, which resolve_page_request decodes later, and loses
  // query and fragment. An empty result stands both for a bare origin and for a foreign address,
  // so the caller has to ask is_page_uri to tell them apart.
  struct Case {
    const char* uri;
    const char* path;
  };
  for (const Case& c : {Case{"https://launcher.vesk/", "/"},
                        Case{"https://launcher.vesk", ""},
                        Case{"https://launcher.vesk/assets/a%20b.webp?v=1#top", "/assets/a%20b.webp"},
                        Case{"https://launcher.vesk#x", ""},
                        Case{"https://elsewhere/x", ""}})
    EXPECT_EQ(page_uri_path(c.uri, origin), c.path) << c.uri;
}

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the string is then cut.
  std::size_t size = out.size();
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // cannot stand in a function that returns a string.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span borrows the string's memory, so the callers below keep their packed data in named
// variables until decoding is done.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Decode, GivesTheBytesOfTheStoredSize) {
  // The long run of one letter packs to far fewer bytes than it decodes to, so the packed length
  // cannot pass for the stored size.
  const std::string text =
      "<!doctype html><title>Orvel Vesk Launcher</title>" + std::string(5000, 'x');
  const std::string packed = brotli(text);
  auto decoded = decode_page_file({"index.html", bytes_of(packed), text.size()});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);

  // An empty file still has a non-empty Brotli stream; its decoding must succeed with an empty
  // text, which is different from an error.
  const std::string empty = brotli("");
  auto nothing = decode_page_file({"empty.txt", bytes_of(empty), 0});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, "");
}

TEST(Decode, RefusesDataThatDoNotMatchTheStoredSize) {
  const std::string text(1000, 'v');
  const std::string packed = brotli(text);
  // One byte too few, one too many and zero: the stored size must match exactly, not merely be
  // large enough.
  for (std::uint64_t size : {std::uint64_t{999}, std::uint64_t{1001}, std::uint64_t{0}}) {
    auto decoded = decode_page_file({"a.txt", bytes_of(packed), size});
    ASSERT_FALSE(decoded.has_value()) << size;
    EXPECT_EQ(decoded.error().message(), "the page file a.txt is damaged");
  }
  const std::string cut = packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(decode_page_file({"a.txt", bytes_of(cut), text.size()}).has_value());
  // The text is 17 bytes long, the same as the size given, so a decoder that passed its input
  // through would satisfy the size and fail this check.
  const std::string garbage = "not brotli at all";
  EXPECT_FALSE(decode_page_file({"a.txt", bytes_of(garbage), 17}).has_value());
}

// Three bytes form a 24-bit group that is read as four 6-bit indexes. A last group of one byte
// such as 0x4D gives indexes 19 and 16, so "TQ==". The 32 bytes of a SHA-256 digest make 44
// characters ending in one "=".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t left = bytes.size() - i;
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (left > 2) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? alphabet[group & 63] : '=';
  }
  return out;
}

TEST(LauncherPages, ServeTheLaunchersFilesWithTheScriptHashAndIntegrity) {
  const PageTable& pages = launcher_pages();
  for (const char* path : {"index.html", "launcher.js", "launcher.css", "assets/anton.ttf",
                           "assets/anton-OFL.txt", "assets/expedition.webp"}) {
    // Looked up by exact name, since resolve_page_request would answer a missing asset with
    // index.html and hide its absence.
    const PageFile* file = find_page_file(pages, path);
    ASSERT_NE(file, nullptr) << path;
    auto decoded = decode_page_file(*file);
    ASSERT_TRUE(decoded.has_value()) << path;
    EXPECT_EQ(decoded->size(), file->size);
  }
  EXPECT_EQ(resolve_page_request(pages, "/")->path, "index.html");
  EXPECT_EQ(resolve_page_request(pages, "/launcher")->path, "index.html");
  EXPECT_EQ(resolve_page_request(pages, "/assets/expedition.webp")->path,
            "assets/expedition.webp");

  ASSERT_EQ(pages.script_hashes.size(), 1u);
  std::string_view hash = pages.script_hashes[0];
  auto script = decode_page_file(*find_page_file(pages, "launcher.js"));
  ASSERT_TRUE(script.has_value());
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The digest is taken over the decoded script, because a browser hashes the bytes it is served
  // and not the packed ones.
  ASSERT_EQ(EVP_Digest(script->data(), script->size(), digest.data(), &length, EVP_sha256(),
                       nullptr),
            1);
  EXPECT_EQ(hash, "sha256-" + base64(digest)) << "the hash is that of launcher.js";
  auto index = decode_page_file(*find_page_file(pages, "index.html"));
  ASSERT_TRUE(index.has_value());
  // A browser lets a hash in script-src admit an external script only when the script element
  // carries matching integrity, so policy and page must agree.
  EXPECT_NE(index->find("integrity=\"" + std::string(hash) + "\""), std::string::npos)
      << "the embedded page carries the script's integrity";
}

}  // namespace
}  // namespace vesk::shell
