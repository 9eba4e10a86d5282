#pragma once
// What differs between the hosts the tests run on (Linux, and Windows under Wine): programs
// of the host, host paths, the application data folder, environment variables, known gaps.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vesk::test {

// Wine's version when the test runs under Wine, else nothing. Tests skip what Wine cannot
// do by name: GTEST_SKIP() << "Wine " << *wine << ": ...".
std::optional<std::string> wine_version();

// Why this host cannot give a test symbolic links, or nothing when it can: Wine 8 makes none
// (its symbolic links and junctions are stubs).
std::optional<std::string> links_unavailable();

// The most memory this process has held so far, in KiB (peak resident set, peak working set).
long peak_memory_kib();

// Runs a program of the host (a Linux program such as nginx, unzip or python3) to its end,
// with standard input text. Under Wine it runs beside Wine, started through Wine's own way
// to run a Unix program; path arguments must then be host_path() text.
ProcessResult run_host_tool(const std::vector<std::string>& argv, const std::string& input = {});
// A path as the host's own programs name it: itself on POSIX, its Unix path under Wine.
std::string host_path(const std::filesystem::path& path);

// A path as UTF-8 text, on both hosts (path.string() follows the ANSI code page on Windows).
std::string utf8_path(const std::filesystem::path& path);

// The environment that makes the launcher's per-user local application-data folder (its
// LocalAppData) the given folder: XDG_DATA_HOME on Linux; on Windows the variable that
// scripts/test-windows makes the prefix's LocalAppData expand.
Environment app_data_environment(const std::filesystem::path& folder);

// Sets an environment variable of this process for its own life, then restores it.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Lowers this process's soft limit of open files to limit for the object's life, then
// restores it. Windows has no such limit: unavailable() says so, and nothing changes.
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(unsigned long limit);
  ~ScopedOpenFileLimit();
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
  std::optional<std::string> unavailable() const { return unavailable_; }

 private:
  std::optional<std::string> unavailable_;
  unsigned long saved_ = 0;
};

// This process's application data folder is folder for the object's life.
class ScopedAppData {
 public:
  explicit ScopedAppData(const std::filesystem::path& folder);

 private:
  ScopedVariable variable_;
};

}  // namespace vesk::test
