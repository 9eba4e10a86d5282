#pragma once
// Command-line options of the release tool: "--name value" pairs, each given at most once.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace vesk::publish {

struct OptionRule {
  std::string_view name;  // without the leading "--"
  bool required = false;
};

// A refusal of the command line: printed with the usage, exit status 2.
struct UsageError {
  std::string message;
};

class Options {
 public:
  // Every argument must be a known "--name" followed by its value.
  static std::optional<Options> parse(std::span<char* const> args,
                                      std::span<const OptionRule> rules, UsageError& error);

  bool has(std::string_view name) const { return values_.contains(std::string(name)); }
  // The value of a given option; empty when absent (required ones are always present).
  std::string get(std::string_view name) const;
  // The value of a given option that names a file or folder.
  std::filesystem::path path(std::string_view name) const { return path_from_utf8(get(name)); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace vesk::publish
