#pragma once
// The bridge protocol as every backend speaks it: what the injected script posts, how its
// channels are named, and how answers and channel messages travel back to the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "core/records.hpp"
#include "shell/shell.hpp"

namespace vesk::shell {

// One item for the page, meant for one document of it.
struct PageItem {
  enum class Kind { resolve = 0, reject = 1, message = 2 };
  std::string doc;
  Kind kind = Kind::resolve;
  std::uint64_t id = 0;  // call or channel
  std::string json;
};

// The items as the script's deliver() takes them: a JSON array of
// [document, kind, id, JSON text], every text a string literal so that nothing the launcher
// sends can become script.
std::string delivery_json(std::span<const PageItem> items);

// Any thread: queues an item for the page, in order.
using PagePost = std::function<void(PageItem)>;

// One message the script posted ({"doc","id","command","args"}): handed to the call handler,
// whose answer (or refusal) goes back through post. Text that is not from the bridge has no
// one to answer and is dropped.
void dispatch_bridge_message(std::string_view text, const CallHandler& handler,
                             const PagePost& post);

// The page's channel value (BRIDGE_CHANNEL_TOKEN, "<doc>:<id>" as the script writes a channel)
// turned into a channel whose messages go through post; nullptr when it is none.
std::shared_ptr<ProgressChannel> resolve_page_channel(const nlohmann::json& value, PagePost post);

// The injected script (bridge.js), built into the executable.
extern const std::string_view BRIDGE_SCRIPT;  // NUL-terminated

// The names the script shares with the launcher, from one place (src/shell/CMakeLists.txt).
// The script message handler the page posts to, where the web view has such handlers.
extern const std::string_view BRIDGE_HANDLER;  // NUL-terminated
// The page's function that takes delivered items, where the web view evaluates a script.
extern const std::string_view BRIDGE_DELIVER;
// What begins the script's text for a channel: the token, the document, ":", the id.
extern const std::string_view BRIDGE_CHANNEL_TOKEN;

}  // namespace vesk::shell
