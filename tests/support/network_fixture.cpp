/*
 * Builds clients and release sources that trust a test CA, and makes repeatable bytes, a closed
 * port and a warmed-up TLS stack. Failures are thrown as exceptions, so a test need not check
 * results.
 */
#include "support/network_fixture.hpp"

#include <random>
#include <stdexcept>

#include "support/sockets.hpp"

namespace vesk::test {

platform::ClientOptions trusting(const TestPki& pki) {
  platform::ClientOptions options;
  options.ca_file = pki.ca_file.string();
  return options;
}

ReleaseSource source_for(const TlsServer& server, const TestPki& pki) {
  auto source = connect_release_server(server.url(), trusting(pki));
  if (!source) throw std::runtime_error("connect_release_server: " + source.error().message());
  return std::move(*source);
}

std::string test_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every host.
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::uint16_t closed_port() {
  // Port 0 lets the system choose a free one, which must be read before the socket closes.
  auto socket = net::listen_loopback(0);
  std::uint16_t port = socket == net::no_socket ? 0 : net::local_port(socket);
  if (socket != net::no_socket) net::close_socket(socket);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

void load_tls_stack() {
  // The initialiser runs once; later calls throw the kept message again without a new request.
  static const std::string failure = [] {
    TlsServer server;
    server.serve("/", "ok");
    auto client = platform::HttpsClient::create(trusting());
    if (!client) return client.error().message();
    platform::Request request;
    request.url = server.url() + "/";
    auto response = client->send(request);
    return response ? std::string() : response.error().message();
  }();
  if (!failure.empty()) throw std::runtime_error("an ordinary request failed: " + failure);
}

}  // namespace vesk::test
