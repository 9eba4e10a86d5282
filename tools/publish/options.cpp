#include "options.hpp"

#include <algorithm>

namespace vesk::publish {

std::optional<Options> Options::parse(std::span<char* const> args,
                                      std::span<const OptionSpec> specs, UsageError& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      error.message = "unexpected argument " + std::string(arg);
      return std::nullopt;
    }
    std::string_view name = arg.substr(2);
    auto spec = std::find_if(specs.begin(), specs.end(),
                             [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) {
      error.message = "unknown option " + std::string(arg);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error.message = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    if (!options.values_.emplace(std::string(name), std::string(args[++i])).second) {
      error.message = std::string(arg) + " given twice";
      return std::nullopt;
    }
  }
  for (const OptionSpec& spec : specs) {
    if (spec.required && !options.has(spec.name)) {
      error.message = "missing --" + std::string(spec.name);
      return std::nullopt;
    }
  }
  return options;
}

std::string Options::get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace vesk::publish
