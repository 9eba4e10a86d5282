// The bridge protocol every web view backend shares, without a web view: which messages are
// calls, what goes back to the page for each outcome, channel tokens and the delivered items.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"

namespace vesk::shell {
namespace {

using Kind = PageItem::Kind;
using nlohmann::json;

struct Call {
  std::string command;
  json args;
};

// What went back to the page for one message, and what the handler was asked.
struct Outcome {
  std::vector<PageItem> posted;
  std::vector<Call> calls;
};

// Each value but none selects one way the installed handler ends a call. refuses returns a text
// and throws raises, both before done is called, while the other four call done with an answer.
enum class Handler { none, refuses, throws, resolves, rejects, ends, answers_garbage };

// One message through the bridge, with a handler that behaves as told.
Outcome dispatch(const std::string& text, Handler behaviour) {
  // The handler calls done before it returns, if at all, so run is complete once
  // dispatch_bridge_message returns. The lambdas hold run by reference and must not be called
  // after this function ends.
  Outcome run;
  PagePost post = [&run](PageItem item) { run.posted.push_back(std::move(item)); };
  CallHandler handler;
  // For none the std::function stays empty, which is how the bridge sees that no handler is
  // installed.
  if (behaviour != Handler::none) {
    handler = [&run, behaviour](std::string_view command, const json& args,
                                std::function<void(CommandAnswer)> done)
        -> std::optional<std::string> {
      // Recorded before the behaviour is chosen, so a call that is refused or throws still counts
      // as having reached the handler. The command is copied because a string_view does not own
      // its text.
      run.calls.push_back({std::string(command), args});
      switch (behaviour) {
        case Handler::refuses: return "not now";
        case Handler::throws: throw std::runtime_error("no threads");
        case Handler::resolves: done({CommandAnswer::Kind::resolved, R"({"ok":1})"}); break;
        case Handler::rejects: done({CommandAnswer::Kind::rejected, R"({"en":"x","ru":"y"})"}); break;
        case Handler::ends: done({CommandAnswer::Kind::none, {}}); break;
        case Handler::answers_garbage: done({CommandAnswer::Kind::resolved, "{oops"}); break;
        case Handler::none: break;
      }
      // An empty optional means the call was accepted; a text, as in refuses, becomes the
      // rejection sent to the page.
      return std::nullopt;
    };
  }
  dispatch_bridge_message(text, handler, post);
  return run;
}

// Tests compare exact text, so this relies on dump() being compact and on nlohmann::json sorting
// object keys: "x" gives {"en":"x","ru":"x"}.
std::string rejection(const std::string& message) {
  return json{{"en", message}, {"ru", message}}.dump();
}

// A reply needs a string doc and a non-negative integer id to find its call. The handler used here
// would resolve, so an empty posted list shows that the message was dropped, not that the handler
// stayed silent.
TEST(BridgeMessages, WhatIsNotFromTheBridgeHasNobodyToAnswer) {
  const char* dropped[] = {
      "",
      "not json",
      "[1,2]",
      R"("text")",
      R"({"id":1,"command":"check_for_updates"})",
      R"({"doc":"d","command":"check_for_updates"})",
      R"({"doc":7,"id":1,"command":"check_for_updates"})",
      R"({"doc":"d","id":-1,"command":"check_for_updates"})",
      R"({"doc":"d","id":1.5,"command":"check_for_updates"})",
      R"({"doc":"d","id":"1","command":"check_for_updates"})",
  };
  for (const char* text : dropped) {
    Outcome run = dispatch(text, Handler::resolves);
    EXPECT_TRUE(run.posted.empty()) << text;
    EXPECT_TRUE(run.calls.empty()) << text;
  }
}

struct AnswerCase {
  const char* name;
  std::string text;
  Handler handler;
  std::optional<Kind> kind;  // nullopt: nothing goes back
  std::string json;
};

// Once doc and id are valid, a bad command is rejected rather than dropped, because there is a
// call to answer. Only the ends case expects silence.
TEST(BridgeMessages, EachOutcomeGoesBackToTheCallThatMadeIt) {
  const std::string call = R"({"doc":"d1","id":42,"command":"check_for_updates","args":{"a":1}})";
  const AnswerCase cases[] = {
      {"resolved", call, Handler::resolves, Kind::resolve, R"({"ok":1})"},
      {"rejected", call, Handler::rejects, Kind::reject, R"({"en":"x","ru":"y"})"},
      {"refused", call, Handler::refuses, Kind::reject, rejection("not now")},
      {"throws", call, Handler::throws, Kind::reject,
       rejection("the command could not start: no threads")},
      {"no handler", call, Handler::none, Kind::reject,
       rejection("command check_for_updates not found")},
      {"process ending", call, Handler::ends, std::nullopt, ""},
      {"answer not JSON", call, Handler::answers_garbage, Kind::reject,
       rejection("the launcher sent an answer that is not JSON")},
      {"no command", R"({"doc":"d1","id":42})", Handler::resolves, Kind::reject,
       rejection("invalid command name")},
      {"command not a string", R"({"doc":"d1","id":42,"command":5})", Handler::resolves,
       Kind::reject, rejection("invalid command name")},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = dispatch(c.text, c.handler);
    if (!c.kind) {
      EXPECT_TRUE(run.posted.empty());
      continue;
    }
    // Stops the test when the count is wrong, since the lines below index posted[0]. It also
    // catches a call answered twice.
    ASSERT_EQ(run.posted.size(), 1u);
    EXPECT_EQ(run.posted[0].doc, "d1");
    EXPECT_EQ(run.posted[0].id, 42u);
    EXPECT_EQ(run.posted[0].kind, *c.kind);
    EXPECT_EQ(run.posted[0].json, c.json);
  }
}

TEST(BridgeMessages, TheHandlerGetsTheCommandAndItsArguments) {
  Outcome given = dispatch(R"({"doc":"d","id":1,"command":"play","args":{"x":[1,"two"]}})",
                       Handler::resolves);
  ASSERT_EQ(given.calls.size(), 1u);
  EXPECT_EQ(given.calls[0].command, "play");
  EXPECT_EQ(given.calls[0].args, json::parse(R"({"x":[1,"two"]})"));

  Outcome missing = dispatch(R"({"doc":"d","id":1,"command":"play"})", Handler::resolves);
  ASSERT_EQ(missing.calls.size(), 1u);
  EXPECT_EQ(missing.calls[0].args, json::object()) << "no args: an empty object";
}

TEST(BridgeChannels, OnlyTheBridgesTokenIsAChannel) {
  const std::string token(BRIDGE_CHANNEL_TOKEN);
  std::vector<PageItem> posted;
  PagePost post = [&posted](PageItem item) { posted.push_back(std::move(item)); };

  // The text after the token is the doc, a colon and the id, so "d7:12" yields doc d7 and id 12 on
  // every item.
  auto channel = resolve_page_channel(token + "d7:12", post);
  ASSERT_NE(channel, nullptr);
  channel->deliver(R"({"step":1})");
  channel->deliver(R"({"step":2})");
  ASSERT_EQ(posted.size(), 2u);
  for (std::size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].doc, "d7");
    EXPECT_EQ(posted[i].kind, Kind::message);
    EXPECT_EQ(posted[i].id, 12u);
  }
  EXPECT_EQ(posted[1].json, R"({"step":2})") << "in the order delivered";
  EXPECT_NE(resolve_page_channel(token + "d:999999999999999", post), nullptr) << "15 digits";

  // Each value breaks one part of the form: not a string, no token, no colon, an empty doc, an
  // empty or non-digit id, or an id of 16 digits where 15 is the longest accepted.
  const json not_channels[] = {
      json(12),
      json::object(),
      json(nullptr),
      json("d7:12"),
      json(token),
      json(token + "d7"),
      json(token + ":12"),
      json(token + "d7:"),
      json(token + "d7:1x"),
      json(token + "d7:-1"),
      json(token + "d7:1000000000000000"),
  };
  for (const json& value : not_channels)
    EXPECT_EQ(resolve_page_channel(value, post), nullptr) << value.dump();
}

TEST(BridgeDelivery, ItemsTravelAsJsonTextsTheScriptParses) {
  const PageItem items[] = {
      {"d1", Kind::resolve, 3, R"({"a":"</script>"})"},
      {"d1", Kind::message, 9, R"("line\u2028break")"},
      {"d\"2", Kind::reject, 4, "{\"en\":\"\xff\"}"},
  };
  const json delivered = json::parse(delivery_json(items));
  ASSERT_TRUE(delivered.is_array());
  ASSERT_EQ(delivered.size(), 3u);
  // An item is an array of doc, kind number, id and payload. Resolve is 0, reject 1 and message 2.
  // The payload stays a string holding JSON text, so it needs a second parse to become a value.
  EXPECT_EQ(delivered[0], json::parse(R"(["d1",0,3,"{\"a\":\"</script>\"}"])"));
  EXPECT_EQ(delivered[1][1], 2);
  EXPECT_EQ(delivered[1][3], R"("line\u2028break")");
  EXPECT_EQ(delivered[2][0], "d\"2");
  EXPECT_EQ(delivered[2][1], 1);
  EXPECT_TRUE(delivered[2][3].is_string()) << "bytes that are not UTF-8 still make valid text";
  EXPECT_EQ(json::parse(delivery_json({})), json::array());
}

}  // namespace
}  // namespace vesk::shell
