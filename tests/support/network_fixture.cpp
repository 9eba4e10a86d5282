#include "support/network_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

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
  std::mt19937 generator(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vesk::test
