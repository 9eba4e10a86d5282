// Hundreds of kills at random moments of each scenario, and chains of two: at random, and a
// kill before the record followed by one before each rename and deletion of the next run.

#include "crash_driver.hpp"

namespace vesk::e2e {
namespace {

TEST_F(CrashTest, HundredsOfKillsPerScenario) {
  expect_random_kills_leave_nothing_broken(200, 50);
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
