// Hundreds of kills at random moments of each scenario, and chains of two.

#include <cstdlib>

#include "crash_driver.hpp"

namespace vesk::e2e {
namespace {

TEST_F(CrashTest, HundredsOfKillsPerScenario) {
  const char* given = std::getenv("VESK_CRASH_SEED");
  std::uint32_t seed = given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10))
                             : std::random_device{}();
  for (Scenario s : {Scenario::first_install, Scenario::update, Scenario::repair,
                     Scenario::self_update, Scenario::self_update_commit}) {
    Tally tally;
    random_kills(s, 200, 50, seed, tally);
    print(name_of(s), tally);
    EXPECT_EQ(tally.corrupt, 0) << "seed " << seed;
    EXPECT_EQ(tally.stuck, 0) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vesk::e2e
