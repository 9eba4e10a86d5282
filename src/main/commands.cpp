/*
 * Turns a command name and its JSON arguments into work on a detached thread. Names and arguments
 * are checked on the caller's thread, and a refusal comes back as text without done being called.
 * An accepted command becomes a Body holding its own copies of what it needs, and its outcome
 * reaches done as a CommandAnswer from the worker. Failures inside a body therefore arrive through
 * done, never through the return value of call.
 */
#include "main/commands.hpp"

#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/bodies.hpp"
#include "main/context.hpp"

namespace vesk {

namespace {

using Body = std::function<CommandAnswer()>;

CommandAnswer rejected(const LauncherError& error) {
  return {CommandAnswer::Kind::rejected, to_json(localize_error(error))};
}

// A Status carries no value, so success is answered with the JSON literal null.
CommandAnswer answer_of(const Status& status) {
  if (!status) return rejected(status.error());
  return {CommandAnswer::Kind::resolved, "null"};
}

std::optional<std::string> boolean_argument(const nlohmann::json& args, const char* name,
                                            bool& out) {
  auto it = args.find(name);
  if (it == args.end()) return std::string("missing required key ") + name;
  if (!it->is_boolean()) return std::string("invalid type for ") + name + ", expected a boolean";
  out = it->get<bool>();
  return std::nullopt;
}

}  // namespace

CommandSurface::CommandSurface(std::shared_ptr<AppHandle> app, ChannelResolver resolve_channel)
    : app_(std::move(app)), resolve_channel_(std::move(resolve_channel)) {}

std::optional<std::string> CommandSurface::call(std::string_view name, const nlohmann::json& args,
                                                std::function<void(CommandAnswer)> done) {
  if (!args.is_object()) return "invalid args for command " + std::string(name);
  // Bodies capture this copy instead of the member, which would capture this; a running command
  // then keeps the app alive even when the surface is gone.
  std::shared_ptr<AppHandle> app = app_;
  Body body;
  if (name == "synchronize") {
    SynchronizeArgs sync;
    // All three keys are required although the fields default to false: {"requested": true} passes
    // the first round and is refused at "manual" as a missing key.
    for (auto [member, field] : {std::pair{"requested", &sync.requested},
                                 std::pair{"manual", &sync.manual},
                                 std::pair{"countInstall", &sync.count_install}}) {
      if (auto refusal = boolean_argument(args, member, *field))
        return "invalid args for command synchronize: " + *refusal;
    }
    auto channel = args.find("channel");
    if (channel == args.end())
      return std::string("invalid args for command synchronize: missing required key channel");
    // Calling an empty std::function would throw on the caller's thread, so an absent resolver is
    // treated like a value that resolves to no channel.
    sync.channel = resolve_channel_ ? resolve_channel_(*channel) : nullptr;
    if (!sync.channel)
      return std::string("invalid args for command synchronize: channel is not a channel");
    body = [app, sync] {
      auto state = synchronize(*app, sync);
      if (!state) return rejected(state.error());
      if (state->handed_over) return CommandAnswer{};
      return CommandAnswer{CommandAnswer::Kind::resolved, to_json(*state)};
    };
  } else if (name == "play") {
    body = [app] { return answer_of(play(*app)); };
  } else if (name == "choose_folder") {
    auto lang = args.find("lang");
    if (lang == args.end())
      return std::string("invalid args for command choose_folder: missing required key lang");
    if (!lang->is_string())
      return std::string("invalid args for command choose_folder: invalid type for lang, "
                         "expected a string");
    // The string is copied out of args, a reference that need not outlive call.
    body = [app, lang = lang->get<std::string>()] {
      return answer_of(choose_game_folder(*app, lang));
    };
  } else {
    return "command " + std::string(name) + " not found";
  }

  // Each body gets a thread of its own, so the window's thread never waits for one.
  std::thread([body = std::move(body), done = std::move(done)] {
    CommandAnswer answer;
    // An exception leaving a thread's function would end the process, so both handlers turn it
    // into a rejected answer. done runs after the try block and must not throw.
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = rejected(LauncherError::bare(e.what()));
    } catch (...) {
      answer = rejected(LauncherError::bare("the command ended abnormally"));
    }
    done(std::move(answer));
  }).detach();
  return std::nullopt;
}

}  // namespace vesk
