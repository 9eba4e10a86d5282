// Hundreds of kills at random moments of each scenario, and chains of two: at random, and a
// kill before the record followed by one before each rename and deletion of the next run.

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

TEST_F(CrashTest, AKillBeforeTheRecordThenOneBeforeEachRenameAndDeletionOfTheNextRunRecovers) {
  for (Scenario s : {Scenario::first_install, Scenario::update}) {
    Tally tally;
    std::vector<std::string> report;
    deterministic_kills(s, tally, report, true);
    for (const std::string& line : report) std::cout << line << "\n";
    print(std::string(name_of(s)) + ", two kills", tally);
    EXPECT_EQ(tally.stuck, 0);
  }
}

}  // namespace
}  // namespace vesk::e2e
