/*
 * Checks the conversions between UTF-8 text and file system paths, first in memory and then
 * against a real folder. path_from_utf8 and utf8_of must bring valid text back unchanged. For
 * names that are not valid UTF-8 the two outward forms part: utf8_of gives replacement characters
 * for display, while exact_utf8_of gives nullopt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(Paths, TextAndPathsMeetOnlyAsUtf8) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "Games/Orvel"},
      {"Cyrillic", "\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B/\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0"},
      {"four-byte", "save-\xF0\x9F\x8E\xAE"},
      {"spaces and dots", " a b /.. /c. "},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    fs::path path = path_from_utf8(c.text);
    EXPECT_EQ(utf8_of(path), c.text) << c.name;
    EXPECT_EQ(exact_utf8_of(path), c.text) << c.name;
    // Each part stays a part: the separator is the only thing that splits.
    std::size_t parts = c.text.empty() ? 0 : 1 + std::count(c.text.begin(), c.text.end(), '/');
    // " a b /.. /c. " has two slashes and so three parts, spaces and dots kept. An empty path has
    // no parts at all, hence the 0.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(path.begin(), path.end())), parts) << c.name;
  }
}

TEST(Paths, NamesWithoutUtf8FormAreShownButNotWritten) {
  if constexpr (!std::is_same_v<fs::path::value_type, char>) GTEST_SKIP() << "byte names only";
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // Each byte that cannot be decoded shows as one U+FFFD, so the overlong pair gives two. The
  // literal is split before "b" because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"Latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"cut sequence", "a\xD0", "a\xEF\xBF\xBD"},
      {"overlong slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    fs::path path(c.bytes);
    EXPECT_EQ(utf8_of(path), c.shown) << c.name;
    EXPECT_EQ(exact_utf8_of(path), std::nullopt) << c.name;
  }
}

TEST(Paths, TheFileSystemFindsWhatTheTextNames) {
  test::TempDir dir;
  const std::string name = "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB \xF0\x9F\x8E\xAE.txt";
  test::write_text(dir.path() / path_from_utf8(name), "x");
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(utf8_of(entry.path().filename()), name);
    ++seen;
  }
  // Guards against an empty listing, which would pass the loop without comparing anything.
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vesk
