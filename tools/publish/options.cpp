/*
 * Turns a list of "--name value" pairs into a lookup table checked against the caller's rules; the
 * first problem ends the parse with a message in error and no Options.
 */
#include "options.hpp"

#include <algorithm>

namespace vesk::publish {

std::optional<Options> Options::parse(std::span<char* const> args,
                                      std::span<const OptionRule> rules, UsageError& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      error.message = "unexpected argument " + std::string(arg);
      return std::nullopt;
    }
    std::string_view name = arg.substr(2);
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const OptionRule& s) { return s.name == name; });
    if (rule == rules.end()) {
      error.message = "unknown option " + std::string(arg);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error.message = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    // ++i steps over the value, so the text after a name is taken as it stands: "--output --level"
    // gives output the value "--level". emplace leaves the first value alone when a name comes
    // again, which the false flag reports.
    if (!options.values_.emplace(std::string(name), std::string(args[++i])).second) {
      error.message = std::string(arg) + " given twice";
      return std::nullopt;
    }
  }
  for (const OptionRule& rule : rules) {
    if (rule.required && !options.has(rule.name)) {
      error.message = "missing --" + std::string(rule.name);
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
