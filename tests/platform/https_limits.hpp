#pragma once
// The HTTPS client's three time limits against a server that stalls at each stage: before the
// TLS handshake (connect), before the response head (head) and in the middle of the body (per
// read). Used with short injected limits and, in the slow suite, with the real ones.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "platform/https.hpp"
#include "support/network_fixture.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {

using std::chrono::milliseconds;

enum class Stage { connect, head, body };

inline std::ostream& operator<<(std::ostream& out, Stage stage) {
  return out << (stage == Stage::connect ? "connect" : stage == Stage::head ? "head" : "body");
}

// How long the server holds back at each stage; the body pauses after its first 4 bytes.
struct Stalls {
  milliseconds connect{0};
  milliseconds head{0};
  milliseconds body{0};
};

inline constexpr std::string_view LIMITS_BODY = "0123456789";

struct LimitOutcome {
  std::optional<Stage> failed_at;  // nullopt: the whole body arrived
  std::string message;
  milliseconds waited{0};  // from the start of the call that failed until it failed
  std::string body;        // what the body gave
};

inline LimitOutcome request_with_stalls(platform::ClientOptions limits, Stalls stalls) {
  using Clock = std::chrono::steady_clock;
  load_tls_stack();
  TlsServer::Options options;
  options.handshake_delay = stalls.connect;
  TlsServer server(options);
  Reply reply = Reply::ok(std::string(LIMITS_BODY));
  reply.head_delay = stalls.head;
  if (stalls.body.count() > 0) {
    reply.stall_after = 4;
    reply.stall = stalls.body;
  }
  server.reply("/file", reply);

  limits.ca_file = trusting().ca_file;
  auto client = platform::HttpsClient::create(limits);
  if (!client) throw std::runtime_error(client.error().message());
  platform::Request request;
  request.url = server.url() + "/file";

  LimitOutcome outcome;
  auto started = Clock::now();
  auto response = client->send(request);
  if (!response) {
    outcome.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    // A request that reached the server was waiting for its head.
    outcome.failed_at = server.requests().empty() ? Stage::connect : Stage::head;
    outcome.message = response.error().message();
    return outcome;
  }
  std::uint8_t buffer[64];
  for (;;) {
    started = Clock::now();
    auto n = response->read(buffer);
    if (!n) {
      outcome.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      outcome.failed_at = Stage::body;
      outcome.message = n.error().message();
      return outcome;
    }
    if (*n == 0) return outcome;
    outcome.body.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The limit of that stage struck: not before it was due, and well before anything else could
// have ended the wait.
inline void expect_struck(const LimitOutcome& outcome, Stage stage, milliseconds limit,
                          milliseconds slack) {
  ASSERT_EQ(outcome.failed_at, stage) << outcome.message;
  EXPECT_FALSE(outcome.message.empty());
  EXPECT_GE(outcome.waited, limit - milliseconds(20)) << outcome.message;
  EXPECT_LT(outcome.waited, limit + slack) << outcome.message;
  if (stage == Stage::body) {
    EXPECT_EQ(outcome.body, LIMITS_BODY.substr(0, 4));
  }
}

}  // namespace vesk::test
