/*
 * Exercises the reading, signature check and field rules of signed release manifests, along with
 * the signing text and key decoding they rest on. Many tests take a signed sample, alter its text
 * or its values, pass it to verify_release_manifest and compare the ending with an expected
 * outcome. The expected errors pin down an order of stages: size limit, strict reading, signature,
 * then field rules, with the first failure deciding. A case aimed at a late stage must therefore
 * satisfy the earlier ones, which is why the rule cases are signed afresh with the fixture's own
 * key.
 */
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/manifest.hpp"
#include "download/signing.hpp"
#include "core/hex.hpp"

namespace vesk {
namespace {

constexpr std::string_view GAME = "windows-x64";
constexpr std::string_view LAUNCHER = "launcher-windows-x64";
// 2^22 bytes, the largest chunk the field rules accept. The shift by 22 in chunks_of relies on
// this exact value.
constexpr std::uint64_t MiB4 = 4'194'304;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using Bytes32 = std::array<std::uint8_t, 32>;

// Makes a repeatable 64-digit hash from a seed, each byte being seed * 37 + i * 11 modulo 256.
// Seed 1 gives 37, 48, 59 and so on, hence "25303b...". As 37 is odd, different seeds differ in
// their first byte already, so no two seeds share a digest.
std::string digest(std::uint8_t seed) {
  Bytes32 bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return encode_hex(bytes);
}

// Builds a release that meets every field rule, so that a test can break one value and know what
// caused the refusal. Cases rely on it having exactly two chunks of unequal size.
Release sample_release(std::string_view platform = GAME) {
  Release r;
  r.platform = std::string(platform);
  r.version = 20261201120000;
  r.archive = "OrvelVesk-20261201120000.zip";
  // Must equal the sum of the chunk sizes below, 4194304 + 1234 = 4195538, or the sample itself
  // would be refused.
  r.size = MiB4 + 1234;
  r.unpacked = 9'000'000;
  r.hash = digest(0xa0);
  r.chunks = {{MiB4, digest(1)}, {1234, digest(2)}};
  return r;
}

// Replaces $name placeholders by the values of a signed sample.
std::string fill(std::string_view text, const Signed& s) {
  // The release needs at least two chunks, because at(0) and at(1) throw otherwise. Further chunks
  // have no placeholder and would be left out of the text.
  const Release& r = s.release;
  const std::map<std::string, std::string, std::less<>> values{
      {"platform", r.platform},
      {"version", std::to_string(r.version)},
      {"archive", r.archive},
      {"size", std::to_string(r.size)},
      {"unpacked", std::to_string(r.unpacked)},
      {"hash", r.hash},
      {"c0size", std::to_string(r.chunks.at(0).size)},
      {"c0hash", r.chunks.at(0).hash},
      {"c1size", std::to_string(r.chunks.at(1).size)},
      {"c1hash", r.chunks.at(1).hash},
      {"sig", s.signature},
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    // A name runs up to the first character that is not a letter or digit. In "$version.0" the dot
    // ends it, giving 20261201120000.0, but a letter or digit placed right after a placeholder
    // would become part of its name.
    std::size_t end = i + 1;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    // An unknown name makes at() throw, so a misspelt placeholder stops the test instead of
    // staying in the text. Inserted values are not scanned again.
    out += values.at(std::string(text.substr(i + 1, end - i - 1)));
    i = end;
  }
  return out;
}

// The compact manifest, spelled out so that mutations can name the bytes they change.
constexpr std::string_view COMPACT =
    R"({"release":{"platform":"$platform","version":$version,"archive":"$archive",)"
    R"("size":$size,"unpacked":$unpacked,"hash":"$hash","chunks":[{"size":$c0size,)"
    R"("hash":"$c0hash"},{"size":$c1size,"hash":"$c1hash"}]},"signature":"$sig"})";

// Changes the first occurrence only, so a pattern has to include enough context to hit the
// intended member: "{\"size\":" with its brace finds a chunk, while the release's own size follows
// a comma.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  // Without this, a pattern that no longer matches would leave the text unchanged and the case
  // would test the plain sample.
  if (at == std::string::npos) throw std::logic_error("no '" + std::string(from) + "' in text");
  return text.replace(at, from.size(), to);
}

// What a case must end with: success, a described error with its text, or a plain error.
struct Outcome {
  // Points at the caller's text object, which must outlive the outcome. SignatureTextRules also
  // compares this address, so the pointer has to lead to the original object and not to a copy.
  const LocalizedText* text = nullptr;
  std::string_view plain;
  // Success is the absence of both expectations, so a bare error with an empty message cannot be
  // expressed here.
  bool ok() const { return !text && plain.empty(); }
};
const Outcome PASS{};
Outcome described(const LocalizedText& text) { return {&text, {}}; }
Outcome plain(std::string_view message) { return {nullptr, message}; }

// Compares a result with the expected outcome by error kind as well as by text. An explained error
// matches neither branch and is reported as a failure even when its text is the right one;
// explained_as handles that kind.
template <class T>
::testing::AssertionResult ends_as(const Result<T>& result, const Outcome& outcome) {
  if (outcome.ok()) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with: " << ::testing::PrintToString(result.error());
  }
  if (result) return ::testing::AssertionFailure() << "passed";
  const LauncherError& e = result.error();
  // The two kinds are kept apart: a described error is compared by its whole localized text, a
  // bare one by its message.
  if (outcome.text) {
    if (e.kind() == LauncherError::Kind::described && e.text() == *outcome.text)
      return ::testing::AssertionSuccess();
  } else if (e.kind() == LauncherError::Kind::bare && e.message() == outcome.plain) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "ended with kind " << static_cast<int>(e.kind()) << ": " << e.message();
}

// Steps 2 and 5 explain a lower-level cause; the cause is kept but not shown.
::testing::AssertionResult explained_as(const Result<Signed>& result, const LocalizedText& text) {
  if (result) return ::testing::AssertionFailure() << "passed";
  const LauncherError& e = result.error();
  if (e.kind() != LauncherError::Kind::explained || e.text() != text)
    return ::testing::AssertionFailure() << "ended with: " << e.message();
  // The cause must exist, have a message and differ from the English text of the outer error, so
  // wrapping an error in a copy of itself does not pass.
  if (!e.cause() || e.cause()->message().empty() || e.cause()->message() == text.en)
    return ::testing::AssertionFailure() << "no cause of its own";
  // What the user is shown must be the outer text alone, without the cause mixed in.
  if (localize_error(e) != text) return ::testing::AssertionFailure() << "shows the cause";
  return ::testing::AssertionSuccess();
}

// Holds a fresh key pair and a signed sample for each test, since GoogleTest builds a new fixture
// object every time. The signature therefore differs from run to run, and no test may depend on
// its digits.
class ManifestTest : public ::testing::Test {
 protected:
  // Signs whatever it is given, including releases that break the field rules. FieldRulesInOrder
  // needs this to get past the signature check.
  Signed sign(const Release& release) const { return sign_release(release, keys.secret_key); }
  std::string manifest(const Release& release) const { return manifest_document(sign(release)); }
  Result<Signed> verify(std::string_view text, std::string_view platform = GAME) const {
    return verify_release_manifest(text, keys.public_key, platform);
  }

  // Must stay declared before sample: members are initialised in declaration order, and the
  // initialiser of sample calls sign(), which reads these keys.
  KeyPair keys = generate_key_pair();
  Signed sample = sign(sample_release());
};

TEST(SigningText, IsTheExactCompactSerialisation) {
  Release r;
  // The NUL is appended on its own because a std::string built from a literal ends at the first
  // NUL.
  r.platform = std::string("q\"b\\s/\x7f\b\t\n\f\r\x01\x1f") + '\0' + " \xc3\xa9\xf0\x9f\x98\x80";
  r.version = 0;
  r.archive = "";
  // 2^64 - 1 has to be written in full digits; a detour through a double would round it to
  // 18446744073709551616.
  r.size = U64_MAX;
  r.unpacked = 7;
  r.hash = "H";
  r.chunks = {{0, ""}, {5, "x"}};
  const std::string text =
      "{\"platform\":\"q\\\"b\\\\s/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000 \xc3\xa9\xf0\x9f\x98\x80\","
      "\"version\":0,\"archive\":\"\",\"size\":18446744073709551615,\"unpacked\":7,"
      "\"hash\":\"H\",\"chunks\":[{\"size\":0,\"hash\":\"\"},{\"size\":5,\"hash\":\"x\"}]}";
  EXPECT_EQ(signing_text(r), text);
  // The signature is escaped like any other string and neither checked as hexadecimal nor changed
  // in case.
  EXPECT_EQ(stored_form({r, "AbC\"\\"}), "{\"release\":" + text + ",\"signature\":\"AbC\\\"\\\\\"}");

  r.chunks.clear();
  // An empty list is still written as [], and the member is not dropped.
  EXPECT_TRUE(signing_text(r).ends_with(",\"chunks\":[]}"));
}

TEST_F(ManifestTest, SignatureCoversTheCanonicalTextNotTheReceivedBytes) {
  // Signed over the literal canonical text with libsodium directly, then served laid out
  // differently: only the canonical bytes can make this verify.
  const std::string canonical =
      R"({"platform":"windows-x64","version":1,"archive":"OrvelVesk-.zip","size":3,)"
      R"("unpacked":1,"hash":")" + digest(9) + R"(","chunks":[{"size":3,"hash":")" + digest(8) +
      R"("}]})";
  std::array<std::uint8_t, 64> signature;
  // The length output may be null because a detached Ed25519 signature has a fixed size of 64
  // bytes.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                       keys.secret_key.data());
  const std::string text = "{ \"signature\" : \"" + encode_hex(signature) +
                           "\",\n  \"release\" : {\"chunks\": [ {\"hash\":\"" + digest(8) +
                           "\", \"size\": 3} ], \"hash\": \"" + digest(9) +
                           "\", \"unpacked\": 1, \"size\": 3,\n \"archive\": \"OrvelVesk-.zip\","
                           " \"version\": 1, \"platform\": \"windows-x64\"}}";
  // The served text differs from the signed one in member order and white space, so the verifier
  // has to rebuild the canonical text from the values it read.
  auto result = verify(text);
  ASSERT_TRUE(ends_as(result, PASS));
  EXPECT_EQ(signing_text(result->release), canonical);
  EXPECT_EQ(stored_form(*result),
            "{\"release\":" + canonical + ",\"signature\":\"" + encode_hex(signature) + "\"}");
}

TEST_F(ManifestTest, AnyLayoutOfTheSameValuesVerifiesToTheSameRecord) {
  // An unknown member nested 100,000 arrays deep. Skipping it with one call per level could
  // exhaust the stack, so the reader has to pass over it without such recursion.
  std::string deep_unknown = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string& sig = sample.signature;
  // The signature with its first digit written as a \u escape.
  std::string escaped_sig = "\\u00" + encode_hex(std::array<std::uint8_t, 1>{
                                          static_cast<std::uint8_t>(sig[0])}) + sig.substr(1);
  struct Layout {
    std::string_view name;
    std::string text;
  };
  // Unknown members may hold what known ones may not, such as -0, fractions, 2^64 or the same name
  // twice. "Version" counts as unknown because names are case-sensitive. In the array forms
  // position replaces the names, and arrays and objects may be mixed from level to level.
  const std::vector<Layout> layouts{
      {"compact", std::string(COMPACT)},
      {"re-indented with every kind of white space",
       " \r\n\t{\n\t\"release\" :\r\n {\n    \"platform\" : \"$platform\" ,\n    \"version\" : "
       "$version,\n    \"archive\":\"$archive\",\"size\"\t:\t$size,\r\n\"unpacked\":$unpacked,"
       "\n\"hash\":\"$hash\",\n \"chunks\" : [ { \"size\" : $c0size , \"hash\" : \"$c0hash\" } ,"
       "\n{\"size\":$c1size,\"hash\":\"$c1hash\"}\n ]\n}\n, \"signature\":\"$sig\"\n}\n\r\t "},
      {"members reordered at every level",
       R"({"signature":"$sig","release":{"chunks":[{"hash":"$c0hash","size":$c0size},)"
       R"({"hash":"$c1hash","size":$c1size}],"hash":"$hash","unpacked":$unpacked,)"
       R"("size":$size,"archive":"$archive","version":$version,"platform":"$platform"}})"},
      {"plain characters as \\u escapes, in names and values",
       R"({"rel\u0065ase":{"\u0070latform":"\u0077indows\u002Dx64","version":$version,)"
       R"("archive":"\u004frvelVesk\u002d20261201120000\u002ezip","size":$size,)"
       R"("unpacked":$unpacked,"hash":"$hash","chunks":[{"size":$c0size,"hash":"$c0hash"},)"
       R"({"size":$c1size,"h\u0061sh":"$c1hash"}]},"signature":")" + escaped_sig + "\"}"},
      {"extra members at every level, any value",
       R"({"x":null,"release":{"Version":"no","platform":"$platform","version":$version,)"
       R"("note":{"version":-1,"chunks":[{"size":1.5}],"size":null},"archive":"$archive",)"
       R"("size":$size,"n":-0,"f":-1.5e300,"big":18446744073709551616,"unpacked":$unpacked,)"
       R"("t":true,"hash":"$hash","s":"\ud83d\ude00\/\"","chunks":[{"size":$c0size,"e":[],)"
       R"("hash":"$c0hash","o":{}},{"z":false,"z":0,"size":$c1size,"hash":"$c1hash",)"
       R"("deep":)" + deep_unknown + R"(}]},"signature":"$sig","release2":{"platform":7}})"},
      {"array forms",
       R"([["$platform",$version,"$archive",$size,$unpacked,"$hash",)"
       R"([[$c0size,"$c0hash"],[$c1size,"$c1hash"]]],"$sig"])"},
      {"array and object forms mixed",
       R"({"release":["$platform",$version,"$archive",$size,$unpacked,"$hash",)"
       R"([{"hash":"$c0hash","size":$c0size},[$c1size,"$c1hash"]]],"signature":"$sig"})"},
      {"signed as array, release as object",
       R"([{"platform":"$platform","version":$version,"archive":"$archive","size":$size,)"
       R"("unpacked":$unpacked,"hash":"$hash","chunks":[[$c0size,"$c0hash"],)"
       R"({"size":$c1size,"hash":"$c1hash"}]}, "$sig" ])"},
  };
  const std::string stored = stored_form(sample);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto result = verify(fill(layout.text, sample));
    ASSERT_TRUE(ends_as(result, PASS));
    // Equal values are not enough on their own: the stored form is compared as well, so every
    // layout has to end in the same bytes.
    EXPECT_EQ(*result, sample);
    EXPECT_EQ(stored_form(*result), stored);
  }
}

TEST_F(ManifestTest, StrictReaderRefusesEverythingElse) {
  const std::string base = fill(COMPACT, sample);
  ASSERT_TRUE(ends_as(verify(base), PASS));
  // Fills placeholders in both arguments, so a case can be written in terms of COMPACT while the
  // search runs over the finished text in base.
  auto edit = [&](std::string_view from, std::string_view to) {
    return replaced(base, fill(from, sample), fill(to, sample));
  };
  // Cuts out the bare release object. The prefix {"release": is 11 characters long, so the object
  // starts at offset 11 and ends just before ,"signature".
  const std::string release = fill(COMPACT, sample).substr(11, base.find(",\"signature\"") - 11);
  // Guards the hard-coded offset: if COMPACT changes, the test stops here and does not run cases
  // built from a wrong slice.
  ASSERT_TRUE(release.starts_with("{\"platform\"") && release.ends_with("]}"));

  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases{
      // Numbers: only plain unsigned 64-bit integers.
      {"version -0", edit("\"version\":$version", "\"version\":-0")},
      {"version -1", edit("\"version\":$version", "\"version\":-1")},
      {"version 1.0", edit("\"version\":$version", "\"version\":1.0")},
      {"version with fraction", edit("\"version\":$version", "\"version\":$version.0")},
      {"version 1e2", edit("\"version\":$version", "\"version\":1e2")},
      {"version 1E2", edit("\"version\":$version", "\"version\":1E2")},
      {"version 0.5", edit("\"version\":$version", "\"version\":0.5")},
      {"version 2^64", edit("\"version\":$version", "\"version\":18446744073709551616")},
      {"version with leading zero", edit("\"version\":$version", "\"version\":0$version")},
      {"version with plus sign", edit("\"version\":$version", "\"version\":+1")},
      {"chunk size -0", edit("{\"size\":$c0size", "{\"size\":-0")},
      {"chunk size 4.194304e6", edit("{\"size\":$c0size", "{\"size\":4.194304e6")},
      {"unpacked 2^64", edit("\"unpacked\":$unpacked", "\"unpacked\":18446744073709551616")},
      // Types, null included.
      {"version as string", edit("\"version\":$version", "\"version\":\"$version\"")},
      {"version null", edit("\"version\":$version", "\"version\":null")},
      {"size true", edit("\"size\":$size", "\"size\":true")},
      {"platform number", edit("\"platform\":\"$platform\"", "\"platform\":1")},
      {"hash null", edit("\"hash\":\"$hash\"", "\"hash\":null")},
      {"signature null", edit("\"signature\":\"$sig\"", "\"signature\":null")},
      {"signature as array", edit("\"signature\":\"$sig\"", "\"signature\":[\"$sig\"]")},
      {"release as string", "{\"release\":\"x\",\"signature\":\"" + sample.signature + "\"}"},
      {"release null", "{\"release\":null,\"signature\":\"" + sample.signature + "\"}"},
      {"chunks as object", edit("\"chunks\":[", "\"chunks\":{\"a\":[")},
      {"chunks null", "{\"release\":" + replaced(release, "\"chunks\":[", "\"chunks\":null,\"x\":[") +
                          ",\"signature\":\"" + sample.signature + "\"}"},
      {"chunk as string", edit("\"chunks\":[", "\"chunks\":[\"x\",")},
      {"chunk null", edit("\"chunks\":[", "\"chunks\":[null,")},
      {"top level string", "\"" + sample.signature + "\""},
      {"top level null", "null"},
      {"top level number", "42"},
      {"top level empty array", "[]"},
      // Members missing or given twice.
      {"no signature", edit(",\"signature\":\"$sig\"", "")},
      {"no release", "{\"signature\":\"" + sample.signature + "\"}"},
      {"no unpacked", edit(",\"unpacked\":$unpacked", "")},
      {"no chunks", edit(",\"chunks\":[", ",\"x\":[")},
      {"chunk without hash", edit(",\"hash\":\"$c1hash\"", "")},
      {"chunk without size", edit("{\"size\":$c0size,", "{")},
      {"signature twice, same value", edit("\"signature\":\"$sig\"",
                                           "\"signature\":\"$sig\",\"signature\":\"$sig\"")},
      {"release twice, same value", "{\"release\":" + release + ",\"release\":" + release +
                                        ",\"signature\":\"" + sample.signature + "\"}"},
      {"version twice, same value", edit("\"version\":$version",
                                         "\"version\":$version,\"version\":$version")},
      {"version twice, once escaped", edit("\"version\":$version",
                                           "\"version\":$version,\"v\\u0065rsion\":$version")},
      {"chunk size twice", edit("{\"size\":$c0size", "{\"size\":$c0size,\"size\":$c0size")},
      // Array forms hold exactly their values in declaration order.
      {"signed array of one", "[" + release + "]"},
      {"signed array of three", "[" + release + ",\"" + sample.signature + "\",null]"},
      {"signed array reversed", "[\"" + sample.signature + "\"," + release + "]"},
      {"release array of six", fill(R"([["$platform",$version,"$archive",$size,$unpacked,"$hash"],"$sig"])", sample)},
      {"release array of eight",
       fill(R"([["$platform",$version,"$archive",$size,$unpacked,"$hash",[[$c0size,"$c0hash"],)"
            R"([$c1size,"$c1hash"]],null],"$sig"])", sample)},
      {"chunk array of one", edit("{\"size\":$c1size,\"hash\":\"$c1hash\"}", "[$c1size]")},
      {"chunk array of three",
       edit("{\"size\":$c1size,\"hash\":\"$c1hash\"}", "[$c1size,\"$c1hash\",0]")},
      {"chunk array swapped", edit("{\"size\":$c1size,\"hash\":\"$c1hash\"}", "[\"$c1hash\",$c1size]")},
      // Malformed JSON.
      {"empty text", ""},
      {"white space only", " \t\r\n"},
      {"unterminated", base.substr(0, base.size() - 1)},
      {"trailing comma in object", edit("\"signature\":\"$sig\"", "\"signature\":\"$sig\",")},
      {"trailing comma in array", edit("\"hash\":\"$c1hash\"}]", "\"hash\":\"$c1hash\"},]")},
      {"single quotes", edit("\"hash\":\"$hash\"", "'hash':\"$hash\"")},
      {"comment", edit("\"hash\":\"$hash\"", "/**/\"hash\":\"$hash\"")},
      {"unquoted name", edit("\"hash\":\"$hash\"", "hash:\"$hash\"")},
      // Only space, tab, LF and CR around the value.
      {"byte-order mark", "\xEF\xBB\xBF" + base},
      {"NUL after the value", base + std::string(1, '\0')},
      {"NUL and text after the value", base + std::string(" \0 garbage", 10)},
      {"NUL before the value", std::string(1, '\0') + base},
      {"text after the value", base + " x"},
      {"second value", base + base},
      {"comma after the value", base + ","},
      {"form feed after", base + "\f"},
      {"vertical tab before", "\v" + base},
      {"no-break space after", base + "\xc2\xa0"},
      // Strings: valid UTF-8 and valid escapes only.
      {"invalid byte", edit("OrvelVesk-", "OrvelVesk-\xff")},
      {"overlong encoding", edit("OrvelVesk-", "OrvelVesk-\xc0\xaf")},
      {"encoded surrogate", edit("OrvelVesk-", "OrvelVesk-\xed\xa0\x80")},
      {"truncated sequence", edit("OrvelVesk-", "OrvelVesk-\xe2\x82")},
      {"invalid UTF-8 in an unknown member", edit("{\"release\":", "{\"x\":\"\xfe\",\"release\":")},
      {"invalid UTF-8 in an unknown name", edit("{\"release\":", "{\"\x80\":1,\"release\":")},
      {"lone high surrogate", edit("OrvelVesk-", "OrvelVesk-\\ud800")},
      {"lone low surrogate", edit("OrvelVesk-", "OrvelVesk-\\udc00")},
      {"high surrogate before a non-surrogate", edit("OrvelVesk-", "OrvelVesk-\\ud800\\u0041")},
      {"unknown escape", edit("OrvelVesk-", "OrvelVesk-\\x41")},
      {"short \\u escape", edit("OrvelVesk-", "OrvelVesk-\\u41x")},
      {"raw tab in a string", edit("OrvelVesk-", "OrvelVesk-\t")},
      {"raw line feed in a string", edit("OrvelVesk-", "OrvelVesk-\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must fail as invalid text. A lenient reader would let many of them through to the
    // signature check, where they would end as bad_signature or even pass.
    EXPECT_TRUE(explained_as(verify(c.text), manifest_text::invalid));
  }
}

TEST_F(ManifestTest, LargestIntegerIsReadAndLeftToTheFieldRules) {
  Release r = sample_release();
  // The reader accepts the full unsigned 64-bit range, so 2^64 - 1 gets through reading and the
  // signature check and is then refused by the version rule. One more, 2^64, is already invalid
  // text in the strict reader test.
  r.version = U64_MAX;
  EXPECT_TRUE(ends_as(verify(manifest(r)), described(manifest_text::bad_version)));
  r = sample_release();
  r.chunks[1].size = U64_MAX;
  EXPECT_TRUE(ends_as(verify(manifest(r)), described(manifest_text::bad_blocks)));
}

TEST_F(ManifestTest, SizeLimitIsExactlyFourMebibytes) {
  // Brings a manifest to an exact length using white space before and after it, which leaves its
  // values and signature untouched. The length must be at least that of the body plus four,
  // because resize would otherwise cut the text off.
  auto padded = [&](std::size_t length, std::string body) {
    std::string lead = "\r\n\t ";
    body = lead + body;
    body.resize(length, ' ');
    return body;
  };
  const std::string base = manifest(sample_release());
  EXPECT_TRUE(ends_as(verify(padded(MANIFEST_LIMIT, base)), PASS));
  // One more space is the only difference from the accepted text above, so the length alone causes
  // the refusal.
  EXPECT_TRUE(ends_as(verify(padded(MANIFEST_LIMIT + 1, base)), described(manifest_text::too_large)));
  // The limit comes before reading: an over-long text is too large, not invalid.
  EXPECT_TRUE(ends_as(verify(std::string(MANIFEST_LIMIT + 1, 'x')),
                      described(manifest_text::too_large)));
  // At the limit itself the text is still read, so the same run of x now fails as invalid text.
  EXPECT_TRUE(explained_as(verify(std::string(MANIFEST_LIMIT, 'x')), manifest_text::invalid));
}

TEST_F(ManifestTest, SignatureTextRules) {
  const std::string sig = sample.signature;
  // 64 signature bytes make 128 digits. The positions and lengths used below depend on this.
  ASSERT_EQ(sig.size(), 128u);
  // Replaces the signature text but keeps the signed release, so the outcome depends on the
  // signature alone.
  auto with = [&](std::string signature) {
    Signed s = sample;
    s.signature = std::move(signature);
    return s;
  };
  auto upper = sig;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto mixed = sig;
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  auto bad_digit = [&](std::size_t at, char c) {
    std::string s = sig;
    s[at] = c;
    return s;
  };
  // Flips the lowest bit of one signature byte. Bytes 0 to 31 are R and 32 to 63 are S, so byte 0
  // alters R and byte 40 alters S.
  auto flip = [&](std::size_t byte) {
    auto bytes = *decode_hex(sig);
    bytes[byte] ^= 0x01;
    return encode_hex(bytes);
  };

  struct Case {
    std::string_view name;
    std::string signature;
    Outcome outcome;
  };
  // Three checks follow one another: hexadecimal decoding, length, then the signature itself. An
  // odd digit count is reported before a bad digit, as 127 digits with a 'g' show. 126 digits
  // decode well but give 63 bytes, and empty text decodes to nothing, so both end as a signature
  // error. Positions in messages count from zero.
  const std::vector<Case> cases{
      {"upper case", upper, PASS},
      {"mixed case", mixed, PASS},
      {"127 digits", sig.substr(0, 127), plain("Odd number of digits")},
      {"127 digits with a bad one", bad_digit(3, 'g').substr(0, 127), plain("Odd number of digits")},
      {"126 digits", sig.substr(0, 126), plain("signature error")},
      {"130 digits", sig + "00", plain("signature error")},
      {"empty", "", plain("signature error")},
      {"letter beyond f", bad_digit(5, 'g'), plain("Invalid character 'g' at position 5")},
      {"space first", bad_digit(0, ' '), plain("Invalid character ' ' at position 0")},
      {"R changed", flip(0), described(manifest_text::bad_signature)},
      {"S changed", flip(40), described(manifest_text::bad_signature)},
      {"all zero", std::string(128, '0'), described(manifest_text::bad_signature)},
      {"another key's signature", sign_release(sample.release, generate_key_pair().secret_key).signature,
       described(manifest_text::bad_signature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = with(c.signature);
    auto result = verify(stored_form(s));
    // The table writes this outcome with described(), but the actual error is of the explained
    // kind, which ends_as would reject. The address comparison picks these rows out and sends them
    // to explained_as.
    if (c.outcome.text == &manifest_text::bad_signature) {
      EXPECT_TRUE(explained_as(result, manifest_text::bad_signature));
      continue;
    }
    ASSERT_TRUE(ends_as(result, c.outcome));
    if (result) {
      // Kept as received, so that stored copies reproduce it.
      EXPECT_EQ(result->signature, c.signature);
      EXPECT_EQ(stored_form(*result), stored_form(s));
    }
  }
}

// Little-endian 256-bit addition.
Bytes32 add(const Bytes32& a, const Bytes32& b) {
  Bytes32 sum;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += a[i] + b[i];
    sum[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  return sum;
}

Bytes32 reduce(const Bytes32& scalar) {
  // libsodium reduces a 64-byte little-endian number, so the scalar is extended with zero bytes at
  // its high end, which keeps its value.
  std::array<std::uint8_t, 64> wide{};
  std::copy(scalar.begin(), scalar.end(), wide.begin());
  Bytes32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// k = SHA-512(R || A || message) mod L.
Bytes32 challenge(const Bytes32& r, const Bytes32& a, const std::string& message) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, a.data(), a.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size());
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512_final(&state, h.data());
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// Joins the halves in the standard order, R in the first 32 bytes and S in the last 32, and
// encodes them as 128 digits.
std::string signature_hex(const Bytes32& r, const Bytes32& s) {
  std::array<std::uint8_t, 64> bytes;
  std::copy(r.begin(), r.end(), bytes.begin());
  std::copy(s.begin(), s.end(), bytes.begin() + 32);
  return encode_hex(bytes);
}

TEST_F(ManifestTest, NonCanonicalScalarIsRefused) {
  auto bytes = *decode_hex(sample.signature);
  Bytes32 r, s;
  std::copy(bytes.begin(), bytes.begin() + 32, r.begin());
  std::copy(bytes.begin() + 32, bytes.end(), s.begin());
  // L from arithmetic: -1 mod L is L - 1.
  Bytes32 one{1}, l_minus_one;
  crypto_core_ed25519_scalar_negate(l_minus_one.data(), one.data());
  // s + (L - 1) + 1 is s + L. This stays below 2^254, as both s and L are below 2^253, so add()
  // loses no carry.
  Bytes32 s_plus_l = add(add(s, l_minus_one), one);
  // The same scalar, differently encoded: a lenient verifier would accept it.
  ASSERT_NE(s_plus_l, s);
  // Shows that both encodings mean the same scalar. The signature equation therefore still holds,
  // and the refusal below can only come from the range check on S.
  ASSERT_EQ(reduce(s_plus_l), s);

  Signed forged = sample;
  forged.signature = signature_hex(r, s_plus_l);
  EXPECT_TRUE(explained_as(verify(stored_form(forged)), manifest_text::bad_signature));
}

TEST_F(ManifestTest, SmallOrderCommitmentIsRefused) {
  // R = the identity and S = k·a satisfy [S]B = R + [k]A exactly, for the real key.
  Bytes32 identity{1};
  Bytes32 clamped, a, check;
  // Recovers the clamped secret scalar behind the key. Clamping sets bit 254, so the number lies
  // above L and is reduced before use; the base point has order L, so the product with it stays
  // the same.
  crypto_sign_ed25519_sk_to_curve25519(clamped.data(), keys.secret_key.data());
  a = reduce(clamped);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(check.data(), a.data()), 0);
  // Confirms that a really is the secret scalar of the public key. Without this, a wrong scalar
  // would make the signature fail for an ordinary reason and the test would prove nothing.
  ASSERT_EQ(check, keys.public_key);

  const std::string message = signing_text(sample.release);
  Bytes32 k = challenge(identity, keys.public_key, message);
  Bytes32 s;
  // S = k * a mod L, so [S]B = [k][a]B = [k]A.
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  Bytes32 sb, ka;
  // The noclamp variants are needed because clamping would change the scalars and break the
  // equality being checked.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), keys.public_key.data()), 0);
  // Adding the identity as R changes nothing, so this equality is the full verification equation.
  // The refusal that follows must come from the order of R.
  ASSERT_EQ(sb, ka);

  Signed forged = sample;
  forged.signature = signature_hex(identity, s);
  EXPECT_TRUE(explained_as(verify(stored_form(forged)), manifest_text::bad_signature));
}

TEST_F(ManifestTest, SmallOrderKeyIsRefused) {
  // With A the identity, R = [r]B and S = r satisfy [S]B = R + [k]A for any message.
  PublicKey identity{1};
  Bytes32 r_scalar, r_point;
  crypto_core_ed25519_scalar_random(r_scalar.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point.data(), r_scalar.data()), 0);
  Signed forged = sample;
  forged.signature = signature_hex(r_point, r_scalar);
  // The key is passed in directly, without parse_public_key, so the verifier has to refuse it by
  // itself. The next check shows that decoding refuses it too.
  EXPECT_TRUE(explained_as(verify_release_manifest(stored_form(forged), identity, GAME),
                           manifest_text::bad_signature));
  EXPECT_TRUE(ends_as(parse_public_key(encode_hex(identity)), plain("signature error")));
}

TEST_F(ManifestTest, ChangingAnySignedValueBreaksTheSignatureBeforeAnyRule) {
  struct Case {
    std::string_view name;
    std::function<void(Release&)> change;
  };
  // Some changes also break a field rule, such as version 0 or a wrong sum, and still have to end
  // as a signature error. Others leave a release that meets every rule, such as swapped chunks or
  // an added one-byte chunk with size raised by 1, so the signature alone protects those values.
  const std::vector<Case> cases{
      {"chunk size digit (too large a block)", [](Release& r) { r.chunks[0].size = MiB4 + 1; }},
      {"chunk size digit", [](Release& r) { r.chunks[1].size = 1235; }},
      {"archive letter (bad name)", [](Release& r) { r.archive[0] = 'o'; }},
      {"archive letter", [](Release& r) { r.archive[5] = 'v'; }},
      {"version (zero)", [](Release& r) { r.version = 0; }},
      {"version", [](Release& r) { r.version += 1; }},
      {"platform", [](Release& r) { r.platform = std::string(LAUNCHER); }},
      {"size (sum broken)", [](Release& r) { r.size += 1; }},
      {"unpacked", [](Release& r) { r.unpacked += 1; }},
      {"hash", [](Release& r) { r.hash.back() = r.hash.back() == '0' ? '1' : '0'; }},
      {"chunk hash", [](Release& r) { r.chunks[1].hash[0] = r.chunks[1].hash[0] == 'a' ? 'b' : 'a'; }},
      {"chunk hash case", [](Release& r) { r.chunks[0].hash = digest(0xff); r.chunks[0].hash[1] = 'F'; }},
      {"chunk dropped (sum broken)", [](Release& r) { r.chunks.pop_back(); }},
      {"chunks swapped", [](Release& r) { std::swap(r.chunks[0], r.chunks[1]); }},
      {"chunk added", [](Release& r) { r.chunks.push_back({1, digest(3)}); r.size += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed changed = sample;
    c.change(changed.release);
    // Makes sure the change had an effect; an unchanged release would verify and the failure would
    // be misleading.
    ASSERT_NE(changed.release, sample.release);
    // Reads with the changed platform as the expected one, so that a platform mismatch cannot be
    // the reason for the refusal.
    EXPECT_TRUE(explained_as(verify(stored_form(changed), changed.release.platform),
                             manifest_text::bad_signature));
  }
}

TEST_F(ManifestTest, PlatformMustBeTheExpectedOne) {
  struct Case {
    std::string_view signed_for, read_as;
    Outcome outcome;
  };
  // Every row carries a good signature from the same key, so the platform alone decides. The
  // comparison is exact: a capital letter or a trailing space is enough for a refusal. It also
  // keeps a launcher manifest from being taken for a game manifest.
  const std::vector<Case> cases{
      {GAME, GAME, PASS},
      {LAUNCHER, LAUNCHER, PASS},
      {GAME, LAUNCHER, described(manifest_text::wrong_platform)},
      {LAUNCHER, GAME, described(manifest_text::wrong_platform)},
      {"Windows-x64", GAME, described(manifest_text::wrong_platform)},
      {"windows-x64 ", GAME, described(manifest_text::wrong_platform)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signed_for) + " read as " + std::string(c.read_as));
    auto result = verify(manifest(sample_release(c.signed_for)), c.read_as);
    ASSERT_TRUE(ends_as(result, c.outcome));
    if (result) {
      EXPECT_EQ(result->release.platform, c.read_as);
    }
  }
}

TEST_F(ManifestTest, StringsWithEveryEscapeRoundTrip) {
  // A platform that needs every escape of the writer, read back through the reader.
  const std::string platform =
      std::string("a\"b\\c/\x7f\b\t\n\f\r\x01\x1f") + '\0' + "\xd0\xb6\xf0\x9f\x98\x80";
  // A wrong escape on either side would change the rebuilt signing text or the platform and so
  // fail the signature or the comparison.
  auto result = verify(manifest(sample_release(platform)), platform);
  ASSERT_TRUE(ends_as(result, PASS));
  EXPECT_EQ(result->release.platform, platform);
}

TEST_F(ManifestTest, FieldRulesInOrder) {
  // Splits a total into 4 MiB chunks with the remainder last, so that size and chunks agree and
  // the size limit alone is tested. 2^36 gives 16384 full chunks, 2^36 + 1 adds one of a single
  // byte, and 0 gives none. Such a manifest must still fit within MANIFEST_LIMIT: at 91 characters
  // a chunk, it takes about 1.5 million.
  auto chunks_of = [](std::uint64_t total) {
    std::vector<Chunk> chunks;
    for (std::uint64_t at = 0; at < total; at += MiB4)
      chunks.push_back({std::min(MiB4, total - at), digest(static_cast<std::uint8_t>(at >> 22))});
    return chunks;
  };
  auto odd_hash = [] { return digest(0).substr(0, 63); };
  struct Case {
    std::string_view name;
    std::function<void(Release&)> change;
    Outcome outcome;
  };
  // The release hash must decode as hexadecimal, while a chunk hash is held only to its length of
  // 64 characters, so 64 times 'z' passes. In the wrap-around case the sizes 2^64 - 1 and size + 1
  // add up to exactly size in 64 bits, so the sum alone would not refuse it; the limit per chunk
  // does. Rows that break two rules show which one is reported.
  const std::vector<Case> cases{
      {"sample", [](Release&) {}, PASS},
      // Rule 2.
      {"version 1", [](Release& r) { r.version = 1; }, PASS},
      {"version 99999999999999", [](Release& r) { r.version = 99'999'999'999'999; }, PASS},
      {"version 0", [](Release& r) { r.version = 0; }, described(manifest_text::bad_version)},
      {"version 10^14", [](Release& r) { r.version = 100'000'000'000'000; }, described(manifest_text::bad_version)},
      // Rule 3.
      {"archive prefix and suffix only", [](Release& r) { r.archive = "OrvelVesk-.zip"; }, PASS},
      {"archive of every allowed kind", [](Release& r) { r.archive = "OrvelVesk-aZ09_-.x.zip"; }, PASS},
      {"archive prefix in lower case", [](Release& r) { r.archive = "orvelVesk-1.zip"; }, described(manifest_text::bad_archive)},
      {"archive suffix in upper case", [](Release& r) { r.archive = "OrvelVesk-1.ZIP"; }, described(manifest_text::bad_archive)},
      {"archive with a space", [](Release& r) { r.archive = "OrvelVesk-1 2.zip"; }, described(manifest_text::bad_archive)},
      {"archive with a slash", [](Release& r) { r.archive = "OrvelVesk-a/b.zip"; }, described(manifest_text::bad_archive)},
      {"archive with a backslash", [](Release& r) { r.archive = "OrvelVesk-a\\b.zip"; }, described(manifest_text::bad_archive)},
      {"archive with non-ASCII", [](Release& r) { r.archive = "OrvelVesk-\xc3\xa9.zip"; }, described(manifest_text::bad_archive)},
      {"archive with NUL", [](Release& r) { r.archive = std::string("OrvelVesk-\0.zip", 15); }, described(manifest_text::bad_archive)},
      {"archive without suffix", [](Release& r) { r.archive = "OrvelVesk-"; }, described(manifest_text::bad_archive)},
      {"archive with trailing space", [](Release& r) { r.archive = "OrvelVesk-1.zip "; }, described(manifest_text::bad_archive)},
      {"archive empty", [](Release& r) { r.archive = ""; }, described(manifest_text::bad_archive)},
      // Rules 4 and 5.
      {"size 2^36", [&](Release& r) { r.size = 68'719'476'736; r.chunks = chunks_of(r.size); }, PASS},
      {"size 2^36 + 1", [&](Release& r) { r.size = 68'719'476'737; r.chunks = chunks_of(r.size); }, described(manifest_text::bad_blocks)},
      {"size 0", [](Release& r) { r.size = 0; r.chunks.clear(); }, described(manifest_text::bad_blocks)},
      {"size 1", [&](Release& r) { r.size = 1; r.chunks = chunks_of(1); }, PASS},
      {"unpacked 2^37", [](Release& r) { r.unpacked = 137'438'953'472; }, PASS},
      {"unpacked 2^37 + 1", [](Release& r) { r.unpacked = 137'438'953'473; }, described(manifest_text::bad_blocks)},
      {"unpacked 0", [](Release& r) { r.unpacked = 0; }, described(manifest_text::bad_blocks)},
      {"unpacked 1", [](Release& r) { r.unpacked = 1; }, PASS},
      // Rules 6 to 8.
      {"hash in upper case", [](Release& r) { for (char& c : r.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }, PASS},
      {"hash of 63 digits", [&](Release& r) { r.hash = odd_hash(); }, plain("Odd number of digits")},
      {"hash not hexadecimal", [](Release& r) { r.hash[10] = 'z'; }, plain("Invalid character 'z' at position 10")},
      {"hash of 62 digits", [](Release& r) { r.hash.resize(62); }, described(manifest_text::bad_blocks)},
      {"hash of 66 digits", [](Release& r) { r.hash += "00"; }, described(manifest_text::bad_blocks)},
      {"hash empty", [](Release& r) { r.hash.clear(); }, described(manifest_text::bad_blocks)},
      // Rule 9.
      {"chunk of 4 MiB exactly", [](Release& r) { r.chunks = {{MiB4, digest(1)}}; r.size = MiB4; }, PASS},
      {"chunk of 4 MiB + 1", [](Release& r) { r.chunks = {{MiB4 + 1, digest(1)}}; r.size = MiB4 + 1; }, described(manifest_text::bad_blocks)},
      {"chunk of 0 bytes", [](Release& r) { r.chunks.push_back({0, digest(3)}); }, described(manifest_text::bad_blocks)},
      {"chunk hash of 63", [](Release& r) { r.chunks[1].hash.pop_back(); }, described(manifest_text::bad_blocks)},
      {"chunk hash of 65", [](Release& r) { r.chunks[1].hash += "0"; }, described(manifest_text::bad_blocks)},
      {"chunk hash not hexadecimal", [](Release& r) { r.chunks[1].hash = std::string(64, 'z'); }, PASS},
      {"chunk hash in upper case", [](Release& r) { r.chunks[1].hash = std::string(64, 'A'); }, PASS},
      {"chunks wrapping around 2^64 to size", [](Release& r) { r.chunks = {{U64_MAX, digest(1)}, {r.size + 1, digest(2)}}; }, described(manifest_text::bad_blocks)},
      // Rule 10.
      {"no chunks", [](Release& r) { r.chunks.clear(); }, described(manifest_text::bad_blocks)},
      {"chunks short of size", [](Release& r) { r.size += 1; }, described(manifest_text::bad_blocks)},
      {"chunks beyond size", [](Release& r) { r.size -= 1; }, described(manifest_text::bad_blocks)},
      {"unequal chunks in any order", [](Release& r) { std::swap(r.chunks[0], r.chunks[1]); }, PASS},
      // The first broken rule decides.
      {"platform before version", [](Release& r) { r.platform = "x"; r.version = 0; }, described(manifest_text::wrong_platform)},
      {"version before archive", [](Release& r) { r.version = 0; r.archive = "x"; }, described(manifest_text::bad_version)},
      {"archive before size", [](Release& r) { r.archive = "x"; r.size = 0; }, described(manifest_text::bad_archive)},
      {"size before hash", [&](Release& r) { r.size = 0; r.hash = odd_hash(); }, described(manifest_text::bad_blocks)},
      {"hash before chunks", [&](Release& r) { r.hash = odd_hash(); r.chunks.clear(); }, plain("Odd number of digits")},
      {"hash digits before hash length", [](Release& r) { r.hash = "0z"; }, plain("Invalid character 'z' at position 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = sample_release();
    c.change(r);
    // Signed honestly: only the rules can refuse these.
    EXPECT_TRUE(ends_as(verify(manifest(r)), c.outcome));
    // Calls the rules directly as well, so a difference between the two lines would point to
    // reading or signing and not to the rules.
    EXPECT_TRUE(ends_as(validate_release(r, GAME), c.outcome));
  }
}

TEST(PublicKey, DecodesOnlyValidPointsOfLargeOrder) {
  auto pair = generate_key_pair();
  std::string hex = encode_hex(pair.public_key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Thirty 0xff bytes, the middle of the encodings near p = 2^255 - 19. In little-endian order p
  // is ed, thirty times ff, then 7f; a first byte of ec gives p - 1 and ee gives p + 1.
  std::string ff30;
  for (int i = 0; i < 30; ++i) ff30 += "ff";
  struct Case {
    std::string_view name;
    std::string hex;
    std::string_view error;  // empty: decodes to the key
  };
  // Length and digits are checked first, then the point. Points of order 1, 2 and 4 are refused
  // although they lie on the curve. The encoding of p + 1 means y = 1 again, a second spelling of
  // the identity, and is refused as well.
  const std::vector<Case> cases{
      {"lower case", hex, ""},
      {"upper case", upper, ""},
      {"63 digits", hex.substr(0, 63), "Odd number of digits"},
      {"bad digit", hex.substr(0, 3) + "x" + hex.substr(4), "Invalid character 'x' at position 3"},
      {"62 digits", hex.substr(0, 62), "signature error"},
      {"66 digits", hex + "00", "signature error"},
      {"empty", "", "signature error"},
      {"identity (order 1)", "01" + std::string(62, '0'), "signature error"},
      {"y = -1 (order 2)", "ec" + ff30 + "7f", "signature error"},
      {"y = 0 (order 4)", std::string(64, '0'), "signature error"},
      {"identity encoded as y = p + 1", "ee" + ff30 + "7f", "signature error"},
      // (y² − 1)/(d·y² + 1) is not a square modulo p for y = 2: no such point.
      {"y = 2, off the curve", "02" + std::string(62, '0'), "signature error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_public_key(c.hex);
    // ASSERT is used in both branches because reading the value or the error of the wrong state
    // would not be valid.
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << ::testing::PrintToString(key.error());
      EXPECT_EQ(*key, pair.public_key);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), LauncherError::Kind::bare);
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
}

TEST(Signing, KeysFromSeedFollowTheStandardVectors) {
  // RFC 8032 section 7.1, tests 1 and 2.
  struct Vector {
    std::string_view seed, public_key;
  };
  const std::array<Vector, 2> vectors{{
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  }};
  for (const auto& v : vectors) {
    Bytes32 seed;
    auto bytes = *decode_hex(v.seed);
    // The seed array has no initial value, so the text must supply all 32 bytes; both vectors have
    // 64 digits.
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    KeyPair pair = key_pair_from_seed(seed);
    EXPECT_EQ(encode_hex(pair.public_key), v.public_key);
    // libsodium's 64-byte secret key is the seed followed by the public key. Signing reads both
    // halves, so each is checked.
    EXPECT_EQ(encode_hex(std::span(pair.secret_key).first(32)), v.seed);
    EXPECT_EQ(encode_hex(std::span(pair.secret_key).last(32)), v.public_key);
  }
}

TEST(Signing, SignsTheSigningTextDeterministically) {
  KeyPair pair = generate_key_pair();
  Release r = sample_release();
  Signed s = sign_release(r, pair.secret_key);
  EXPECT_EQ(s.release, r);
  EXPECT_EQ(s.signature.size(), 128u);
  EXPECT_EQ(s.signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Ed25519 derives its nonce from the key and the message, so signing twice gives the same
  // digits.
  EXPECT_EQ(sign_release(r, pair.secret_key).signature, s.signature);
  const std::string text = signing_text(r);
  auto bytes = *decode_hex(s.signature);
  // Checks with libsodium directly, apart from the project's own verifier, so an error shared by
  // its signing and verifying code would still show. Zero means the signature is good.
  EXPECT_EQ(crypto_sign_verify_detached(bytes.data(),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size(), pair.public_key.data()),
            0);
  EXPECT_EQ(manifest_document(s), stored_form(s));
  // Goes through the whole path with the public key taken from its text form, as opposed to the
  // fixture, which hands over the key bytes directly.
  auto read = verify_release_manifest(manifest_document(s), *parse_public_key(encode_hex(pair.public_key)), GAME);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, s);
}

}  // namespace
}  // namespace vesk
