// WinHTTP in its asynchronous mode: every wait is ours, so each time limit holds even where
// WinHTTP's own do not (a stalled TLS handshake ignores them all).
#include "platform/https.hpp"
#include "platform/errors.hpp"
#include "platform/windows/win.hpp"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;
using DerCertificate = std::vector<unsigned char>;

// One WinHttpReadData asks for at most this much.
constexpr DWORD READ_CHUNK = 128 * 1024;

// WinHTTP's codes that the system often has no text for (Wine has none at all).
std::string transport_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "The server certificate was refused by the secure channel";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server certificate has an untrusted issuer";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The server certificate does not name this host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL scheme is not supported";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was cancelled";
  }
  // Any other code gets the system's text. The suffix starting at " (os error " is cut off because
  // transport_error passes the code along separately. Without such a suffix, rfind gives npos and
  // substr keeps the whole text.
  std::string text = os_error(static_cast<int>(code)).message();
  return text.substr(0, text.rfind(" (os error "));
}

LauncherError transport_error(DWORD code) {
  return LauncherError::os(static_cast<int>(code), transport_text(code));
}

// Both codes mean that one of WinHTTP's own limits ran out before ours. Callers swap them for a
// timed_out message that names the phase and the configured limit.
bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// The limit is given in whole seconds: "no data received for" with 15000 ms becomes "Operation
// timed out: no data received for 15 seconds".
LauncherError timed_out(std::string_view what, std::chrono::milliseconds limit) {
  return LauncherError::bare("Operation timed out: " + std::string(what) + " " +
                             std::to_string(limit.count() / 1000) + " seconds");
}

// Header bytes that WinHTTP widened one by one.
std::string narrow_latin1(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  // Values below 256 go back to the single byte they came from, so 0xE9 becomes the byte E9.
  // Anything larger cannot be such a byte and becomes '?'.
  for (wchar_t c : text) out.push_back(c < 256 ? static_cast<char>(c) : '?');
  return out;
}

// The fields of a raw head, status line dropped.
HeaderList parse_fields(std::string_view head) {
  HeaderList fields;
  head.remove_prefix(std::min(head.size(), head.find('\n') + 1));
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    detail::append_head_line(fields, head.substr(0, end));
    // A last line without '\n' must end the loop here: npos + 1 wraps to 0, and substr(0) would
    // hand back the same text for ever.
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
  }
  return fields;
}

// The certificates of a PEM file, each as DER.
Result<std::vector<DerCertificate>> read_pem_certificates(const std::string& file) {
  auto text = [&]() -> Result<std::string> {
    win::Handle h(::CreateFileW(win::wide_of(file).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(win::last_error());
    std::string out;
    char buffer[16384];
    DWORD n = 0;
    while (::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
  }();
  if (!text) return fail(text.error());
  std::vector<DerCertificate> out;
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  // Text outside the BEGIN and END marks is skipped, so comments between certificates do no harm.
  // A BEGIN without its END stops the search, but the certificates found before it are kept.
  while ((at = text->find(begin, at)) != std::string::npos) {
    std::size_t stop = text->find(end, at);
    if (stop == std::string::npos) break;
    std::string block = text->substr(at, stop + end.size() - at);
    DWORD size = 0;
    // The first call only measures the decoded size and the second fills the buffer. A block that
    // does not decode is left out, and the file is refused only when no block at all was usable.
    if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      DerCertificate der(size);
      if (::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                 CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        out.push_back(std::move(der));
    }
    at = stop + end.size();
  }
  if (out.empty())
    return fail(LauncherError::bare("no certificate in the CA file " + file));
  return out;
}

// What one request handle's callbacks report; owned by the handle until it is closed.
struct Call {
  // Guards the progress fields, which WinHTTP's callback writes and the requesting thread reads.
  // The callback notifies changed after it has released the lock.
  std::mutex mutex;
  std::condition_variable changed;
  bool sending = false;  // the connection (TLS included) is ready
  Clock::time_point sending_at{};
  bool sent = false;
  bool head = false;
  // This flag and read_done are cleared before the operation they report on is started, so a
  // completion left from an earlier read cannot be taken for the new one.
  bool available_done = false;
  DWORD available = 0;
  bool read_done = false;
  DWORD read_bytes = 0;
  // Zero means no failure. The waits rely on that, so on_status never stores a zero here when a
  // request fails.
  DWORD error = 0;
  DWORD secure_flags = 0;
  std::string refused;  // why our own certificate check refused the server

  // Set before the request goes out, read by the callback.
  const std::vector<DerCertificate>* roots = nullptr;
  std::wstring host;
  std::atomic<HINTERNET> request{nullptr};

  // READ_CHUNK bytes, the same bound that read_body clamps its reads to, so a read cannot run past
  // the end.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(READ_CHUNK);
  std::string body;
  std::shared_ptr<Call> self;  // released when the handle is gone

  void close_request() {
    // The exchange lets just one caller get the handle. The callback, detach() and a retry can all
    // come here, in any order, and the handle is still closed once.
    if (HINTERNET h = request.exchange(nullptr)) ::WinHttpCloseHandle(h);
  }
};

// The server's chain must end in one of the CA file's certificates, byte for byte, and name
// the host; the system store takes no part.
std::string check_server_certificate(HINTERNET request, const std::vector<DerCertificate>& roots,
                                     const std::wstring& host) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
    return "the server sent no certificate";
  // From here on a failure is noted in problem instead of returned, so that every path reaches the
  // calls at the end that free the chain, the stores and the certificate.
  std::string problem;
  // The collection joins two sources for the chain builder: the CA file's certificates, and the
  // store that came with the server's certificate, where the intermediates it sent are found.
  HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  HCERTSTORE authorities = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  for (const auto& der : roots)
    ::CertAddEncodedCertificateToStore(authorities, X509_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                       nullptr);
  ::CertAddStoreToCollection(extra, authorities, 0, 0);
  if (server->hCertStore) ::CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // Success means only that a chain was built, not that it is trusted: a chain with an unknown
  // root is returned too. The checks below decide. Ruling out an empty chain also keeps cElement -
  // 1 from wrapping.
  if (!::CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain) ||
      chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    problem = "the server certificate chain could not be built";
  } else {
    // Elements run from the server's certificate up to the last issuer found. With three elements,
    // index 2 is the top one, which is compared with the CA file.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool ours = std::any_of(roots.begin(), roots.end(), [&](const DerCertificate& der) {
      // The sizes are compared first, so std::equal does not read past the end of the shorter
      // certificate.
      return der.size() == top->cbCertEncoded &&
             std::equal(der.begin(), der.end(), top->pbCertEncoded);
    });
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // An unknown authority is waved through here and in policy.dwFlags because the system need not
    // know the CA file's issuer. The byte comparison above replaces that test, while the policy
    // still judges the host name and the validity dates.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // This must come before the policy's verdict: the policy is told to ignore unknown
    // authorities, so by itself it would accept a chain that ends in a foreign one.
    if (!ours) {
      problem = "the server certificate was not issued by the configured authority";
    } else if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                   &status) ||
               status.dwError != 0) {
      problem = "the server certificate was refused: " +
                os_error(static_cast<int>(status.dwError)).message();
    }
  }
  if (chain) ::CertFreeCertificateChain(chain);
  ::CertCloseStore(extra, 0);
  ::CertCloseStore(authorities, 0);
  ::CertFreeCertificateContext(server);
  // An empty string means that the server is accepted. on_status treats any other text as a
  // refusal.
  return problem;
}

// Runs on WinHTTP's threads, at times while the requesting thread waits in Transfer::wait_until.
// It records what happened in the Call, wakes the waiter and leaves the next step to that thread.
void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  // The last report for a handle. Dropping self ends the Call's hold on itself. If the Transfer
  // has already let go, the Call is destroyed here, so nothing may touch it afterwards.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Call> last;
    std::lock_guard lock(call->mutex);
    last = std::move(call->self);
    return;  // the lock is released before last goes
  }
  // This report comes once the TLS handshake is over and before the request's bytes leave, so a
  // refused server sees neither headers nor body. The check runs without the lock, since building
  // a chain can take long.
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && call->roots) {
    std::string problem = check_server_certificate(handle, *call->roots, call->host);
    if (!problem.empty()) {
      {
        std::lock_guard lock(call->mutex);
        call->refused = std::move(problem);
      }
      call->changed.notify_all();
      // Inside the callback, closing stops the request before it is sent.
      call->close_request();
      return;
    }
  }
  {
    std::lock_guard lock(call->mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // Only the first report sets the time. A later one would push back the deadline for the
        // response head, which start() counts from sending_at.
        if (!call->sending) {
          call->sending = true;
          call->sending_at = Clock::now();
        }
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: call->sent = true; break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: call->head = true; break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        call->available_done = true;
        call->available = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        call->read_done = true;
        // For this status the length argument is the number of bytes read, and zero marks the end
        // of the body.
        call->read_bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        // Flags add up over several reports. They are kept beside error because send() needs both
        // to tell an unknown authority from other certificate faults.
        if (info && length >= sizeof(DWORD)) call->secure_flags |= *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        call->error = result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      }
      // Other reports change nothing that a waiter looks at, so they return without waking it.
      default: return;
    }
  }
  call->changed.notify_all();
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring path;
};

Result<Target> parse_url(const std::string& url) {
  std::wstring wide = win::wide_of(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given string instead
  // of copying. The pointers lead into wide, so the parts are copied into target before wide goes.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return fail(transport_error(::GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTPS)
    return fail(LauncherError::bare("Protocol not supported: only https URLs are allowed"));
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query is held apart from the path and has to be joined again for the request: "/a/b" and
  // "?c=1" give "/a/b?c=1".
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

}  // namespace

namespace detail {

struct ClientState {
  HINTERNET session = nullptr;
  ClientOptions options;
  std::vector<DerCertificate> roots;  // the CA file's; empty: the system store
  // Not owned. It names the transfer that the next send() must end, and Transfer::detach clears
  // it, so it does not outlive the transfer it points to.
  Transfer* active = nullptr;
  ~ClientState() {
    if (session) ::WinHttpCloseHandle(session);
  }
};

// One response in progress. It owns the connection handle and shares the Call with the request
// handle, whose callbacks may still arrive after the transfer is gone. It is not locked itself:
// what crosses threads lives in the Call.
struct Transfer {
  ClientState* client = nullptr;
  HINTERNET connection = nullptr;
  std::shared_ptr<Call> call;
  bool ended = false;  // by a later request
  bool done = false;   // the body has ended
  int status = 0;
  HeaderList fields;
  // The part of call->buffer from pending_pos up to pending_end has arrived but has not been
  // handed to the caller yet. Equal values mean that nothing is waiting.
  std::size_t pending_pos = 0;
  std::size_t pending_end = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;  // Content-Length of a body that is not chunked

  // A body read to its stated length is not over for WinHTTP until it has said so; only
  // then does the connection go back for reuse instead of being closed.
  void settle() {
    // Worth trying only when exactly the stated number of bytes has arrived and the end has not
    // been seen. With more to come, closing the connection is cheaper than reading the rest.
    if (done || ended || !call || !length || received != *length) return;
    HINTERNET request = call->request.load();
    if (!request) return;
    {
      std::lock_guard lock(call->mutex);
      call->read_done = false;
    }
    if (!::WinHttpReadData(request, call->buffer.data(), 1, nullptr)) return;
    // The destructor waits here, so the time is kept short: a read_timeout of 30 seconds is cut to
    // 1 second, while one of 400 ms stays as it is.
    auto limit = std::min(client->options.read_timeout, std::chrono::milliseconds{1000});
    if (wait_until(Clock::now() + limit, [&] { return call->read_done; }) && call->error == 0 &&
        call->read_bytes == 0)
      done = true;
  }

  // The end of the body: short of its stated length, the connection broke.
  Result<std::size_t> finish() {
    // Called when a read brought zero bytes. With 1000 stated and 700 received, the error names
    // 300 outstanding bytes. Without a stated length nothing can be compared, and the zero read
    // counts as the end.
    if (length && received < *length) {
      detach();
      return fail(LauncherError::bare("the connection closed with " +
                                      std::to_string(*length - received) +
                                      " bytes of the body outstanding"));
    }
    done = true;
    return 0;
  }

  ~Transfer() {
    // settle() must go first, since it reads through the request handle that detach() closes. The
    // connection handle is closed after the request made on it.
    settle();
    detach();
    if (connection) ::WinHttpCloseHandle(connection);
  }

  void detach() {
    // An unfinished transfer takes its connection with it.
    if (call) call->close_request();
    // The comparison matters for an older transfer destroyed late: by then active may name a newer
    // one, which must stay registered.
    if (client && client->active == this) client->active = nullptr;
  }

  // Waits until ready() holds, the call failed or deadline passes; false on the deadline.
  template <class Ready>
  bool wait_until(Clock::time_point deadline, Ready ready) {
    std::unique_lock lock(call->mutex);
    // The condition is tested under the lock before any sleep, so a report that came earlier is
    // not missed. True can also mean a failure, so callers have to ask failure() before they trust
    // the result.
    return call->changed.wait_until(lock, deadline, [&] {
      return ready() || call->error != 0 || !call->refused.empty();
    });
  }

  // The failure the call reported, if any.
  std::optional<LauncherError> failure() {
    std::lock_guard lock(call->mutex);
    // A refusal goes before the error code: closing the handle after a refusal can also make
    // WinHTTP report a cancelled operation, which would hide the real reason.
    if (!call->refused.empty()) return LauncherError::bare(call->refused);
    if (call->error != 0) return transport_error(call->error);
    return std::nullopt;
  }
};

}  // namespace detail

using detail::ClientState;
using detail::Transfer;

// Freed here, where a transfer's parts are known.
void detail::TransferEnd::operator()(Transfer* transfer) const noexcept { delete transfer; }

// Serves bytes left from the last read, or else fetches one chunk in two waited steps, query and
// read, and then serves from that. Zero stands for the end of the body, and failures close the
// request.
Result<std::size_t> detail::read_body(Transfer& t, std::span<std::uint8_t> buffer) {
  if (t.pending_pos < t.pending_end) {
    // A chunk of 1000 bytes read through a buffer of 400 is handed out as 400, 400 and 200 without
    // asking WinHTTP again.
    std::size_t n = std::min(t.pending_end - t.pending_pos, buffer.size());
    std::copy_n(t.call->buffer.begin() + static_cast<std::ptrdiff_t>(t.pending_pos), n,
                buffer.begin());
    t.pending_pos += n;
    return n;
  }
  // Tested before ended, so a body that was read to its end goes on returning 0 even after a later
  // request has started.
  if (t.done) return 0;
  if (t.ended) return fail(LauncherError::bare("the response was ended by a later request"));
  Call& call = *t.call;
  HINTERNET request = call.request.load();
  if (!request) return fail(LauncherError::bare("the response has been closed"));
  const auto limit = t.client->options.read_timeout;
  auto give_up = [&](LauncherError error) {
    // The request is closed on every failure here, so the next call finds no handle and reports a
    // closed response instead of starting a second read beside a pending one.
    t.detach();
    return fail(std::move(error));
  };
  auto wait_for = [&](bool Call::*flag) -> Status {
    // The deadline starts anew for each wait, so the limit bounds silence and not the whole
    // download: a slow body may take far longer as long as data keeps coming.
    if (!t.wait_until(Clock::now() + limit, [&] { return call.*flag; }))
      return fail(timed_out("no data received for", limit));
    if (auto failed = t.failure()) {
      if (is_timeout(call.error)) return fail(timed_out("no data received for", limit));
      return fail(std::move(*failed));
    }
    return {};
  };
  {
    std::lock_guard lock(call.mutex);
    // Cleared before the query goes out, because the answer may come on another thread before the
    // call has even returned.
    call.available_done = call.read_done = false;
  }
  // Asked first how much has arrived: a read for more than that waits to fill its buffer.
  // At the end a read is still made: it is what hands the connection back for reuse.
  if (!::WinHttpQueryDataAvailable(request, nullptr)) return give_up(transport_error(::GetLastError()));
  if (auto s = wait_for(&Call::available_done); !s) return give_up(s.error());
  DWORD want;
  {
    std::lock_guard lock(call.mutex);
    // With 200000 bytes available 131072 are asked for, and the rest waits for the next round.
    // With 0, which marks the end, 1 is asked for so that the closing read takes place.
    want = std::clamp(call.available, DWORD{1}, READ_CHUNK);
  }
  // Into the call's own buffer: it outlives a read that is given up on.
  if (!::WinHttpReadData(request, call.buffer.data(), want, nullptr))
    return give_up(transport_error(::GetLastError()));
  if (auto s = wait_for(&Call::read_done); !s) return give_up(s.error());
  std::size_t got;
  {
    std::lock_guard lock(call.mutex);
    got = call.read_bytes;
  }
  if (got == 0) return t.finish();
  t.received += got;
  t.pending_pos = 0;
  t.pending_end = got;
  // Goes only one level deep: got is above zero, so the new call takes the first branch and copies
  // from the buffer.
  return read_body(t, buffer);
}

Result<HttpsClient> HttpsClient::create(ClientOptions options) {
  auto state = std::make_shared<ClientState>();
  if (!options.ca_file.empty()) {
    // Read before any session is opened, so an unreadable CA file, or one without certificates,
    // fails the creation instead of falling back to the system store.
    auto roots = read_pem_certificates(options.ca_file);
    if (!roots) return fail(roots.error());
    state->roots = std::move(*roots);
  }
  // The launcher reads no environment and no system proxy setting.
  state->session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!state->session) return fail(transport_error(::GetLastError()));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(state->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
    // Systems before TLS 1.3 refuse its flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(state->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols))
      return fail(transport_error(::GetLastError()));
  }
  state->options = std::move(options);
  return HttpsClient(std::move(state));
}

HttpsClient::~HttpsClient() = default;

namespace {

// One attempt at a request: connection, request out, response head in.
Status start(ClientState& state, Transfer& t, const Target& target, const Request& request,
             bool trust_unknown_authority) {
  auto call = std::make_shared<Call>();
  // The Call holds itself alive until the handle's closing report, since WinHTTP knows it only as
  // a raw pointer. Where that report cannot come, self has to be reset by hand.
  call->self = call;
  call->host = target.host;
  // Left null without a CA file, and then on_status skips its own check and WinHTTP's verdict
  // stands.
  if (!state.roots.empty()) call->roots = &state.roots;
  // WinHttpSendRequest returns before the body is sent, so the bytes must live as long as the
  // handle. The caller's request might not.
  call->body = request.body;
  // Set before anything can fail, because send() looks into t->call after a failed attempt. On a
  // retry this replaces the first Call, which its own handle keeps alive until it has closed.
  t.call = call;

  HINTERNET h = ::WinHttpOpenRequest(t.connection, win::wide_of(request.method).c_str(),
                                     target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!h) {
    call->self.reset();
    return fail(transport_error(::GetLastError()));
  }
  call->request = h;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call.get());
  auto set = [&](DWORD option, DWORD value) {
    return ::WinHttpSetOption(h, option, &value, sizeof value) != 0;
  };
  bool ok = ::WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
            ::WinHttpSetStatusCallback(h, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) !=
                WINHTTP_INVALID_STATUS_CALLBACK;
  if (!ok) {
    DWORD code = ::GetLastError();
    // No callback will come: the call is released here.
    call->self.reset();
    ::WinHttpCloseHandle(call->request.exchange(nullptr));
    return fail(transport_error(code));
  }
  const auto& o = state.options;
  auto ms = [](std::chrono::milliseconds d) { return static_cast<int>(d.count()); };
  // Backstops only: the waits below end every phase on time.
  ::WinHttpSetTimeouts(h, ms(o.connect_timeout), ms(o.connect_timeout), ms(o.head_timeout),
                       ms(o.read_timeout));
  set(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(o.head_timeout.count()));
  set(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  set(WINHTTP_OPTION_DISABLE_FEATURE,
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION);
  if (trust_unknown_authority) set(WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA);

  std::wstring headers;
  for (const auto& [name, value] : request.headers)
    headers += win::wide_of(name) + L": " + win::wide_of(value) + L"\r\n";
  bool with_body = !(request.method == "GET" && request.body.empty());
  DWORD body_size = static_cast<DWORD>(call->body.size());
  if (!::WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            with_body && body_size ? call->body.data() : WINHTTP_NO_REQUEST_DATA,
                            with_body ? body_size : 0, with_body ? body_size : 0, context))
    return fail(transport_error(::GetLastError()));

  // Name lookup, connecting and the TLS handshake share this one deadline, since sending is set
  // only after all three.
  const auto connect_deadline = Clock::now() + o.connect_timeout;
  auto no_connection = [&] { return timed_out("no connection within", o.connect_timeout); };
  if (!t.wait_until(connect_deadline, [&] { return call->sending; })) return fail(no_connection());
  Clock::time_point head_deadline;
  {
    std::lock_guard lock(call->mutex);
    // Counted from the moment the connection was ready, so a handshake of 8 seconds takes nothing
    // from head_timeout. If connecting failed, sending_at is still zero, but the next wait sees
    // the failure before it looks at the clock.
    head_deadline = call->sending_at + o.head_timeout;
  }
  auto no_head = [&] { return timed_out("no response within", o.head_timeout); };
  auto head_failure = [&]() -> std::optional<LauncherError> {
    // failure() takes and releases the mutex itself, so it must run before the lock below: the
    // mutex is not recursive.
    auto failed = t.failure();
    std::lock_guard lock(call->mutex);
    if (failed && is_timeout(call->error)) return call->sending ? no_head() : no_connection();
    return failed;
  };
  if (!t.wait_until(head_deadline, [&] { return call->sent; })) return fail(no_head());
  if (auto failed = head_failure()) return fail(std::move(*failed));
  if (!::WinHttpReceiveResponse(h, nullptr)) return fail(transport_error(::GetLastError()));
  // The same deadline as for sending: a slow upload leaves less time for the head.
  if (!t.wait_until(head_deadline, [&] { return call->head; })) return fail(no_head());
  if (auto failed = head_failure()) return fail(std::move(*failed));

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(transport_error(::GetLastError()));
  // The first query fails on purpose and only reports the size in bytes. The second sets size to
  // the length without the terminator, and the resize cuts the string to that.
  size = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return fail(transport_error(::GetLastError()));
  raw.resize(size / sizeof(wchar_t));
  t.status = static_cast<int>(status);
  t.fields = parse_fields(narrow_latin1(raw));
  Headers view(t.fields);
  // A Transfer-Encoding makes Content-Length meaningless for the bytes received, so the length
  // then stays unknown and finish() has nothing to compare.
  if (auto stated = view.find("Content-Length"); stated && !view.find("Transfer-Encoding")) {
    std::uint64_t n = 0;
    bool digits = !stated->empty();
    for (char c : *stated) digits = digits && c >= '0' && c <= '9';
    for (char c : *stated) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Nineteen digits always fit in 64 bits, while twenty may not. For a value with other
    // characters n is nonsense, and digits keeps it from being used.
    if (digits && stated->size() <= 19) t.length = n;
  }
  // A head answer has no body whatever its length says.
  if (request.method == "HEAD" || status == 204 || status == 304) t.length.reset();
  return {};
}

}  // namespace

Result<Response> HttpsClient::send(const Request& request) {
  ClientState& state = *state_;
  // One request at a time: whatever is still open ends here.
  if (state.active) {
    Transfer& earlier = *state.active;
    earlier.ended = true;
    // Bytes that arrived but were not read are dropped as well, so the next read of that response
    // reports that it was ended, unless its body was already complete.
    earlier.pending_pos = earlier.pending_end;
    earlier.detach();
  }
  auto target = parse_url(request.url);
  if (!target) return fail(target.error());

  // From here an early return destroys the transfer, which closes its handles and takes it out of
  // active.
  auto t = detail::TransferPtr(new Transfer);
  t->client = &state;
  t->connection = ::WinHttpConnect(state.session, target->host.c_str(), target->port, 0);
  if (!t->connection) return fail(transport_error(::GetLastError()));
  state.active = t.get();

  auto started = start(state, *t, *target, request, false);
  if (!started && !state.roots.empty()) {
    // The CA file's authority may be unknown to the system; then the handshake is redone
    // trusting any authority and the chain is held to the file's certificates alone. Wine
    // reports no such failure and never gets here.
    DWORD error, flags;
    {
      std::lock_guard lock(t->call->mutex);
      error = t->call->error;
      flags = t->call->secure_flags;
    }
    // A failed revocation check may accompany the unknown authority, but any other flag, such as a
    // wrong host name or an expired date, rules out the second attempt.
    bool unknown_authority = error == ERROR_WINHTTP_SECURE_INVALID_CA ||
                             (error == ERROR_WINHTTP_SECURE_FAILURE &&
                              (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) &&
                              !(flags & ~DWORD{WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
                                               WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED}));
    if (unknown_authority) {
      // Closed before start() puts a new Call in its place, for after that nothing here could
      // reach the first handle.
      t->call->close_request();
      started = start(state, *t, *target, request, true);
    }
  }
  if (!started) return fail(started.error());
  // Status and fields are taken out first, since t is moved from in the same call that passes them
  // on.
  int status = t->status;
  HeaderList fields = std::move(t->fields);
  return Response(state_, std::move(t), status, std::move(fields));
}

}  // namespace vesk::platform
