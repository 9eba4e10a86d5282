// The HTTPS client's time limits, injected short so that each case takes about a second.

#include "https_limits.hpp"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

platform::ClientOptions limits(milliseconds connect, milliseconds head, milliseconds read) {
  platform::ClientOptions options;
  options.connect_timeout = connect;
  options.head_timeout = head;
  options.read_timeout = read;
  return options;
}

struct LimitCase {
  const char* name;
  platform::ClientOptions limits;
  Stalls stalls;
  std::optional<Stage> struck;  // nullopt: the request succeeds
  milliseconds limit{0};
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

// Every stall that should strike outlasts its limit by far; the other limits are long, so only
// the one under test can end the wait. The slack stays below the real limits, which proves the
// injected ones are used.
const LimitCase limit_cases[] = {
    {"HandshakeStallsPastTheConnectLimit", limits(600ms, 10s, 10s), {.connect = 20s},
     Stage::connect, 600ms},
    {"HeadLatePastTheHeadLimit", limits(10s, 600ms, 10s), {.head = 20s}, Stage::head, 600ms},
    {"BodyStallsPastTheReadLimit", limits(10s, 10s, 600ms), {.body = 20s}, Stage::body, 600ms},
    // Each stage just within its own limit, together longer than any: the limits are per stage.
    {"EachStageWithinItsLimit", limits(900ms, 900ms, 900ms),
     {.connect = 400ms, .head = 400ms, .body = 400ms}, std::nullopt, 0ms},
    // The head limit counts from the ready connection, not from the start of the request.
    {"SlowHandshakeDoesNotShortenTheHeadLimit", limits(2s, 700ms, 10s),
     {.connect = 500ms, .head = 20s}, Stage::head, 700ms},
};

class HttpsLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HttpsLimits, StrikeAtTheirOwnStageOnly) {
  const LimitCase& c = GetParam();
  LimitOutcome outcome = request_with_stalls(c.limits, c.stalls);
  if (!c.struck) {
    EXPECT_EQ(outcome.failed_at, std::nullopt) << outcome.message;
    EXPECT_EQ(outcome.body, LIMITS_BODY);
    return;
  }
  expect_struck(outcome, *c.struck, c.limit, 4s);
}

INSTANTIATE_TEST_SUITE_P(Short, HttpsLimits, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test
