/*
 * Runs an HTTPS server inside the test process, along with the certificates it needs. One thread
 * accepts connections and gives each a worker, which does the TLS handshake, then reads, records
 * and answers requests until either side closes. Replies come from a route table and can be
 * delayed, cut, stalled, corrupted or made endless to exercise a client. The mutex guards routes,
 * recorded requests, open sockets and workers; stop() sets a flag, wakes whatever is blocked and
 * joins every thread.
 */
#include "support/tls_server.hpp"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "support/host.hpp"
#include "support/root_store.hpp"
#include "support/sockets.hpp"
#include "support/temp_dir.hpp"

namespace vesk::test {

namespace {

// Reports the oldest entry in this thread's OpenSSL error queue.
[[noreturn]] void openssl_failure(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The curve fixes the signature size: has_full_length_signature counts on the 32 bytes of P-256.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) openssl_failure("EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the subject and issuer from which values such as "hash" and
  // "keyid:always" are computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) openssl_failure("certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Wine's certificate check misreads an ECDSA signature whose r or s is shorter than the curve's
// 32 bytes (about one certificate in 128) and refuses the certificate.
bool has_full_length_signature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  // d2i_ECDSA_SIG moves the pointer it is given, hence a separate variable.
  const unsigned char* der = signature->data;
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  // Anything that is not an ECDSA signature counts as full, or the signing loop in make_cert would
  // never end.
  if (!ecdsa) return true;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(ecdsa, &r, &s);
  // BN_num_bytes ignores leading zero bytes, so a value whose top byte is zero counts as 31 bytes
  // or fewer.
  bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(ecdsa);
  return full;
}

// issuer null: self-signed with key.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& alt_names = {}) {
  Cert cert(X509_new());
  X509* c = cert.get();
  // Versions count from zero: 2 stands for X.509 v3, which extensions require.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no extra leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from an hour ago, so a clock that runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  // Five years are 157,680,000 seconds, which fits the 32-bit long of Windows.
  X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 365 * 5);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // Needs the public key set above, as the identifier is a hash of it. The authority identifier
  // below is read from the issuer's certificate, so the CA has to be complete before it signs a
  // server certificate.
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, alt_names.c_str());
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // ECDSA uses a fresh random value for each signature, so signing the same certificate again
  // gives another r and s. Signing comes last because it covers all the fields above.
  do {
    if (!X509_sign(c, issuer ? issuer_key : key, EVP_sha256())) openssl_failure("signing");
  } while (!has_full_length_signature(c));
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  // OpenSSL takes UTF-8 file names on Windows too.
  BIO* bio = BIO_new_file(utf8_path(path).c_str(), "w");
  if (!bio) openssl_failure("writing " + path.string());
  // Writes one item per file: the certificate when there is one, else the private key, without a
  // passphrase.
  bool ok = cert ? PEM_write_bio_X509(bio, cert)
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  if (!ok) openssl_failure("writing " + path.string());
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A single range of "bytes=a-b", "bytes=a-" or "bytes=-n"; nullopt when it is not one.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    std::string_view value, std::uint64_t size, bool& unsatisfiable) {
  // There are three outcomes: a range, with both ends inclusive and the last one filled in;
  // nullopt with unsatisfiable set, which becomes a 416; and nullopt alone, where the header is
  // ignored and the whole body is sent.
  unsatisfiable = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which still fits 64 bits, so the
    // sum below cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the body means all of it: for a size of 100, "bytes=-30" gives 70 to 99
    // and "bytes=-500" gives 0 to 99.
    std::uint64_t take = std::min(*n, size);
    return std::pair{size - take, std::optional<std::uint64_t>(size - 1)};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = number(b);
    // A reversed range such as "bytes=5-2" is malformed rather than unsatisfiable, so it is
    // ignored.
    if (!last || *last < *first) return std::nullopt;
  }
  // Must come before the end is clamped: a start at or past the size has no byte to give, which
  // for an empty body is any start.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // An open or overlong end stops at the last byte: for a size of 100, "bytes=90-200" becomes 90
  // to 99.
  if (!last || *last >= size) last = size - 1;
  return std::pair{*first, last};
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& folder,
                      const std::string& subject_alt_names) {
  std::filesystem::create_directories(folder);
  Key ca_key = make_key();
  // A name of its own: the processes running at once each trust theirs in one shared store.
  unsigned char tag[4];
  RAND_bytes(tag, sizeof tag);
  char ca_name[64];
  std::snprintf(ca_name, sizeof ca_name, "Orvel Vesk Test CA %02x%02x%02x%02x", tag[0], tag[1],
                tag[2], tag[3]);
  Cert ca = make_cert(ca_key.get(), ca_name, nullptr, nullptr);
  Key server_key = make_key();
  // Signed with the CA's key, which is never written to disk; the returned files hold just the CA
  // certificate and the server's own pair.
  Cert server = make_cert(server_key.get(), "Orvel Vesk Test Server", ca.get(), ca_key.get(),
                          subject_alt_names);
  TestPki pki{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  write_pem(pki.ca_file, ca.get(), nullptr);
  write_pem(pki.cert_file, server.get(), nullptr);
  write_pem(pki.key_file, nullptr, server_key.get());
  return pki;
}

const TestPki& shared_test_pki() {
  // The order of these statics matters. Each needs the one before it, and they are destroyed in
  // reverse, so the CA leaves the store before its folder is deleted.
  static TempDir folder;
  static TestPki pki = make_test_pki(folder.path() / "pki");
  static TrustedRoot trusted(pki.ca_file);
  return pki;
}

std::optional<TestPki> dev_test_pki() {
  std::filesystem::path dir = VESK_TEST_PKI;
  if (dir.empty()) return std::nullopt;
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::error_code ec;
  // The CA file is not checked here, only the two files that the server itself loads.
  if (!std::filesystem::exists(pki.cert_file, ec) || !std::filesystem::exists(pki.key_file, ec))
    return std::nullopt;
  return pki;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  // Names are compared without case, and the first match wins when a field is repeated.
  for (const auto& [field, value] : headers)
    if (lower(field) == wanted) return value;
  return std::nullopt;
}

Reply Reply::ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  // Without this, a reply with status 200 would turn into a 206 or 416 for a request that carries
  // a Range header.
  r.honour_range = false;
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = status_only(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Owns the SSL object but not the socket, which serve_connection closes after this object is gone.
struct TlsServer::Connection {
  explicit Connection(SSL* s) : ssl(s) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  SSL* ssl = nullptr;
  std::string buffer;  // received bytes not yet consumed
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }
  // Reads more bytes into buffer; false at the end or on failure.
  bool fill() {
    char chunk[16384];
    // Blocks until data arrives. shut_connection from stop() makes it return zero or less, which
    // ends the worker.
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so a large body goes out in pieces of at most 1 MiB.
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

TlsServer::TlsServer() : TlsServer(Options{}) {}

TlsServer::TlsServer(Options options) : handshake_delay_(options.handshake_delay) {
  // A client that hangs up mid-body must not end the test process.
  net::ignore_broken_pipes();
  TestPki pki = options.pki ? *options.pki : shared_test_pki();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) openssl_failure("SSL_CTX_new");
  // Handed over at once, so that the throws below still free the context; the deleter restores the
  // type that void hides.
  ssl_context_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, utf8_path(pki.cert_file).c_str()) != 1)
    openssl_failure("server certificate");
  if (SSL_CTX_use_PrivateKey_file(ctx, utf8_path(pki.key_file).c_str(), SSL_FILETYPE_PEM) != 1)
    openssl_failure("server key");

  listen_fd_ = net::listen_loopback(options.port);
  if (listen_fd_ == net::no_socket)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  // Read back from the socket because options.port may be 0, meaning any free port.
  port_ = net::local_port(listen_fd_);
  // Started last: the thread uses the members set above, and an exception before this point leaves
  // no thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() { stop(); }

std::string TlsServer::url() const {
  return "https://" + net::loopback_host() + ":" + std::to_string(port_);
}

void TlsServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A route holds either a handler or a fixed reply. Setting a path again replaces it for later
  // requests, while a request already being answered keeps its copy.
  routes_[path] = Route{std::move(handler), nullptr};
}

void TlsServer::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Shared and constant, so that a worker copies a pointer under the lock and not a large body.
  routes_[path] = Route{nullptr, std::make_shared<const Reply>(std::move(reply))};
}

void TlsServer::serve(const std::string& path, std::string body) {
  reply(path, Reply::ok(std::move(body)));
}

std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TlsServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Targets are compared without their query: "/a?x=1" counts for "/a". With no "?", find gives
  // npos and the whole target is compared.
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

void TlsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void TlsServer::stop() {
  // The first call does the work and later ones return at once, so the destructor may follow an
  // explicit stop().
  if (stopping_.exchange(true)) return;
  {
    // The flag is set before the lock is taken. A connection accepted meanwhile is therefore
    // either in open_fds_ and shut here, or accept_loop sees the flag and closes it.
    std::lock_guard lock(mutex_);
    for (auto fd : open_fds_) net::shut_connection(fd);
  }
  stop_signal_.notify_all();
  net::shut_listener(listen_fd_);
  // The acceptor must be gone before the listener is closed, and before the workers are collected,
  // since it is the thread that adds them.
  if (acceptor_.joinable()) acceptor_.join();
  net::close_listener(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: each worker needs the mutex to remove its
    // socket at the end, so joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

bool TlsServer::wait_or_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the full duration has passed, false when stop() cut it short. The mutex is released
  // while waiting, so other connections carry on.
  return !stop_signal_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void TlsServer::accept_loop() {
  for (;;) {
    auto fd = net::accept_connection(listen_fd_);
    if (fd == net::no_socket) return;
    // Counted before the handshake, so a client that rejects the certificate counts too.
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      net::close_socket(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void TlsServer::serve_connection(net::Socket fd) {
  {
    Connection conn(SSL_new(static_cast<SSL_CTX*>(ssl_context_.get())));
    bool ready = handshake_delay_.count() == 0 || wait_or_stop(handshake_delay_);
    if (ready && conn.ssl && SSL_set_fd(conn.ssl, static_cast<int>(fd)) == 1 &&
        SSL_accept(conn.ssl) == 1) {
      // One pass per request; a connection that is kept alive comes round again with the same
      // buffer.
      for (bool keep = true; keep && !stopping_;) {
        std::size_t end;
        // The head ends at the first empty line. The buffer may already hold the body or the start
        // of another request, so the pipe is read only when that line is missing.
        while ((end = conn.buffer.find("\r\n\r\n")) == std::string::npos)
          if (!conn.fill()) goto done;

        RecordedRequest request;
        {
          std::string_view head(conn.buffer.data(), end);
          std::size_t eol = head.find("\r\n");
          std::string_view line = head.substr(0, eol);
          // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3
          // and 6, giving "/a". A line with fewer than two spaces ends the connection.
          std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
          if (s1 == std::string_view::npos || s2 == s1) goto done;
          request.method = std::string(line.substr(0, s1));
          request.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
          std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
          while (!rest.empty()) {
            std::size_t next = rest.find("\r\n");
            std::string_view field = rest.substr(0, next);
            std::size_t colon = field.find(':');
            if (colon != std::string_view::npos)
              request.headers.emplace_back(std::string(field.substr(0, colon)),
                                           trim(field.substr(colon + 1)));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 2);
          }
        }
        conn.buffer.erase(0, end + 4);
        // Stays zero when the header is missing or does not start with a number, as from_chars
        // then leaves it unchanged.
        std::size_t body_length = 0;
        if (auto cl = request.header("Content-Length"))
          std::from_chars(cl->data(), cl->data() + cl->size(), body_length);
        // Such a client holds back its body until it gets this interim answer, so waiting for the
        // body first could stall both sides.
        if (auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue")
          if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) goto done;
        while (conn.buffer.size() < body_length)
          if (!conn.fill()) goto done;
        request.body = conn.buffer.substr(0, body_length);
        // Only this request's body is removed; bytes of a following request stay for the next
        // pass.
        conn.buffer.erase(0, body_length);

        // The route is copied under the lock and its handler called after the lock is released, so
        // a handler may itself call on() or requests().
        Route route;
        {
          std::lock_guard lock(mutex_);
          // Recorded before any answer goes out, so a test that has its response finds the request
          // here.
          requests_.push_back(request);
          std::string path = request.target.substr(0, request.target.find('?'));
          if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
        }
        Reply produced;
        if (!route.fixed)
          produced = route.handler ? route.handler(request) : Reply::status_only(404, "not found");
        // A fixed reply is used in place. Both it and "produced" last until the end of this pass,
        // which the view of the body relies on.
        const Reply& reply = route.fixed ? *route.fixed : produced;

        std::string_view body = reply.body;
        std::uint64_t first = 0;
        int status = reply.status;
        std::optional<std::string> content_range = reply.content_range;
        if (reply.honour_range && status == 200) {
          if (auto range_header = request.range()) {
            bool unsatisfiable = false;
            auto range = parse_range(*range_header, body.size(), unsatisfiable);
            if (range) {
              // Remembered beyond the slicing, because the flip offsets below count from the start
              // of the full body.
              first = range->first;
              std::uint64_t last = *range->second;
              // A Content-Range given by the reply wins, which lets a test send one that does not
              // match the bytes.
              if (!content_range)
                content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                "/" + std::to_string(body.size());
              body = body.substr(first, last - first + 1);
              status = 206;
            } else if (unsatisfiable) {
              if (!content_range) content_range = "bytes */" + std::to_string(body.size());
              body = {};
              status = 416;
            }
          }
        }
        std::string flipped;
        if (!reply.flip.empty()) {
          // Works on a copy, since a fixed reply is shared between connections. With the range
          // 10-19, offset 12 inverts the third byte sent, and offset 5 has no effect.
          flipped = std::string(body);
          for (std::uint64_t offset : reply.flip)
            if (offset >= first && offset - first < flipped.size())
              flipped[offset - first] = static_cast<char>(~flipped[offset - first]);
          body = flipped;
        }

        // These statuses never carry a body; one sent anyway would break the next response.
        bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
        if (bodiless) body = {};
        if (auto c = request.header("Connection"); c && lower(*c) == "close") keep = false;
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (content_range) head += "Content-Range: " + *content_range + "\r\n";
        // With no Content-Length, the end of the connection is the only end the body could have.
        if (reply.endless_body) keep = false;
        if (!bodiless && !reply.endless_body)
          head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (!keep) head += "Connection: close\r\n";
        head += "\r\n";

        // stop() interrupts this delay, so shutting down never has to sit out a long one.
        if (reply.head_delay.count() > 0 && !wait_or_stop(reply.head_delay)) goto done;
        if (reply.endless_head) {
          std::string lines;
          // Each line is 66 bytes, so one write carries 16,896 bytes of header fields.
          for (int i = 0; i < 256; ++i) lines += "X-Filler: " + std::string(54, 'h') + "\r\n";
          // Only the status line of the real head is sent; the empty line that would end the head
          // never follows.
          if (!conn.write(head.substr(0, head.find("\r\n") + 2))) goto done;
          while (!stopping_ && conn.write(lines)) {
          }
          goto done;
        }
        if (!conn.write(head)) goto done;
        if (reply.endless_body) {
          if (!conn.write(body)) goto done;
          const std::string filler(65536, 'f');
          while (!stopping_ && conn.write(filler)) {
          }
          goto done;
        }

        // Content-Length already promises the whole body. With 100 bytes and a cut after 40, the
        // client is told 100, gets 40 and then sees the connection close.
        std::size_t send_limit = body.size();
        if (reply.cut_after) send_limit = std::min(send_limit, *reply.cut_after);
        std::string_view out(body.data(), send_limit);
        // A stall point at or past the cut is ignored, because nothing would be left to send after
        // the pause.
        if (reply.stall_after && *reply.stall_after < send_limit) {
          if (!conn.write(out.substr(0, *reply.stall_after))) goto done;
          if (!wait_or_stop(reply.stall)) goto done;
          out.remove_prefix(*reply.stall_after);
        }
        if (!conn.write(out)) goto done;
        if (send_limit < body.size()) goto done;  // the cut closes the connection
      }
    done:
      // Every early exit lands here while conn is alive; conn then frees its SSL object at the
      // closing brace, before the socket is closed.
      SSL_shutdown(conn.ssl);
    }
  }
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock. Otherwise stop() could shut down a descriptor whose number
  // had already passed to another connection.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  net::close_socket(fd);
}

}  // namespace vesk::test
