// orvel-vesk-publish: the publishing side's tool. Makes release keys, packs and signs game
// releases for a static download server, and checks what a server is about to serve with the
// launcher's own code.

#include <charconv>
#include <optional>
#include <variant>
#include <vector>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "keys.hpp"
#include "launcher_command.hpp"
#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "options.hpp"
#include "pack.hpp"
#include "preview.hpp"
#include "verify.hpp"

namespace vesk::publish {
namespace {

// Exit codes: USAGE means the command line was refused before any work began, FAILED that the work
// itself went wrong.
constexpr int OK = 0;
constexpr int FAILED = 1;
constexpr int USAGE = 2;

constexpr std::string_view USAGE_TEXT =
    "usage: orvel-vesk-publish keygen --secret FILE\n"
    "       orvel-vesk-publish game --secret FILE --version N --input GAME_FOLDER\n"
    "                          --output OUT_FOLDER [--archive NAME] [--compression deflate|store]\n"
    "                          [--min-block BYTES] [--avg-block BYTES] [--max-block BYTES]\n"
    "                          [--chunk-size BYTES] [--threads N] [--previous OLD_MANIFEST]\n"
    "       orvel-vesk-publish verify --public-key HEX --manifest FILE [--archive FILE]\n"
    "                          [--platform windows-x64|launcher-windows-x64]\n"
    "                          [--previous OLD_MANIFEST]\n"
    "       orvel-vesk-publish launcher --secret FILE --executable PATH --version N\n"
    "                          --output OUT_FOLDER\n";

// Returns the exit code as well as printing, so that a command can end with "return failed(...)"
// in one step.
int failed(const LauncherError& error) {
  std::fprintf(stderr, "orvel-vesk-publish: %s\n", describe_error(error).c_str());
  return FAILED;
}

// A refusal of the command line, told like a shell's: never a failure of the work.
struct Refusal {
  std::string message;
};

// Accepts plain decimal digits only. For "12x" from_chars reads 12 and stops at the x, so end
// falls short of the text and the result is nullopt; a value above 64 bits is refused through
// error.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Prints the public half alone on stdout, as hex, so that a script can capture it.
int keygen(const Options& options) {
  auto pair = create_secret_file(options.path("secret"));
  if (!pair) return failed(pair.error());
  std::printf("%s\n", encode_hex(pair->public_key).c_str());
  return OK;
}

// Turns the parsed options into GameOptions, or gives the first Refusal it meets. It runs before
// the secret file is read and before anything is packed, so a mistyped option costs nothing.
std::variant<GameOptions, Refusal> game_options(const Options& options) {
  GameOptions game;
  game.input = options.path("input");
  game.output = options.path("output");
  auto version = parse_number(options.get("version"));
  if (!version || *version < 1 || *version > MAX_BUILD_NUMBER)
    return Refusal{"--version must be a build number from 1 to " +
                   std::to_string(MAX_BUILD_NUMBER)};
  game.version = *version;
  game.archive = options.has("archive") ? options.get("archive")
                                        : game_archive_name(*version);
  // The check covers the default name too, so whatever game_archive_name makes has to pass
  // valid_archive_name.
  if (!valid_archive_name(game.archive))
    return Refusal{"--archive must be OrvelVesk-<name>.zip of ASCII letters, digits, '-', '.', '_'"};
  // This must come before the loop over the three sizes: the loop looks at game.chunking to refuse
  // a mix of fixed and content-defined settings.
  if (options.has("chunk-size")) {
    auto size = parse_number(options.get("chunk-size"));
    if (!size || *size < 1 || *size > MAX_BLOCK)
      return Refusal{"--chunk-size must be 1 to " + std::to_string(MAX_BLOCK) + " bytes"};
    game.max_block = *size;
    game.chunking = Chunking::fixed;
  }
  // Pairs each option with the ChunkSizes member it fills, so that one loop parses, checks and
  // stores all three.
  const std::pair<const char*, std::uint64_t ChunkSizes::*> sizes[] = {
      {"min-block", &ChunkSizes::min}, {"avg-block", &ChunkSizes::avg}, {"max-block", &ChunkSizes::max}};
  for (const auto& [name, member] : sizes) {
    if (!options.has(name)) continue;
    if (game.chunking == Chunking::fixed)
      return Refusal{std::string("--") + name + " and --chunk-size exclude each other"};
    auto size = parse_number(options.get(name));
    if (!size || *size < 1 || *size > MAX_BLOCK)
      return Refusal{std::string("--") + name + " must be 1 to " + std::to_string(MAX_BLOCK) +
                     " bytes"};
    // The set is created by the first size given, and sizes not given keep the values ChunkSizes
    // starts with. With none of the three options the optional stays empty, which leaves the
    // choice to default_block_sizes.
    if (!game.sizes) game.sizes.emplace();
    game.sizes.value().*member = *size;
  }
  // Checked only after the loop, since the sizes have to be judged together and a half-filled set
  // could be refused wrongly.
  if (game.sizes)
    if (auto problem = check_chunk_sizes(*game.sizes); !problem.empty()) return Refusal{problem};
  if (options.has("threads")) {
    // 0 is refused here although GameOptions uses it for one thread per core; leaving the option
    // out gives that. The upper limit also keeps the cast to unsigned from losing bits.
    auto threads = parse_number(options.get("threads"));
    if (!threads || *threads < 1 || *threads > 1024) return Refusal{"--threads must be 1 to 1024"};
    game.threads = static_cast<unsigned>(*threads);
  }
  if (options.has("previous")) game.previous = options.get("previous");
  if (options.has("compression")) {
    std::string method = options.get("compression");
    if (method != "deflate" && method != "store")
      return Refusal{"--compression must be deflate or store"};
    // Without the option, deflate keeps its default of true; only "store" turns it off.
    game.deflate = method == "deflate";
  }
  return game;
}

// Parses the options, reads the key, then packs and signs. The key comes before publish_game so
// that an unreadable secret file ends the run before a large folder is packed.
int game(const Options& options) {
  auto parsed = game_options(options);
  if (auto* refusal = std::get_if<Refusal>(&parsed)) {
    // USAGE_TEXT is a string_view, so it is printed with an explicit length, which printf takes as
    // an int.
    std::fprintf(stderr, "orvel-vesk-publish: %s\n%.*s", refusal->message.c_str(),
                 static_cast<int>(USAGE_TEXT.size()), USAGE_TEXT.data());
    return USAGE;
  }
  auto key = read_secret_file(options.path("secret"));
  if (!key) return failed(key.error());
  auto published = publish_game(std::get<GameOptions>(parsed), *key);
  if (!published) return failed(published.error());
  std::printf("archive  %s\nmanifest %s\nsigned   %s (%zu entries)\nkey      %s\n",
              utf8_of(published->archive_path).c_str(), utf8_of(published->manifest_path).c_str(),
              describe_release(published->manifest.release).c_str(), published->entries,
              encode_hex(key->public_key).c_str());
  // The preview brings its own line ends, and without --previous there is nothing to print.
  std::fputs(published->preview.c_str(), stdout);
  return OK;
}

// Checks the manifest first, because the archive is then measured against the release that it
// describes. The archive and the previous manifest are both optional, and the update report is
// printed last, after all checks have passed.
int verify(const Options& options) {
  std::string platform = options.has("platform") ? options.get("platform")
                                                 : std::string(settings::PLATFORM);
  if (platform != settings::PLATFORM && platform != settings::LAUNCHER_PLATFORM) {
    std::fprintf(stderr, "orvel-vesk-publish: --platform must be %s or %s\n%.*s",
                 settings::PLATFORM.data(), settings::LAUNCHER_PLATFORM.data(),
                 static_cast<int>(USAGE_TEXT.size()), USAGE_TEXT.data());
    return USAGE;
  }
  auto key = parse_public_key(options.get("public-key"));
  if (!key) return failed(LauncherError::bare("invalid public key: " + key.error().message()));
  auto record = verify_manifest_file(options.path("manifest"), *key, platform);
  if (!record) return failed(record.error());
  std::optional<Signed> previous;
  if (options.has("previous")) {
    // The previous manifest has to pass with the same key and platform as the new one. Its path is
    // put before the error so that the two manifests can be told apart.
    auto read = verify_manifest_file(options.get("previous"), *key, platform);
    if (!read) return failed(LauncherError::bare(options.get("previous") + ": " +
                                                 describe_error(read.error())));
    previous = std::move(*read);
  }
  // Stays empty without --archive. update_cost then has no ranges to count for, and the report is
  // just its first line with the totals.
  std::vector<NamedRange> ranges;
  if (options.has("archive")) {
    if (auto checked = verify_archive_file(options.path("archive"), record->release); !checked)
      return failed(checked.error());
    // The names serve only the update report, so the ZIP directory is not read again for them
    // unless a previous manifest was given.
    if (previous) {
      auto named = archive_ranges(options.get("archive"));
      if (!named) return failed(named.error());
      ranges = std::move(*named);
    }
    std::printf("verified %s; the archive matches every block\n",
                describe_release(record->release).c_str());
  } else {
    std::printf("verified %s\n", describe_release(record->release).c_str());
  }
  if (previous)
    std::fputs(describe_update(previous->release,
                               update_cost(previous->release, record->release, ranges))
                   .c_str(),
               stdout);
  return OK;
}

// What run needs to handle a command: the name to match, the rules for Options::parse and the
// function whose result becomes the exit code.
struct Command {
  std::string_view name;
  std::vector<OptionRule> options;
  std::function<int(const Options&)> run;
};

// Built once, on the first call. The options marked true are those the usage text shows without
// brackets; the command functions read them without asking has first, so loosening a rule here
// means changing the function too. The launcher command is not in the table, as run hands it over
// earlier.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"keygen", {{"secret", true}}, keygen},
      {"game",
       {{"secret", true},
        {"version", true},
        {"input", true},
        {"output", true},
        {"chunk-size"},
        {"min-block"},
        {"avg-block"},
        {"max-block"},
        {"threads"},
        {"previous"},
        {"archive"},
        {"compression"}},
       game},
      {"verify",
       {{"public-key", true}, {"manifest", true}, {"archive"}, {"platform"}, {"previous"}},
       verify},
  };
  return table;
}

// Picks the command by its first argument and returns the exit code of the process.
int run(int argc, char** argv) {
  // Guards the reads of argv[1] and the argv + 2 below; with exactly two arguments the option list
  // is simply empty.
  if (argc < 2) {
    std::fwrite(USAGE_TEXT.data(), 1, USAGE_TEXT.size(), stderr);
    return USAGE;
  }
  std::string_view name = argv[1];
  // The launcher package reads its own command line.
  if (name == "launcher") return publish_launcher(std::vector<std::string>(argv + 2, argv + argc));
  for (const Command& command : commands()) {
    if (command.name != name) continue;
    UsageError error;
    // Skips the program and command names, so that parse sees only what belongs to the command.
    auto options = Options::parse(std::span(argv + 2, static_cast<std::size_t>(argc - 2)),
                                  command.options, error);
    if (!options) {
      std::fprintf(stderr, "orvel-vesk-publish %s: %s\n%.*s", argv[1], error.message.c_str(),
                   static_cast<int>(USAGE_TEXT.size()), USAGE_TEXT.data());
      return USAGE;
    }
    return command.run(*options);
  }
  std::fprintf(stderr, "orvel-vesk-publish: unknown command %s\n%.*s", argv[1],
               static_cast<int>(USAGE_TEXT.size()), USAGE_TEXT.data());
  return USAGE;
}

}  // namespace
}  // namespace vesk::publish

int main(int argc, char** argv) { return vesk::publish::run(argc, argv); }
