#pragma once
// The window: one web view showing the embedded page, the bridge the page calls the
// launcher through, the folder picker and the event loop. Free of toolkit headers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "core/app.hpp"
#include "core/errors.hpp"
#include "shell/page_files.hpp"

namespace vesk::shell {

struct WindowSettings {
  std::string title = "Orvel Vesk Launcher";
  int width = 1000;  // logical pixels
  int height = 640;
  int min_width = 740;
  int min_height = 490;
  std::uint32_t background = 0x08131E;  // RGB, fully opaque
};

// The window icon as PNG files, one per size it is drawn at (generated at build time).
const PageTable& launcher_icon_files();

// Everything the shell is built from; made before the window exists.
struct ShellContext {
  WindowSettings window;
  const PageTable* pages = nullptr;
  std::string content_security_policy;
  const PageTable* icons = nullptr;
  // The launcher's application data folder; the web view keeps its data below it.
  std::function<Result<std::filesystem::path>()> app_data_folder;
};

// The launcher's own context: its window settings, page files and icons.
ShellContext prepare_context();
// The same with other page files (tests).
ShellContext prepare_context(const PageTable& pages);

// One call of the page: a refusal is returned at once, otherwise done is called exactly
// once, from any thread.
using CallHandler = std::function<std::optional<std::string>(
    std::string_view command, const nlohmann::json& args,
    std::function<void(CommandAnswer)> done)>;

class Shell {
 public:
  // Opens the display and creates the window and its web view (not yet shown).
  static Result<std::unique_ptr<Shell>> build(ShellContext context);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The application handle of this window for the command bodies; safe on any thread and
  // after the window is gone.
  std::shared_ptr<AppHandle> app() const;
  // Turns the page's channel token into a channel that posts to the page.
  ChannelResolver channel_resolver() const;
  // Where the page's calls go; set before run.
  void set_call_handler(CallHandler handler);

  // Shows the window and runs the event loop until the window is closed (0) or the
  // application is ended with a code.
  int run();

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};


}  // namespace vesk::shell
