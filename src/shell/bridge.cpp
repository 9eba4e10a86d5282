/*
 * Parses the JSON text the page posts, hands the named command to a call handler and sends the
 * outcome back as a PageItem through the caller's PagePost. Once a message has a usable document
 * and id, a refusal returns to the page as a reject item; without them it is dropped in silence.
 * Channel messages leave through the same kind of PagePost, and delivery_json writes a batch of
 * items as one array for the page's script.
 */
#include "shell/bridge.hpp"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace vesk::shell {

namespace {

// These messages come in one language, so the same text fills both fields.
std::string rejection_json(const std::string& message) {
  return to_json(LocalizedText{message, message});
}

class PageChannel : public ProgressChannel {
 public:
  PageChannel(PagePost post, std::string doc, std::uint64_t id)
      : post_(std::move(post)), doc_(std::move(doc)), id_(id) {}
  void deliver(const std::string& json) override {
    post_({doc_, PageItem::Kind::message, id_, json});
  }

 private:
  PagePost post_;
  std::string doc_;
  std::uint64_t id_;
};

}  // namespace

// One message item for document "d", channel 7, with the JSON text 1 becomes [["d",2,7,"1"]]; no
// items give [].
std::string delivery_json(std::span<const PageItem> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    append_json_string(out, items[i].doc);
    out += ',';
    out += std::to_string(static_cast<int>(items[i].kind));
    out += ',';
    out += std::to_string(items[i].id);
    out += ',';
    append_json_string(out, items[i].json);
    out += ']';
  }
  out += ']';
  return lossy_utf8(out);
}

void dispatch_bridge_message(std::string_view text, const CallHandler& handler,
                             const PagePost& post) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!message.is_object()) return;
  auto doc = message.find("doc");
  auto id = message.find("id");
  // Both fields are needed to address an answer, so a negative, fractional or textual id ends here
  // without one.
  if (doc == message.end() || !doc->is_string() || id == message.end() ||
      !id->is_number_unsigned())
    return;
  PageItem answer_to{doc->get<std::string>(), PageItem::Kind::reject, id->get<std::uint64_t>(),
                     {}};

  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    answer_to.json = rejection_json("invalid command name");
    post(std::move(answer_to));
    return;
  }
  std::string name = command->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto given = message.find("args"); given != message.end()) args = *given;

  // Holds copies of post and the address, because the handler may call it from another thread
  // after this function has returned.
  auto done = [post, answer_to](CommandAnswer answer) {
    PageItem item = answer_to;
    switch (answer.kind) {
      case CommandAnswer::Kind::none: return;  // the process is ending
      case CommandAnswer::Kind::resolved: item.kind = PageItem::Kind::resolve; break;
      case CommandAnswer::Kind::rejected: item.kind = PageItem::Kind::reject; break;
    }
    item.json = std::move(answer.json);
    // An answer that does not parse still settles the call, as a rejection instead of a result the
    // page could not read.
    if (!nlohmann::json::accept(item.json)) {
      item.kind = PageItem::Kind::reject;
      item.json = rejection_json("the launcher sent an answer that is not JSON");
    }
    post(std::move(item));
  };

  std::optional<std::string> refusal;
  if (!handler) {
    refusal = "command " + name + " not found";
  } else {
    try {
      refusal = handler(name, args, done);
    } catch (const std::exception& e) {
      refusal = std::string("the command could not start: ") + e.what();
    }
  }
  // A handler that returns a refusal must not call done as well, or the same id would be answered
  // twice.
  if (refusal) {
    answer_to.json = rejection_json(*refusal);
    post(std::move(answer_to));
  }
}

std::shared_ptr<ProgressChannel> resolve_page_channel(const nlohmann::json& value, PagePost post) {
  if (!value.is_string()) return nullptr;
  const std::string& token = value.get_ref<const std::string&>();
  if (!token.starts_with(BRIDGE_CHANNEL_TOKEN)) return nullptr;
  std::string_view rest = std::string_view(token).substr(BRIDGE_CHANNEL_TOKEN.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return nullptr;
  std::string_view doc = rest.substr(0, colon);
  std::string_view digits = rest.substr(colon + 1);
  // Fifteen digits stay below 2^53, so the sum below cannot overflow and a script number holds the
  // id exactly. With "ab:12" after the token, the document is "ab" and the id 12.
  if (digits.empty() || digits.size() > 15) return nullptr;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::make_shared<PageChannel>(std::move(post), std::string(doc), id);
}

}  // namespace vesk::shell
