#pragma once
// The few socket calls of the test servers, the same on both hosts: BSD sockets on POSIX,
// Winsock on Windows. Loopback only.

#include <cstdint>
#include <string>

namespace vesk::test::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket no_socket = static_cast<Socket>(-1);

// The host name that clients are given for 127.0.0.1. Wine's TLS never matches an IP-address
// certificate name, so Windows builds say "localhost".
std::string loopback_host();

// Listening on 127.0.0.1:port (0: any free port); no_socket when that fails.
Socket listen_loopback(std::uint16_t port, int backlog = 64);
std::uint16_t local_port(Socket socket);
// The next connection, with Nagle off; no_socket once the listener is shut.
Socket accept_connection(Socket listener);
// A connection to 127.0.0.1:port; no_socket when nothing accepts it.
Socket connect_loopback(std::uint16_t port);
// Whether something accepts connections on 127.0.0.1:port.
bool accepts_connections(std::uint16_t port);
// Waits for the next byte: true when the peer closed or reset the connection instead.
bool ended_by_peer(Socket socket);

// Wakes a thread blocked in accept_connection; close_listener afterwards.
void shut_listener(Socket listener);
void close_listener(Socket listener);
// Ends both directions: a thread blocked reading the socket wakes up.
void shut_connection(Socket socket);
void close_socket(Socket socket);

// Writes to a connection the peer has closed fail instead of ending the process.
void ignore_broken_pipes();

}  // namespace vesk::test::net
