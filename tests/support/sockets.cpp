/*
 * Wraps the sockets of both hosts behind one set of calls for IPv4 loopback. Failures come back as
 * no_socket, zero or false instead of exceptions. Shutting and closing are separate steps, so that
 * one thread can wake another that is blocked on a socket before the socket is given up.
 */
#include "support/sockets.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#include <mutex>

namespace vesk::test::net {

namespace {

#ifdef _WIN32
using Length = int;
// Winsock has to be started before the first socket is made; call_once lets several threads arrive
// here together.
void start_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
SOCKET native(Socket s) { return static_cast<SOCKET>(s); }
#else
using Length = socklen_t;
void start_sockets() {}
int native(Socket s) { return s; }
#endif

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

Socket new_stream_socket() {
  start_sockets();
#ifdef _WIN32
  // Not inheritable, like SOCK_CLOEXEC below: a child process holding a copy would keep the port
  // or connection open after the test closed it.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? no_socket : static_cast<Socket>(s);
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? no_socket : s;
#endif
}

}  // namespace

std::string loopback_host() {
#ifdef _WIN32
  return "localhost";
#else
  return "127.0.0.1";
#endif
}

Socket listen_loopback(std::uint16_t port, int backlog) {
  Socket s = new_stream_socket();
  if (s == no_socket) return no_socket;
#ifndef _WIN32
  // Windows' SO_REUSEADDR would let a second server take a port in use.
  int yes = 1;
  ::setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in addr = loopback(port);
  if (::bind(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(native(s), backlog) != 0) {
    close_socket(s);
    return no_socket;
  }
  return s;
}

std::uint16_t local_port(Socket socket) {
  // This is how a caller learns which port was picked after asking for port 0; a result of 0 means
  // failure.
  sockaddr_in addr{};
  Length len = sizeof addr;
  if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Socket accept_connection(Socket listener) {
  for (;;) {
#ifdef _WIN32
    SOCKET s = ::accept(native(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      // The client gave up before it was accepted. That concerns one connection and not the
      // listener, so the loop goes on.
      if (WSAGetLastError() == WSAECONNRESET) continue;
      return no_socket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
    int s = ::accept4(native(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return no_socket;
    }
#endif
    int yes = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    return static_cast<Socket>(s);
  }
}

Socket connect_loopback(std::uint16_t port) {
  Socket s = new_stream_socket();
  if (s == no_socket) return no_socket;
  sockaddr_in addr = loopback(port);
  if (::connect(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(s);
    return no_socket;
  }
  return s;
}

// The probe is a real connection, so the listener's side accepts it and sees it close at once.
bool accepts_connections(std::uint16_t port) {
  Socket s = connect_loopback(port);
  if (s == no_socket) return false;
  close_socket(s);
  return true;
}

// Blocks until something happens. A byte that does arrive is consumed; zero means an orderly close
// and a negative result an error.
bool ended_by_peer(Socket socket) {
  char byte;
  return ::recv(native(socket), &byte, 1, 0) <= 0;
}

// On POSIX the descriptor stays open here, so its number cannot be reused while another thread is
// still inside accept.
void shut_listener(Socket listener) {
#ifdef _WIN32
  // Winsock wakes a blocked accept only when the socket is closed.
  ::closesocket(native(listener));
#else
  ::shutdown(listener, SHUT_RDWR);
#endif
}

// On Windows shut_listener has already closed the socket, and closing again could hit a new socket
// with the same value.
void close_listener([[maybe_unused]] Socket listener) {
#ifndef _WIN32
  ::close(listener);
#endif
}

// The socket itself stays open; its owner still has to call close_socket.
void shut_connection(Socket socket) {
#ifdef _WIN32
  // Shutting down fails the reads to come but not one already waiting (Wine's HTTP stack keeps
  // an idle connection open for 30 s): that one is cancelled.
  ::shutdown(native(socket), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(native(socket)), nullptr);
#else
  ::shutdown(socket, SHUT_RDWR);
#endif
}

void close_socket(Socket socket) {
#ifdef _WIN32
  ::closesocket(native(socket));
#else
  ::close(socket);
#endif
}

// Changes the signal's handling for the whole process.
void ignore_broken_pipes() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace vesk::test::net
