#pragma once
// A blocking HTTPS client: one request at a time, the response head first, then the body
// pulled by the caller in the amounts it wants. Certificates are always verified; redirects
// are handed back as responses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace vesk::platform {

struct ClientOptions {
  // PEM file that replaces the system certificate store; empty: the system store.
  // The launcher always passes its build setting; tests name their own CA.
  std::string ca_file;
  // Name resolution, TCP and TLS together.
  std::chrono::milliseconds connect_timeout{12'000};
  // From the moment the connection is ready until the whole response head has arrived.
  std::chrono::milliseconds head_timeout{12'000};
  // The longest wait for the next body byte while the caller is waiting for one.
  std::chrono::milliseconds read_timeout{30'000};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Response header fields in the order received; names compared without regard to case.
class Headers {
 public:
  Headers() = default;
  explicit Headers(HeaderList fields) : fields_(std::move(fields)) {}
  // The value of the first field of that name, surrounding white space removed.
  std::optional<std::string_view> find(std::string_view name) const;
  const HeaderList& fields() const { return fields_; }

 private:
  HeaderList fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;  // sent with POST (empty: "Content-Length: 0") or any other method
};

class HttpsClient;

namespace detail {
struct ClientState;
struct Transfer;
// Ends and frees a transfer; each backend defines it for its own.
struct TransferEnd {
  void operator()(Transfer* transfer) const noexcept;
};
using TransferPtr = std::unique_ptr<Transfer, TransferEnd>;
// The backend's part of Response::read: buffer is not empty.
Result<std::size_t> read_body(Transfer& transfer, std::span<std::uint8_t> buffer);
// Adds one line of a response head after its status line to fields (a folded line continues
// the last field). false: the line is blank, the end of the head.
bool append_head_line(HeaderList& fields, std::string_view line);
}  // namespace detail

// The body of one response. Dropping it ends the transfer; an unfinished one closes its
// connection. It must not outlive the request after it: a new request on the same client
// ends this one (later reads fail).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

  // Up to buffer.size() bytes, at least one; 0 once the body has ended. Fails when the
  // connection breaks or no byte arrives within the read time limit.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Fills the whole buffer or fails; an early end of the body is a failure too.
  Status read_exact(std::span<std::uint8_t> buffer);

 private:
  friend class HttpsClient;
  Response(std::shared_ptr<detail::ClientState> client, detail::TransferPtr transfer, int status,
           HeaderList fields);
  void end();

  std::shared_ptr<detail::ClientState> client_;  // outlives the client object if need be
  detail::TransferPtr transfer_;
  int status_ = 0;
  Headers headers_;
};

// One client keeps its connections for reuse between requests. It may be moved to and used
// from another thread, but never from two threads at once.
class HttpsClient {
 public:
  static Result<HttpsClient> create(ClientOptions options = {});

  HttpsClient(HttpsClient&&) noexcept = default;
  HttpsClient& operator=(HttpsClient&&) noexcept = default;
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  ~HttpsClient();

  // Sends the request and waits for the response head. Every HTTP status is a response;
  // failures are those of name resolution, connection, TLS, a time limit or a broken
  // connection, each a bare error with the transport's own message.
  Result<Response> send(const Request& request);

 private:
  explicit HttpsClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace vesk::platform
