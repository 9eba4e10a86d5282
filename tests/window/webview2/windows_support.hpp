#pragma once
// What the Windows window and installer tests share: the stand-in runtime's registration in
// the Wine prefix, started programs with their output, and the windows of a process.

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t CLIENT_KEY[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Both the folder name and the registered value, so the two agree as long as they come from here.
constexpr wchar_t DOUBLE_VERSION[] = L"999.0.0.1";

inline fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  SHGetKnownFolderPath(id, 0, nullptr, &path);
  fs::path out = path ? fs::path(path) : fs::path();
  CoTaskMemFree(path);
  return out;
}

// The programs of the test, built into this program's own folder.
inline fs::path beside_this_program(const char* name) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path() / name;
}

inline fs::path runtime_folder() {
  return known_folder(FOLDERID_LocalAppData) / L"Microsoft" / L"EdgeWebView" / L"Application" /
         DOUBLE_VERSION;
}

// The stand-in runtime, as a per-user install would leave it.
inline void register_double() {
  fs::path library = runtime_folder() / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  fs::create_directories(library.parent_path());
  // Over a copy left behind: mingw's std::filesystem sees no file numbers, takes any two files
  // of a drive for one and refuses to overwrite.
  ASSERT_TRUE(CopyFileW(beside_this_program(VESK_RUNTIME_DOUBLE).c_str(), library.c_str(), FALSE))
      << "the stand-in runtime could not be put in place: error " << GetLastError();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, CLIENT_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminating null: 10 wide characters, 20 bytes. This holds
  // because DOUBLE_VERSION is an array; on a pointer sizeof would give the pointer's size.
  RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(DOUBLE_VERSION),
                 sizeof DOUBLE_VERSION);
  RegCloseKey(key);
}

inline void unregister_double() {
  RegDeleteKeyW(HKEY_CURRENT_USER, CLIENT_KEY);
  // With an error_code a missing folder or a file still in use does not throw, so cleanup may run
  // when nothing was registered.
  std::error_code ignored;
  fs::remove_all(runtime_folder(), ignored);
}

// A started program with its standard output read line by line.
class Child {
 public:
  Child(const std::wstring& command_line) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_out, write_out, read_err, write_err, read_in;
    CreatePipe(&read_out, &write_out, &inherit, 0);
    CreatePipe(&read_err, &write_err, &inherit, 0);
    CreatePipe(&read_in, &input_, &inherit, 0);
    // Both ends of a pipe are created inheritable. This program's ends must not pass to the child:
    // holding a copy of the write end of its own input, it would never see that input end.
    SetHandleInformation(read_out, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(read_err, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_in;
    startup.hStdOutput = write_out;
    startup.hStdError = write_err;
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring line = command_line;
    PROCESS_INFORMATION info{};
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info) != FALSE;
    // A reader sees the end of its pipe once the last write handle is closed. Kept open here,
    // these would leave both readers blocked and their joins hanging, also when the program did
    // not start.
    CloseHandle(write_out);
    CloseHandle(write_err);
    CloseHandle(read_in);
    if (started_) {
      process_ = info.hProcess;
      id_ = info.dwProcessId;
      CloseHandle(info.hThread);
    }
    out_reader_ = std::thread([this, read_out] { read_all(read_out, true); });
    err_reader_ = std::thread([this, read_err] { read_all(read_err, false); });
  }
  // The process has to end before the joins, since its open pipe ends keep the readers waiting.
  // TerminateProcess returns before the process is gone, hence the second wait.
  ~Child() {
    if (process_) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    CloseHandle(input_);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  bool started() const { return started_; }
  DWORD id() const { return id_; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

  // The exit status; -1 when it does not end in time.
  int wait(std::chrono::milliseconds timeout = 60s) {
    // A program that never started also gives -1. After a timeout it keeps running, and wait() may
    // be called again.
    if (!process_ || WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != 0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // Everything it wrote is read once its ends of the pipes are closed.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    // Codes from 0x80000000 up turn negative: 0xC0000005 comes back as -1073741819.
    return static_cast<int>(code);
  }

  // A copy, so the caller can walk it while the reader thread goes on appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string error_output() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void read_all(HANDLE pipe, bool out) {
    char buffer[4096];
    DWORD got = 0;
    std::string partial;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard lock(mutex_);
      if (!out) {
        err_.append(buffer, got);
        continue;
      }
      partial.append(buffer, got);
      std::size_t end;
      // A read may stop in the middle of a line: "ab\r\ncd" and then "e\n" give "ab" and "cde".
      // Text without a closing newline does not reach lines_.
      while ((end = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
        partial.erase(0, end + 1);
      }
    }
    CloseHandle(pipe);
  }

  bool started_ = false;
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
  DWORD id_ = 0;
  std::thread out_reader_, err_reader_;
  // Guards lines_ and err_, which the reader threads fill.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string err_;
};

// Carries the search into the EnumWindows callback and its result back, as a lambda passed there
// cannot capture. The title is borrowed and must outlive the call.
struct Found {
  DWORD process;
  const wchar_t* title;
  HWND window;
};

// A visible top-level window of that process with exactly that title.
inline HWND window_of(DWORD process, const std::wstring& title) {
  Found found{process, title.c_str(), nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* found = reinterpret_cast<Found*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // Titles are cut to 255 characters, so a longer one is not matched.
        wchar_t text[256] = {};
        GetWindowTextW(window, text, 256);
        if (owner == found->process && IsWindowVisible(window) && found->title == std::wstring(text)) {
          found->window = window;
          // Stops the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.window;
}

inline int top_level_windows_of(DWORD process) {
  std::pair<DWORD, int> count{process, 0};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* count = reinterpret_cast<std::pair<DWORD, int>*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == count->first && IsWindowVisible(window)) ++count->second;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.second;
}

// The predicate runs at least once, even with a zero timeout, and once more after the deadline, so
// a change during the last sleep still counts. It must bear being called repeatedly.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

}  // namespace vesk::test
