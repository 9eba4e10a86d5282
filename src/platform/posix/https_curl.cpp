/*
 * Runs HTTPS requests on libcurl's multi interface from the calling thread and keeps arriving body
 * bytes until the caller asks for them. send detaches the previous transfer, sets up a new one and
 * alternates perform and wait until on_header sees the end of the head; the Transfer then passes
 * to a Response. Later reads enter read_body, which serves the pending buffer first and runs the
 * same two steps when it is empty. on_body pauses the transfer when too much is unread, and resume
 * lets it go on. ClientState holds the multi handle and the one active transfer.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/https.hpp"

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this much unread body the transfer is paused until the caller catches up.
constexpr std::size_t PAUSE_THRESHOLD = 256 * 1024;
// Upper bound of one wait while only libcurl's own timers apply (connection phase).
constexpr std::chrono::milliseconds IDLE_POLL{1000};

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

// Adds one because the cast rounds down: with 0.4 ms left the count is 0, and a zero wait would
// spin until the deadline. The clamp cuts 30 s down to 1000 ms, so the calling loop comes round
// again before its deadline.
int wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0,
                                                                      IDLE_POLL.count()));
}

}  // namespace

namespace detail {

struct ClientState {
  CURLM* multi = nullptr;
  ClientOptions options;
  Transfer* active = nullptr;  // the one transfer that is attached to multi
  ~ClientState() {
    if (multi) curl_multi_cleanup(multi);
  }
};

// Must stay at one address: libcurl holds pointers to it for the callbacks and to its error
// buffer. Only the TransferPtr moves, from send into the Response.
struct Transfer {
  ClientState* client = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool attached = false;
  bool connected = false;
  Clock::time_point connected_at{};
  bool head_done = false;
  int status = 0;
  HeaderList fields;

  // Bytes before pending_pos have been handed out; those from there on are unread.
  std::vector<std::uint8_t> pending;
  std::size_t pending_pos = 0;
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    // The handle must leave the multi before its cleanup, and the header list is freed last
    // because libcurl uses it without copying.
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::size_t available() const { return pending.size() - pending_pos; }

  // Bytes in pending survive this, so an older Response can still hand them out. With attached
  // false, its later destruction leaves the newer request's active pointer alone.
  void detach() {
    if (!attached) return;
    // An unfinished transfer takes its connection with it.
    curl_multi_remove_handle(client->multi, easy);
    attached = false;
    if (client->active == this) client->active = nullptr;
  }

  LauncherError transport_error(CURLcode code) const {
    std::string text = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
    return LauncherError::bare(std::move(text));
  }

  // Lets libcurl do whatever it can without waiting and notes the end of the transfer.
  Status perform() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(client->multi, &running);
    if (mc != CURLM_OK) return fail(LauncherError::bare(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(client->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    return {};
  }

  // Waits for socket activity or libcurl's next timer, at most timeout_ms.
  Status wait(int timeout_ms) {
    CURLMcode mc = curl_multi_poll(client->multi, nullptr, 0, timeout_ms, nullptr);
    if (mc != CURLM_OK) return fail(LauncherError::bare(curl_multi_strerror(mc)));
    return {};
  }

  void resume() {
    if (!paused || !attached) return;
    // Cleared before the call: on_body may run inside it and set paused again, and clearing
    // afterwards would lose that and leave the transfer stopped.
    paused = false;
    // May deliver the held data at once, through on_body.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    // Tested before the chunk is added, so pending may pass the limit by one chunk: with 262143
    // bytes unread a whole chunk is still taken, with 262144 it is refused. libcurl keeps a
    // refused chunk and delivers it again after resume.
    if (t->available() >= PAUSE_THRESHOLD) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pending_pos > 0) {
      t->pending.erase(t->pending.begin(),
                       t->pending.begin() + static_cast<std::ptrdiff_t>(t->pending_pos));
      t->pending_pos = 0;
    }
    t->pending.insert(t->pending.end(), reinterpret_cast<std::uint8_t*>(data),
                      reinterpret_cast<std::uint8_t*>(data) + n);
    return n;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t n = size * count;
    if (t->head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line: informational responses before it are forgotten.
      t->fields.clear();
      t->status = 0;
      std::string_view rest = line.substr(line.find(' ') == std::string_view::npos
                                              ? line.size()
                                              : line.find(' ') + 1);
      // At most three digits are read: "HTTP/1.1 200 OK" gives 200, while fewer than three leave
      // t->status at 0.
      int status = 0;
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        status = status * 10 + (rest[digits++] - '0');
      if (digits == 3) t->status = status;
      return n;
    }
    // The blank line after an informational head, such as status 100, does not end the wait; the
    // next status line starts the fields afresh.
    if (!append_head_line(t->fields, line) && t->status >= 200) t->head_done = true;
    return n;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected = true;
    t->connected_at = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

}  // namespace detail

using detail::ClientState;
using detail::Transfer;

// Freed here, where a transfer's parts are known.
void detail::TransferEnd::operator()(Transfer* transfer) const noexcept { delete transfer; }

Result<std::size_t> detail::read_body(Transfer& t, std::span<std::uint8_t> buffer) {
  // Set anew for each call, so time the caller spends between reads does not count.
  const auto deadline = Clock::now() + t.client->options.read_timeout;
  for (;;) {
    // With 10000 bytes pending and a 4096-byte buffer, three calls return 4096, 4096 and 1808; the
    // last one empties pending and resets the position.
    if (std::size_t have = t.available(); have > 0) {
      std::size_t n = std::min(have, buffer.size());
      std::memcpy(buffer.data(), t.pending.data() + t.pending_pos, n);
      t.pending_pos += n;
      if (t.available() == 0) {
        t.pending.clear();
        t.pending_pos = 0;
      }
      // Comes after the copy, because resume may run on_body, which changes pending.
      if (t.available() < PAUSE_THRESHOLD) t.resume();
      return n;
    }
    // Reached only with nothing unread, so a broken transfer still yields the bytes that came
    // before its failure.
    if (t.done) {
      if (t.result != CURLE_OK) return fail(t.transport_error(t.result));
      return 0;
    }
    if (!t.attached)
      return fail(LauncherError::bare("the response was ended by a later request"));
    t.resume();
    if (auto s = t.perform(); !s) return fail(s.error());
    // Tested before the deadline, so bytes that have just arrived are returned even when the time
    // is up.
    if (t.available() > 0 || t.done) continue;
    if (Clock::now() >= deadline)
      return fail(LauncherError::bare("Operation timed out: no data received for " +
                                      std::to_string(t.client->options.read_timeout.count() /
                                                     1000) +
                                      " seconds"));
    if (auto s = t.wait(wait_ms(deadline)); !s) return fail(s.error());
  }
}

Result<HttpsClient> HttpsClient::create(ClientOptions options) {
  // The result is kept in a global because later calls skip the initialisation but must still
  // report its failure.
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (global_init_result != CURLE_OK)
    return fail(LauncherError::bare(curl_easy_strerror(global_init_result)));
  auto state = std::make_shared<ClientState>();
  state->multi = curl_multi_init();
  if (!state->multi) return fail(LauncherError::bare("could not create the HTTPS client"));
  state->options = std::move(options);
  return HttpsClient(std::move(state));
}

HttpsClient::~HttpsClient() = default;

Result<Response> HttpsClient::send(const Request& request) {
  ClientState& state = *state_;
  // One request at a time: whatever is still attached ends here.
  if (state.active) state.active->detach();

  auto t = detail::TransferPtr(new Transfer);
  t->client = &state;
  t->easy = curl_easy_init();
  if (!t->easy) return fail(LauncherError::bare("could not create the HTTPS request"));
  CURL* e = t->easy;

  for (const auto& [name, value] : request.headers)
    t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host; VERIFYPEER alone checks only its chain.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!state.options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, state.options.ca_file.c_str());
    // Otherwise the system folder of certificates would stay trusted beside the file.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // The launcher reads no environment: no proxy from the usual variables either.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Do not wait for a hanging name resolver thread when the handle goes.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(state.options.connect_timeout.count()));
  // No limit on the whole transfer, so a long download may go on; the loops in send and read_body
  // apply the head and read limits.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024L);
  // Pausing an HTTP/2 stream can stall it for good in this libcurl generation.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The size must be set before COPYPOSTFIELDS: libcurl then copies that many bytes, zero bytes
    // included, instead of stopping at the first zero.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    // COPYPOSTFIELDS selects POST, so another method, including GET with a body, needs its name
    // set.
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    bool typed = Headers(request.headers).find("Content-Type").has_value();
    // libcurl would label the body as a form otherwise.
    if (!typed) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  // Set after the last append, since appending to an empty list creates the pointer passed here.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  CURLMcode mc = curl_multi_add_handle(state.multi, e);
  if (mc != CURLM_OK) return fail(LauncherError::bare(curl_multi_strerror(mc)));
  // Set only once the handle is in the multi, so after a failure above detach has nothing to
  // remove.
  t->attached = true;
  state.active = t.get();

  for (;;) {
    if (auto s = t->perform(); !s) return fail(s.error());
    // Comes before the done test: a short response can finish in the same perform as its head, and
    // its body then waits in pending.
    if (t->head_done) break;
    if (t->done) {
      if (t->result != CURLE_OK) return fail(t->transport_error(t->result));
      return fail(LauncherError::bare("the connection closed before a response arrived"));
    }
    // Until the connection is ready libcurl's connection time limit applies.
    auto deadline = t->connected ? t->connected_at + state.options.head_timeout
                                 : Clock::now() + IDLE_POLL;
    if (t->connected && Clock::now() >= deadline)
      return fail(LauncherError::bare(
          "Operation timed out: no response within " +
          std::to_string(state.options.head_timeout.count() / 1000) + " seconds"));
    if (auto s = t->wait(wait_ms(deadline)); !s) return fail(s.error());
  }
  // Taken out before the call below, where std::move(t) may empty t before another argument is
  // evaluated.
  int status = t->status;
  HeaderList fields = std::move(t->fields);
  return Response(state_, std::move(t), status, std::move(fields));
}

}  // namespace vesk::platform
