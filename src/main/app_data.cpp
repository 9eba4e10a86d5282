/*
 * Joins the platform's local application-data folder with APP_IDENTIFIER, passing a lookup failure
 * on.
 */
#include "main/app_data.hpp"

#include "core/settings.hpp"
#include "platform/files.hpp"

namespace vesk {

Result<std::filesystem::path> application_data_folder() {
  auto base = platform::local_app_data();
  if (!base) return fail(base.error());
  return *base / settings::APP_IDENTIFIER;
}

}  // namespace vesk
