#pragma once
// The command surface shared by the window and the command-line twin.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "main/app.hpp"
#include "main/records.hpp"

namespace vesk {

struct SynchronizeArgs {
  bool requested = false;
  bool manual = false;
  bool count_install = false;
  std::shared_ptr<ProgressChannel> channel;
};

// How a call ended, as the page sees it.
struct CommandAnswer {
  enum class Kind { resolved, rejected, none } kind = Kind::none;
  // resolved: the answer JSON; rejected: the LocalizedText JSON; none: the process is
  // ending after a hand-over to a newer launcher and no answer is sent.
  std::string json;
};

// Turns the page's channel value (the "channel" member of the arguments) into a channel;
// nullptr when the value is not a channel.
using ChannelResolver = std::function<std::shared_ptr<ProgressChannel>(const nlohmann::json&)>;

class CommandSurface {
 public:
  CommandSurface(std::shared_ptr<AppHandle> app, ChannelResolver resolve_channel);

  // Checks the name and arguments, then runs the body on its own worker thread and calls
  // done from that thread. A refusal (unknown command, missing or mistyped argument) is
  // returned at once as the shell's own message, and the body never runs.
  std::optional<std::string> call(std::string_view name, const nlohmann::json& args,
                                  std::function<void(CommandAnswer)> done);

 private:
  std::shared_ptr<AppHandle> app_;
  ChannelResolver resolve_channel_;
};

}  // namespace vesk
