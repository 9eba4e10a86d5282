#include "main/startup.hpp"

#include <filesystem>

#include "launcher/swap.hpp"
#include "main/app_data.hpp"
#include "main/context.hpp"
#include "core/settings.hpp"
#include "platform/files.hpp"

namespace vesk {

bool startup_handover() {
  // The same conditions come back with their messages when the page's first check runs.
  auto key = load_release_key();
  if (!key) return false;
  auto data = application_data_folder();
  if (!data) return false;
  // Start-up only looks: it neither creates the folder nor takes the game lock.
  std::filesystem::path folder = channel_folder(*data) / LAUNCHER_FOLDER;
  auto running = platform::executable_path();
  if (!running) return false;
  auto target = handover_target(launcher_update_context(folder, *key), *running);
  if (!target) return false;
  return start_launcher(*target).has_value();
}

}  // namespace vesk
