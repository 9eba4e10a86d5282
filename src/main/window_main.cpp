// OrvelVeskLauncher: hands over to a newer committed launcher, or shows the window.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "main/startup.hpp"
#include "main/app_data.hpp"
#include "main/commands.hpp"
#include "core/settings.hpp"
#include "core/main_thread.hpp"
#include "platform/thread.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

int startup_failure(const std::string& description) {
  std::fprintf(stderr, "Could not start %.*s: %s\n",
               static_cast<int>(vesk::settings::PRODUCT_NAME.size()),
               vesk::settings::PRODUCT_NAME.data(), description.c_str());
  std::fflush(stderr);
  return 101;
}

// Detached command threads may still run when the loop ends; the process ends without
// tearing down what they might still use.
[[noreturn]] void end_process(int status) {
  // Only the two streams: flushing every stream would wait for any that a thread holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  vesk::mark_main_thread();
  // The shell's context is prepared on a thread with a large stack, as on every platform.
  std::optional<vesk::shell::ShellContext> context;
  auto prepared = vesk::platform::run_on_thread_with_stack(
      CONTEXT_STACK_BYTES, [&context] { context = vesk::shell::prepare_context(); });
  if (!prepared) end_process(startup_failure(prepared.error().message()));

  if (vesk::startup_handover()) end_process(0);
  context->app_data_folder = vesk::application_data_folder;

  auto shell = vesk::shell::Shell::build(std::move(*context));
  if (!shell) end_process(startup_failure((shell.error().message())));

  auto surface = std::make_shared<vesk::CommandSurface>((*shell)->app(),
                                                        (*shell)->channel_resolver());
  (*shell)->set_call_handler(
      [surface](std::string_view command, const nlohmann::json& args,
                std::function<void(vesk::CommandAnswer)> done) {
        return surface->call(command, args, std::move(done));
      });
  int status = (*shell)->run();
  shell->reset();
  end_process(status);
}
