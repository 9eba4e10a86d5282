/*
 * Parses response heads into a HeaderList, looks fields up and lets a caller pull a response body,
 * without touching the transport itself. A backend feeds head lines through
 * detail::append_head_line, then builds a Response from the collected fields and its own transfer.
 * Reads go from read_exact through read to the backend's detail::read_body. A Response shares the
 * client's state and lets go of its transfer before that state.
 */
#include "platform/https.hpp"

namespace vesk::platform {

namespace {
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// The blank test comes first, so a line of only spaces ends the head and is not taken for a folded
// one. Only the first colon splits: "Date: 10:30" is stored as Date and 10:30. A line without a
// colon is skipped but returns true, since false would end the head.
bool detail::append_head_line(HeaderList& fields, std::string_view line) {
  std::string_view content = trim(line);
  if (content.empty()) return false;
  if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
    fields.back().second += ' ';
    fields.back().second += content;
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  fields.emplace_back(std::string(trim(line.substr(0, colon))),
                      std::string(trim(line.substr(colon + 1))));
  return true;
}

// The view points into fields_, so it is valid only while this object lives unchanged.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [field, value] : fields_)
    if (equal_ascii_nocase(field, name)) return std::string_view(value);
  return std::nullopt;
}

Response::Response(std::shared_ptr<detail::ClientState> client, detail::TransferPtr transfer,
                   int status, HeaderList fields)
    : client_(std::move(client)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(fields)) {}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Must come before client_ is replaced: the old transfer still needs the old client's state.
    end();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { end(); }

void Response::end() {
  // The transfer first: it may still use the client's state.
  transfer_.reset();
  client_.reset();
}

Result<std::size_t> Response::read(std::span<std::uint8_t> buffer) {
  if (!transfer_) return fail(LauncherError::bare("the response has been closed"));
  if (buffer.empty()) return 0;
  return detail::read_body(*transfer_, buffer);
}

Status Response::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = read(buffer.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(LauncherError::bare("the response ended early"));
    got += *n;
  }
  return {};
}

}  // namespace vesk::platform
