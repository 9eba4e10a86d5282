// The HTTPS client against a real TLS server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/https.hpp"
#include "support/host.hpp"
#include "support/network_fixture.hpp"
#include "support/root_store.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace vesk::test {
namespace {

using platform::HttpsClient;
using platform::Request;

// The client trusts the authority of the given PKI, by default the one the test servers share. A
// test of certificates passes its own. Failure throws, since a function that returns a value
// cannot use ASSERT.
HttpsClient client(const TestPki& pki = shared_test_pki()) {
  auto c = HttpsClient::create(trusting(pki));
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

Request get(const std::string& url, platform::HeaderList headers = {}) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return r;
}

// Reads to the end of the body through a buffer of the given size. A count of 0 marks the regular
// end, while a failed read throws, so a broken body cannot pass for a short one.
std::string read_all(platform::Response& response, std::size_t piece) {
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto n = response.read(buffer);
    if (!n) throw std::runtime_error(n.error().message());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(HttpsClient, HeadersAreFoundWithoutRegardToCase) {
  TlsServer server;
  Reply reply = Reply::ok("x");
  // Two fields whose names differ only in case, the first padded with blanks. The lookup below has
  // to return the earlier one, with the blanks removed.
  reply.headers = {{"X-Thing", "  first  "}, {"x-thing", "second"}};
  server.reply("/h", reply);
  auto c = client();
  auto response = c.send(get(server.url() + "/h"));
  ASSERT_TRUE(response) << ::testing::PrintToString(response.error());
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().find("x-THING"), "first");
  EXPECT_EQ(response->headers().find("CONTENT-LENGTH"), "1");
  EXPECT_FALSE(response->headers().find("X-Missing"));
}

TEST(HttpsClient, BodyArrivesWhole_WhateverTheReadSizes) {
  // Larger than the client's pause threshold, so the transfer is paused and resumed.
  const std::string body = test_bytes(3'000'017, 1);
  TlsServer server;
  server.serve("/big", body);
  auto c = client();
  // The first size, 4,194,304 bytes, is larger than the whole body; the second takes it in tiny
  // steps; the third lies in between. The same client serves all three, so each body must be read
  // to its end before the next request.
  for (std::size_t piece : {std::size_t{1} << 22, std::size_t{7}, std::size_t{65'536}}) {
    auto response = c.send(get(server.url() + "/big"));
    ASSERT_TRUE(response);
    if (piece == 7) {
      // Reading little by little while the body streams in.
      std::string head(500'000, '\0');
      ASSERT_TRUE(response->read_exact(
          {reinterpret_cast<std::uint8_t*>(head.data()), head.size()}));
      EXPECT_EQ(head, body.substr(0, head.size()));
      // Reading carries on where read_exact stopped, so the two parts joined must give the body
      // with no byte lost or repeated at the seam.
      EXPECT_EQ(head + read_all(*response, piece), body);
    } else {
      EXPECT_EQ(read_all(*response, piece), body);
    }
  }
}

TEST(HttpsClient, ReadExactFailsAtAnEarlyEnd) {
  TlsServer server;
  server.serve("/short", "12345");
  auto c = client();
  auto response = c.send(get(server.url() + "/short"));
  ASSERT_TRUE(response);
  // Asks for 6 bytes of a body that has 5. Unlike read, which reports the end as a count of 0,
  // read_exact treats an end before its buffer is full as a failure.
  std::vector<std::uint8_t> buffer(6);
  EXPECT_FALSE(response->read_exact(buffer));
}

TEST(HttpsClient, BrokenBodyIsAReadFailure) {
  TlsServer server;
  Reply reply = Reply::ok(test_bytes(100'000, 2));
  reply.cut_after = 40'000;
  server.reply("/cut", reply);
  auto c = client();
  auto response = c.send(get(server.url() + "/cut"));
  // The head arrives intact, so sending succeeds; the break after 40,000 bytes can only show while
  // the body is read.
  ASSERT_TRUE(response);
  std::vector<std::uint8_t> buffer(100'000);
  auto got = response->read_exact(buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), LauncherError::Kind::bare);
}

TEST(HttpsClient, SendsMethodHeadersAndBody_WithoutAFormType) {
  TlsServer server;
  server.reply("/post", Reply::status_only(204));
  auto c = client();
  Request r = get(server.url() + "/post?q=1", {{"X-Custom", "value"}});
  r.method = "POST";
  r.body = "payload";
  auto response = c.send(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 204);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/post?q=1");
  EXPECT_EQ(seen[0].header("X-Custom"), "value");
  EXPECT_EQ(seen[0].body, "payload");
  // The request gave no content type, and the client must not add one of its own for a POST body.
  EXPECT_FALSE(seen[0].header("Content-Type"));
}

TEST(HttpsClient, RedirectsAreResponses) {
  TlsServer server;
  server.reply("/from", Reply::redirect(302, server.url() + "/to"));
  server.serve("/to", "target");
  auto c = client();
  auto response = c.send(get(server.url() + "/from"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->headers().find("Location"), server.url() + "/to");
  // Following the redirect is left to the caller: the client hands back the 302 with its Location
  // and never asks for the second path.
  EXPECT_TRUE(server.requests_for("/to").empty());
}

TEST(HttpsClient, ReusesItsConnection) {
  TlsServer server;
  server.serve("/a", "aaaa");
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto response = c.send(get(server.url() + "/a"));
    ASSERT_TRUE(response);
    // The body is read to its end each time, which leaves the connection free for the next
    // request. That is why three requests can share one connection.
    EXPECT_EQ(read_all(*response, 16), "aaaa");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpsClient, DroppingAResponseMidBodyLeavesTheClientUsable) {
  TlsServer server;
  server.serve("/big", test_bytes(2'000'000, 3));
  server.serve("/small", "small");
  auto c = client();
  {
    // This response lives only in the inner block. It is destroyed after 1000 of its 2,000,000
    // bytes, while the transfer is still under way.
    auto response = c.send(get(server.url() + "/big"));
    ASSERT_TRUE(response);
    std::vector<std::uint8_t> buffer(1000);
    ASSERT_TRUE(response->read_exact(buffer));
  }
  auto response = c.send(get(server.url() + "/small"));
  ASSERT_TRUE(response);
  EXPECT_EQ(read_all(*response, 64), "small");
}

TEST(HttpsClient, ALaterRequestEndsTheEarlierResponse) {
  TlsServer server;
  server.serve("/big", test_bytes(2'000'000, 4));
  server.serve("/small", "small");
  auto c = client();
  auto first = c.send(get(server.url() + "/big"));
  ASSERT_TRUE(first);
  // Sent while the first response is still alive and unread, unlike the test above, where it was
  // dropped first. The client gives way to the newer request.
  auto second = c.send(get(server.url() + "/small"));
  ASSERT_TRUE(second);
  EXPECT_EQ(read_all(*second, 64), "small");
  // Asks for the entire first body, so a few bytes that came in before the second request are not
  // enough to satisfy it.
  std::vector<std::uint8_t> buffer(2'000'000);
  EXPECT_FALSE(first->read_exact(buffer));
}

TEST(HttpsClient, WorksAfterMovingToAnotherThread) {
  TlsServer server;
  server.serve("/t", "threaded");
  auto c = client();
  // A request on this thread first, so that the client being moved has already been used and is
  // not just a fresh object.
  ASSERT_TRUE(c.send(get(server.url() + "/t")));
  std::string seen;
  // The lambda owns the moved client and must be mutable, because sending is done on that captured
  // object.
  std::thread worker([moved = std::move(c), &seen, &server]() mutable {
    auto response = moved.send(get(server.url() + "/t"));
    if (response) seen = read_all(*response, 64);
  });
  // Joining comes before the check, as the worker writes to a string of this thread and uses its
  // server. If the request fails, the string stays empty and the check reports it.
  worker.join();
  EXPECT_EQ(seen, "threaded");
}

TEST(HttpsClient, RefusesCertificatesOfAnotherAuthority) {
  TempDir dir;
  // Creates a second authority that the client is not told about; the server's certificate comes
  // from it.
  TestPki other = make_test_pki(dir / "other");
  TlsServer server(TlsServer::Options{.pki = other});
  server.serve("/x", "x");
  auto c = client(shared_test_pki());
  auto response = c.send(get(server.url() + "/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), LauncherError::Kind::bare);
  // The connection is given up during the handshake, so no request, with its path and headers,
  // ever reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpsClient, ChecksTheNameInTheCertificate) {
  struct Case {
    const char* names;
    bool accepted;
  };
#ifdef _WIN32
  // The servers are named localhost on Windows: Wine never matches an IP-address name.
  const Case cases[] = {{"DNS:localhost", true}, {"IP:127.0.0.1", false},
                        {"DNS:other.invalid", false}};
#else
  const Case cases[] = {{"IP:127.0.0.1", true}, {"DNS:localhost", false},
                        {"IP:127.0.0.2", false}};
#endif
  for (Case c : cases) {
    SCOPED_TRACE(c.names);
    TempDir dir;
    TestPki named = make_test_pki(dir / "named", c.names);
    // The handshake itself must judge the name: a CA the store trusts (Windows; see there).
    TrustedRoot trusted(named.ca_file);
    TlsServer server(TlsServer::Options{.pki = named});
    server.serve("/x", "x");
    // The client trusts the very authority that issued the certificate, so the name in it is the
    // only thing left that can cause a refusal.
    auto https = client(named);
    EXPECT_EQ(https.send(get(server.url() + "/x")).has_value(), c.accepted);
    // A refused name must stop the exchange before the request is sent, not just discard the
    // response.
    EXPECT_EQ(server.requests().size(), c.accepted ? 1u : 0u);
  }
}

TEST(HttpsClient, RefusesPlainHttp) {
  TlsServer server;
  auto c = client();
  // Points at the port of a server that is really listening, so an attempt to connect would show
  // in its connection count. The scheme has to be refused before any socket is opened.
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_FALSE(c.send(get(url)));
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpsClient, IgnoresProxyVariables) {
  TlsServer server;
  server.serve("/x", "direct");
  // Nothing listens on this port, so a client that obeyed the variables would fail to connect
  // instead of reaching the server directly.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // The variables stay set both while the client is created and while it sends, so reading them at
  // either moment would be noticed.
  std::vector<std::unique_ptr<test::ScopedVariable>> variables;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    variables.push_back(std::make_unique<test::ScopedVariable>(name, proxy));
  auto c = client();
  auto response = c.send(get(server.url() + "/x"));
  variables.clear();
  ASSERT_TRUE(response) << ::testing::PrintToString(response.error());
  EXPECT_EQ(read_all(*response, 64), "direct");
}

TEST(HttpsClient, RefusedConnectionIsAFailure) {
  auto c = client();
  // Without a listener there is no response to inspect; the failure must come back as an error
  // with a text that can be shown or logged.
  auto response = c.send(get("https://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().message().empty());
}

// The test server itself: a client that keeps its connection open and says nothing (as an
// HTTP stack keeps an idle one for reuse) must not hold stop() until it goes away.
TEST(TlsServerStop, EndsConnectionsTheClientKeepsOpen) {
  TlsServer server;
  // A bare socket that never starts a TLS handshake, so the server is left waiting for the first
  // bytes.
  net::Socket idle = net::connect_loopback(server.port());
  ASSERT_NE(idle, net::no_socket);
  while (server.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the server has counted the connection, as the loop above makes sure. Stopping
  // earlier could miss it, and the test would prove nothing.
  server.stop();
  // Checks from the client's side that the server closed the connection, since this end has not
  // closed its socket yet.
  EXPECT_TRUE(net::ended_by_peer(idle));
  net::close_socket(idle);
}

}  // namespace
}  // namespace vesk::test
