// The HTTPS client's real time limits: 12 s to connect, 12 s for the head, 30 s per read.

#include "https_limits.hpp"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

struct RealLimitCase {
  const char* name;
  Stalls stalls;
  Stage stage;
  milliseconds limit;
};

void PrintTo(const RealLimitCase& c, std::ostream* out) { *out << c.name; }

const RealLimitCase real_cases[] = {
    {"Connect", {.connect = 40s}, Stage::connect, 12s},
    {"Head", {.head = 40s}, Stage::head, 12s},
    {"Read", {.body = 40s}, Stage::body, 30s},
};

class RealHttpsLimits : public ::testing::TestWithParam<RealLimitCase> {};

TEST_P(RealHttpsLimits, AreTheDefaults) {
  const RealLimitCase& c = GetParam();
  expect_struck(request_with_stalls(platform::ClientOptions{}, c.stalls), c.stage, c.limit, 6s);
}

INSTANTIATE_TEST_SUITE_P(Real, RealHttpsLimits, ::testing::ValuesIn(real_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test
