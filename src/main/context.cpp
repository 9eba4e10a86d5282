/*
 * Gathers what a command works on: the release key, the channel folder, the exclusive lock and the
 * game folder. open_context takes these in order and stops at the first failure; the lock moves
 * into the returned context and is held as long as that lives. choose_game_folder works under such
 * a context and writes folder.json through folder_choice_text, and a later open_context reads it
 * back through parse_folder_choice.
 */
#include "main/context.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "install/builds.hpp"

namespace vesk {

namespace fs = std::filesystem;

fs::path channel_folder(const fs::path& app_data) { return app_data / settings::RELEASE_CHANNEL; }

Result<PublicKey> load_release_key() {
  std::string_view hex = settings::RELEASE_KEY_HEX;
  if (hex.empty()) return fail(context_text::missing_key);
  return parse_public_key(hex);
}

Result<LauncherContext> open_context(AppHandle& app) {
  auto key = load_release_key();
  if (!key) return fail(key.error());

  auto data = app.app_data_folder();
  if (!data) return fail(data.error());
  fs::path channel = channel_folder(*data);

  std::error_code ec;
  fs::create_directories(channel, ec);
  // An existing folder is no error here: create_directories then returns false with ec clear, so
  // only ec is tested.
  if (ec) return fail(LauncherError::os(ec));

  auto lock = platform::open_file(channel / "lock", platform::OpenMode::read_write_create);
  if (!lock) return fail(lock.error());
  auto taken = platform::try_lock_exclusive(*lock);
  if (!taken) return fail(taken.error());
  // Two different outcomes: an error means the lock attempt itself failed, while false means
  // another handle holds it. On either return the local File closes.
  if (!*taken) return fail(context_text::lock_held);
  // What killed runs of write_file_atomically left beside folder.json; with the lock held, no
  // run is still writing one.
  remove_leftover_files(channel, platform::TEMPORARY_PREFIX);

  LauncherContext context;
  context.folder_choice_path = channel / "folder.json";
  context.release_key = *key;
  context.lock = std::move(*lock);

  // A missing file leaves ec clear and selects the default folder. Any other doubt must fail, or
  // an unreadable choice would silently send the game to the default place.
  bool chosen = fs::exists(context.folder_choice_path, ec);
  if (ec) return fail(LauncherError::os(ec));
  if (chosen) {
    auto text = platform::read_file(context.folder_choice_path);
    if (!text) return fail(text.error());
    auto folder = parse_folder_choice(*text);
    if (!folder) return fail(folder.error());
    context.game_folder = std::move(*folder);
  } else {
    context.game_folder = channel / DEFAULT_GAME_FOLDER;
  }

  // A recorded choice can be valid JSON and still be unusable: "games" parses as a string but is
  // relative, so it ends here.
  if (!platform::is_absolute_host_path(context.game_folder))
    return fail(context_text::invalid_path);
  return context;
}

Result<fs::path> parse_folder_choice(std::string_view text) {
  // The reader would skip a byte-order mark and stop at a NUL; neither is white space.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(LauncherError::bare("expected a JSON string, found a byte-order mark"));
  if (text.find('\0') != std::string_view::npos)
    return fail(LauncherError::bare("expected a JSON string, found a NUL byte"));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (what.starts_with('[')) {
      auto end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    return fail(LauncherError::bare(what));
  }
  if (!value.is_string())
    return fail(LauncherError::bare(std::string("invalid type: ") + value.type_name() +
                                    ", expected a JSON string"));
  std::string path = value.get<std::string>();
  // An escaped NUL would cut the path where the system reads it, like a raw one.
  if (path.find('\0') != std::string::npos)
    return fail(LauncherError::bare("expected a JSON string, found a NUL character"));
  return path_from_utf8(path);
}

// A path without an exact UTF-8 form is refused, since an altered spelling would name another
// folder when read back.
Result<std::string> folder_choice_text(const fs::path& folder) {
  auto text = exact_utf8_of(folder);
  if (!text) return fail(LauncherError::bare("path contains invalid UTF-8 characters"));
  return json_string(*text);
}

// The context lives until the end, so the lock stays held while the picker is open, and another
// open_context meanwhile fails with lock_held.
Status choose_game_folder(AppHandle& app, std::string_view lang) {
  auto context = open_context(app);
  if (!context) return fail(context.error());

  // Only existence counts: a damaged record blocks the change too. A failed question
  // counts as no record.
  auto record = platform::entry_kind(context->game_folder / "current.json");
  if (record && *record != platform::EntryKind::none)
    return fail(context_text::already_installed);

  const LocalizedText& title = context_text::picker_title;
  auto chosen = app.pick_folder(lang == "ru" ? title.ru : title.en);
  if (!chosen) return fail(chosen.error());
  // Ending the picker without a folder counts as success and leaves folder.json untouched.
  if (!*chosen) return {};

  // Picking /home/u/Games records /home/u/Games/Orvel Vesk. That folder may be absent or empty,
  // and it is not created here; a regular file of that name fails when the iterator opens it.
  fs::path candidate = **chosen / DEFAULT_GAME_FOLDER;
  std::error_code ec;
  if (fs::exists(candidate, ec)) {
    fs::directory_iterator entries(candidate, ec);
    if (ec) return fail(LauncherError::os(ec));
    if (entries != fs::directory_iterator()) return fail(context_text::folder_not_empty);
  }

  auto text = folder_choice_text(candidate);
  if (!text) return fail(text.error());
  return platform::write_file_atomically(context->folder_choice_path, *text);
}

}  // namespace vesk
