/*
 * Checks the texts that leave the core: errors turned into English and Russian, records turned
 * into JSON, and progress messages handed to a channel. The JSON is compared as whole strings, so
 * the order of members, the nulls and the escapes are all fixed by these tests. Sending progress
 * must not disturb the sender, even when the channel throws or there is none.
 */
#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "platform/errors.hpp"
#include "support/recording_channel.hpp"

namespace vesk {
namespace {

using test::RecordingChannel;

TEST(LocalizeError, EachKindShowsWhatTheUserMustSee) {
  LocalizedText text{"Invalid installation path", "Недопустимый путь установки"};
  EXPECT_EQ(localize_error(LauncherError::described(text)), text);

  // The cause of an explained error is kept but never shown.
  LauncherError explained = LauncherError::explained(text, platform::os_error(ENOENT));
  // An explained error shows just its own text, while the code of its cause stays reachable for
  // callers.
  EXPECT_EQ(localize_error(explained), text);
  ASSERT_NE(explained.cause(), nullptr);
  EXPECT_EQ(explained.cause()->os_code(), ENOENT);

  LocalizedText os = localize_error(platform::os_error(ENOENT));
#ifdef _WIN32
  // Code 2 is "file not found" on both hosts, in the words of the system (Wine has its own).
  const std::string words = platform::os_error(ENOENT).message();
  // The suffix has 13 characters, so a size above 14 means at least two characters of system
  // wording in front of it.
  EXPECT_TRUE(words.ends_with(" (os error 2)") && words.size() > 14) << words;
  EXPECT_EQ(os.en, "Launcher error: " + words);
  EXPECT_EQ(os.ru, "Ошибка лаунчера: " + words);
#else
  EXPECT_EQ(os.en, "Launcher error: No such file or directory (os error 2)");
  EXPECT_EQ(os.ru, "Ошибка лаунчера: No such file or directory (os error 2)");
#endif

  // Wrapping never chains messages into the generic form.
  LocalizedText bare = localize_error(LauncherError::bare("signature error"));
  // The message itself is not translated; only the prefix differs between the two languages.
  EXPECT_EQ(bare.en, "Launcher error: signature error");
  EXPECT_EQ(bare.ru, "Ошибка лаунчера: signature error");
}

TEST(RecordJson, StateWritesEveryMemberInOrderWithNulls) {
  LauncherState state;
  state.launcher = "Launcher 20261215133000";
  state.path = "/home/p/Orvel \"Vesk\"\\x";
  state.fresh_install = true;  // travels inside the process only
  // Numbers never set appear as null when optional and as 0 otherwise. No member is left out
  // except fresh_install.
  EXPECT_EQ(to_json(state),
            R"({"launcher":"Launcher 20261215133000","path":"/home/p/Orvel \"Vesk\"\\x",)"
            R"("local":false,"installed":null,"available":null,"size":0,"unpacked":0,)"
            R"("error":null})");

  state.installed = 5;
  state.available = 99999999999999;
  // 2^36, and unpacked below is 2^37: both are beyond 32 bits and must be written whole.
  state.size = 68719476736;
  state.unpacked = 137438953472;
  state.error = LocalizedText{"a\nb", "\x01я"};
  EXPECT_EQ(to_json(state),
            R"({"launcher":"Launcher 20261215133000","path":"/home/p/Orvel \"Vesk\"\\x",)"
            R"("local":false,"installed":5,"available":99999999999999,"size":68719476736,)"
            R"("unpacked":137438953472,"error":{"en":"a\nb","ru":"\u0001я"}})");
}

TEST(RecordJson, ProgressUpdateMembersInOrder) {
  // The total is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed number or a
  // double would change its digits.
  EXPECT_EQ(to_json(ProgressUpdate{"download", 4194304, 18446744073709551615ull, 0}),
            R"({"phase":"download","done":4194304,"total":18446744073709551615,"downloaded":0})");
}

// A channel whose receiver is gone: each delivery throws, and send_progress has to keep the
// exception from its caller.
class BrokenChannel : public ProgressChannel {
 public:
  void deliver(const std::string&) override { throw std::runtime_error("page gone"); }
};

TEST(SendProgress, DeliversInOrderAndNeverStopsTheSender) {
  RecordingChannel channel;
  send_progress(&channel, {"extract", 0, 15, 0});
  send_progress(&channel, {"extract", 10, 15, 0});
  EXPECT_EQ(channel.messages(),
            (std::vector<std::string>{R"({"phase":"extract","done":0,"total":15,"downloaded":0})",
                                      R"({"phase":"extract","done":10,"total":15,"downloaded":0})"}));
  BrokenChannel broken;
  EXPECT_NO_THROW(send_progress(&broken, {"download", 1, 2, 1}));
  // A null channel is allowed and means that nobody is listening.
  EXPECT_NO_THROW(send_progress(nullptr, {"download", 1, 2, 1}));
}

}  // namespace
}  // namespace vesk
