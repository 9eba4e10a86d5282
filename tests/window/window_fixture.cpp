/*
 * Starts one X server for the whole test program through a global gtest environment and publishes
 * it in x_server, which stays null if the server did not come up.
 */
#include "window_fixture.hpp"

namespace vesk::test {

XServer* x_server = nullptr;

namespace {

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<XServer>();
    ASSERT_TRUE(server_->running()) << "Xvfb did not start";
    x_server = server_.get();
  }
  void TearDown() override {
    // Cleared first, so that x_server never points to a destroyed server.
    x_server = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<XServer> server_;
};

[[maybe_unused]] auto* const x_environment =
    ::testing::AddGlobalTestEnvironment(new XEnvironment);

}  // namespace

}  // namespace vesk::test
