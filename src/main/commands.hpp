#pragma once
// The command surface shared by the window and the command-line twin.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "core/records.hpp"

namespace vesk {

struct SynchronizeArgs {
  bool requested = false;
  bool manual = false;
  bool count_install = false;
  std::shared_ptr<ProgressChannel> channel;
};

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
