#pragma once
// A scriptable HTTPS/1.1 server inside the test process, on 127.0.0.1 only, for tests of the
// download client and end-to-end runs.
//
// Certificates:
//   make_test_pki(folder)   writes ca.pem, server.pem and server.key into folder: a fresh CA
//                           and a server certificate for IP 127.0.0.1 and DNS localhost
//                           (or the names given).
//   shared_test_pki()       one such set per test process, in a temporary folder.
//   dev_test_pki()          the build's development PKI (VESK_TEST_PKI, scripts/make-dev-pki)
//                           when the build names one: the CA that VESK_CA_BUNDLE trusts, which
//                           a server must use when the launcher's own executables connect.
//   A client trusts the server when its ClientOptions::ca_file is the pki's ca_file.
//
// Serving:
//   TlsServer server;                         // shared_test_pki(), a free port
//   server.serve("/a.zip", bytes);            // 200 with the body; Range is honoured
//   server.reply("/x.json", Reply::status_only(500));
//   server.reply("/m.json", Reply::redirect(302, server.url() + "/other"));
//   server.on("/p", [](const RecordedRequest& r) { return Reply{...}; });
//   auto url = server.url();                  // "https://127.0.0.1:<port>" ("localhost" on
//                                             // Windows: Wine never matches IP names)
//   server.requests();                        // every request so far, in arrival order
//
// A Reply with honour_range set (the default) and status 200 answers a request carrying
// "Range: bytes=a-b", "bytes=a-" or "bytes=-n" with 206, the slice and
// "Content-Range: bytes a-b/size"; an unsatisfiable range gets 416 and "bytes */size";
// several ranges or a malformed header are ignored (200 and the whole body). Every response
// but 1xx, 204 and 304 (which never carry a body) has Content-Length and is not chunked.
// Unknown paths get 404. The server keeps connections open between requests unless the
// client asks to close, or a fault ends one. A Reply given to reply() or serve() is shared,
// not copied, per request, so large bodies cost nothing extra; a Handler runs on the
// connection's own thread for every request.
//
// Faults of a Reply (offsets count bytes of the body actually sent, after the range):
//   honour_range = false      200 and the whole body whatever the Range (a server that
//                             ignores ranges)
//   content_range = "..."     replaces the Content-Range text of a ranged answer (or adds the
//                             header to any answer)
//   cut_after = n             the head announces the full length, n body bytes are sent, then
//                             the connection closes
//   stall_after = n, stall    n body bytes, then a pause of stall before the rest
//   head_delay                a pause before anything of the response is sent
//   endless_head, endless_body  a head or a body that never ends
//   flip = {offsets}          the bytes at these offsets of the served resource (before the
//                             range is applied) are inverted on the way out
//
// Options::handshake_delay holds every accepted connection that long before the TLS handshake
// begins: a server that is reachable but never becomes ready.
//
// Pauses end early when the server stops, so a test never waits for them at tear-down.
// Throws std::runtime_error when it cannot start. Not copyable; stop() or the destructor
// closes everything and joins its threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/sockets.hpp"

namespace vesk::test {

struct TestPki {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// Fresh CA and server certificate (EC P-256) in folder, which is created when missing.
// subject_alt_names in OpenSSL's configuration form.
TestPki make_test_pki(const std::filesystem::path& folder,
                      const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");
// One generated set for the whole test process; removed when the process exits.
const TestPki& shared_test_pki();
// The build's development PKI (ca.pem, server.pem, server.key) when VESK_TEST_PKI is set.
std::optional<TestPki> dev_test_pki();

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  FieldList headers;   // in the order sent
  std::string body;
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> range() const { return header("Range"); }
};

struct Reply {
  int status = 200;
  FieldList headers;  // extra headers; Content-Length is always computed
  std::string body;

  bool honour_range = true;
  std::optional<std::string> content_range;
  std::optional<std::size_t> cut_after;
  // Without end, until the client goes away or the server stops: header lines after the
  // status line and never the blank line that ends the head; or, after a head without
  // Content-Length, the body followed by filler bytes.
  bool endless_head = false;
  bool endless_body = false;
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds head_delay{0};
  std::vector<std::uint64_t> flip;

  static Reply ok(std::string body);
  static Reply status_only(int status, std::string body = {});
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TlsServer {
 public:
  struct Options {
    std::optional<TestPki> pki;  // default: shared_test_pki()
    std::uint16_t port = 0;      // 0: any free port
    std::chrono::milliseconds handshake_delay{0};
  };

  TlsServer();
  explicit TlsServer(Options options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "https://" + net::loopback_host() + ":<port>"

  // Routes by the request target's path (query ignored); a later call replaces the route.
  void on(const std::string& path, Handler handler);
  void reply(const std::string& path, Reply reply);
  void serve(const std::string& path, std::string body);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  void clear_requests();
  // TCP connections accepted so far (handshakes that fail included).
  std::size_t connections() const { return connections_.load(); }

  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve_connection(net::Socket fd);
  bool wait_or_stop(std::chrono::milliseconds duration);

  std::shared_ptr<void> ssl_context_;
  net::Socket listen_fd_ = net::no_socket;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds handshake_delay_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};

  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  struct Route {
    Handler handler;
    std::shared_ptr<const Reply> fixed;  // served without copying its body
  };
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<net::Socket> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vesk::test
