/*
 * Implements the host differences twice, once for Windows and once for POSIX, behind the same
 * functions and classes. The Windows half finds Wine's extra exports at run time: wine_version()
 * and links_unavailable() report on them, while host_path() and run_host_tool() throw without
 * them. The scoped classes save the old state in their constructor and put it back in their
 * destructor, so nested objects must end in reverse order. ScopedAppData is a ScopedVariable fed
 * from app_data_environment().
 */
#include "support/host.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include "support/wide.hpp"
#else
#include <sys/resource.h>
#endif

namespace vesk::test {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// Looks only in modules the process has already loaded and takes no reference on them. Null when
// the module or the export is absent, which is how callers tell Windows from Wine.
template <typename F>
F wine_export(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

}  // namespace

std::optional<std::string> wine_version() {
  using Version = const char*(__cdecl*)();
  // The static keeps the lookup's result, null included, so it runs once per process.
  static auto get = wine_export<Version>(L"ntdll.dll", "wine_get_version");
  if (!get) return std::nullopt;
  return std::string(get());
}

long peak_memory_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // The counter is in bytes: 10485760 becomes 10240 KiB.
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

std::optional<std::string> links_unavailable() {
  if (auto wine = wine_version())
    return "Wine " + *wine + ": symbolic links and junctions are stubs, a test cannot make one";
  return std::nullopt;
}

std::string host_path(const fs::path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  static auto to_unix = wine_export<ToUnix>(L"kernel32.dll", "wine_get_unix_file_name");
  if (!to_unix) throw std::runtime_error("host_path needs Wine");
  std::wstring full = fs::absolute(path).wstring();
  char* unix_name = to_unix(full.c_str());
  if (!unix_name) throw std::runtime_error("no Unix name for " + narrow(full));
  std::string out = unix_name;
  // Wine allocates the name on the process heap, so it is freed there and not with free(), after
  // the copy is made.
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

ProcessResult run_host_tool(const std::vector<std::string>& argv, const std::string& input) {
  // Wine starts a Unix program with its own standard streams: the shell puts them on files.
  using Spawn = long(__cdecl*)(char* const argv[], int wait);
  static auto spawn = wine_export<Spawn>(L"ntdll.dll", "__wine_unix_spawnvp");
  if (!spawn) throw std::runtime_error("run_host_tool needs Wine");
  TempDir files;
  write_text(files / "in", input);
  // The shell takes the three file paths as $1 to $3 and shifts them away, so "$@" is exactly
  // argv. Nothing of argv is parsed as shell text, and spaces in an argument survive.
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "i=$1 o=$2 e=$3; shift 3; \"$@\" <\"$i\" >\"$o\" 2>\"$e\"",
                                   "sh", host_path(files / "in"), host_path(files / "out"),
                                   host_path(files / "err")};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  // The pointers refer into args, which must not change from here until spawn returns.
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // The 1 makes the call wait for the program's end, so both output files are complete when they
  // are read below.
  long status = spawn(pointers.data(), 1);
  ProcessResult result;
  result.status = static_cast<int>(status);
  result.out = read_text(files / "out");
  result.err = read_text(files / "err");
  return result;
}

Environment app_data_environment(const fs::path& folder) {
  return {{"VESK_TEST_LOCAL_APP_DATA", narrow(folder.wstring())}};
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  std::wstring key = wide(name_);
  if (const wchar_t* old = _wgetenv(key.c_str())) saved_ = narrow(old);
  // An empty value removes the variable in the Windows runtime, so no value and an empty text have
  // the same effect here.
  _wputenv_s(key.c_str(), value ? wide(*value).c_str() : L"");
}

ScopedVariable::~ScopedVariable() {
  _wputenv_s(wide(name_).c_str(), saved_ ? wide(*saved_).c_str() : L"");
}

ScopedOpenFileLimit::ScopedOpenFileLimit(unsigned long)
    : unavailable_("Windows has no limit of open files per process to lower") {}

ScopedOpenFileLimit::~ScopedOpenFileLimit() {}

#else

std::optional<std::string> wine_version() { return std::nullopt; }

std::optional<std::string> links_unavailable() { return std::nullopt; }

long peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB already, so nothing is divided.
  return usage.ru_maxrss;
}

std::string host_path(const fs::path& path) { return path.string(); }

ProcessResult run_host_tool(const std::vector<std::string>& argv, const std::string& input) {
  return run_process(argv, {}, input);
}

Environment app_data_environment(const fs::path& folder) {
  return {{"XDG_DATA_HOME", folder.string()}};
}

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedVariable::~ScopedVariable() {
  if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedOpenFileLimit::ScopedOpenFileLimit(unsigned long limit) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    unavailable_ = "the open file limit cannot be read";
    return;
  }
  // Only the soft limit changes; the hard one stays in files as it was read, which lets the
  // destructor raise the soft limit again without privileges.
  saved_ = files.rlim_cur;
  files.rlim_cur = limit;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) unavailable_ = "the open file limit cannot be lowered";
}

ScopedOpenFileLimit::~ScopedOpenFileLimit() {
  // Set when the constructor failed to read or lower the limit, so there is nothing to restore.
  if (unavailable_) return;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = saved_;
  setrlimit(RLIMIT_NOFILE, &files);
}

#endif

std::string utf8_path(const fs::path& path) {
  // In C++20 u8string() holds char8_t, which does not convert to std::string; the bytes are copied
  // one by one.
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {
std::pair<std::string, std::string> app_data_variable(const fs::path& folder) {
  return *app_data_environment(folder).begin();
}
}  // namespace

ScopedAppData::ScopedAppData(const fs::path& folder)
    : variable_(app_data_variable(folder).first, app_data_variable(folder).second) {}

}  // namespace vesk::test
