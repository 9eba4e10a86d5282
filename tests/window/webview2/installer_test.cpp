// The per-user installer under Wine: a silent install into the user's programs folder with
// its shortcut and its entry among the installed programs, a start of the installed launcher
// on the stand-in runtime, and a silent uninstall that keeps the game's own data.

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows_support.hpp"

namespace vesk::test {
namespace {

constexpr wchar_t UNINSTALL_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\game.orvelvesk.launcher";

std::wstring registry_text(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, name, RRF_RT_REG_SZ, nullptr, buffer,
                   &size) != ERROR_SUCCESS)
    return {};
  return buffer;
}

bool uninstall_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

std::wstring quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

struct Finished {
  int status = -1;  // of the program started
  bool all_ended = false;  // it and everything it started in turn
};

// Runs a command line until it and every process it starts have ended: the uninstaller hands
// over to a copy of itself outside the folder it removes and returns at once.
Finished run_to_the_end(const std::wstring& command_line, std::chrono::milliseconds timeout = 60s) {
  Finished finished;
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job, port};
  SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                          sizeof association);
  std::wstring line = command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                     nullptr, &startup, &info)) {
    AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    while (!finished.all_ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 ||
          !GetQueuedCompletionStatus(port, &message, &key, &detail, static_cast<DWORD>(left.count())))
        break;
      finished.all_ended = message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO;
    }
    DWORD code = 0;
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(info.hProcess, &code))
      finished.status = static_cast<int>(code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(port);
  // Whatever is still running then ends with the job.
  TerminateJobObject(job, 1);
  CloseHandle(job);
  return finished;
}

// Everything the test makes goes again, whichever check stops it: the next test and the next
// run start from a user without the launcher.
class Cleanup {
 public:
  Cleanup(std::vector<fs::path> paths) : paths_(std::move(paths)) { clean(); }
  ~Cleanup() {
    clean();
    unregister_double();
  }

 private:
  void clean() {
    std::error_code ignored;
    for (const fs::path& path : paths_) fs::remove_all(path, ignored);
    RegDeleteKeyW(HKEY_CURRENT_USER, UNINSTALL_KEY);
  }
  std::vector<fs::path> paths_;
};

TEST(WindowsInstaller, InstallsForTheUserStartsAndUninstallsKeepingTheGamesData) {
  const fs::path local = known_folder(FOLDERID_LocalAppData);
  const fs::path folder = local / L"Programs" / L"Orvel Vesk Launcher";
  const fs::path shortcut = known_folder(FOLDERID_Programs) / L"Orvel Vesk Launcher.lnk";
  const fs::path data = local / L"game.orvelvesk.launcher";
  // The installer's folder is as Windows spells it, or the installer finds it invalid.
  ASSERT_EQ(local.wstring().find(L'/'), std::wstring::npos) << local.string();
  Cleanup cleanup({folder, shortcut, data});
  register_double();

  Child setup(quoted(beside_this_program("OrvelVeskLauncherSetup.exe")) + L" /S");
  ASSERT_TRUE(setup.started());
  ASSERT_EQ(setup.wait(), 0);
  const fs::path launcher = folder / L"OrvelVeskLauncher.exe";
  ASSERT_TRUE(fs::is_regular_file(launcher)) << "nothing installed in " << folder.string();
  EXPECT_TRUE(fs::is_regular_file(folder / L"uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(shortcut)) << "no Start-menu shortcut";
  EXPECT_EQ(registry_text(L"DisplayName"), L"Orvel Vesk Launcher");
  EXPECT_EQ(registry_text(L"DisplayVersion"), L"0.1.0");
  EXPECT_EQ(registry_text(L"Publisher"), L"orvelvesk");
  EXPECT_EQ(registry_text(L"InstallLocation"), folder.wstring());
  EXPECT_EQ(registry_text(L"UninstallString"), quoted(folder / L"uninstall.exe"));
  EXPECT_EQ(registry_text(L"QuietUninstallString"), quoted(folder / L"uninstall.exe") + L" /S");
  EXPECT_EQ(registry_text(L"DisplayIcon"), quoted(launcher) + L",0");

  {
    Child started(quoted(launcher));
    ASSERT_TRUE(started.started());
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] {
      return (window = window_of(started.id(), L"Orvel Vesk Launcher")) != nullptr;
    })) << "the installed launcher showed no window";
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(started.wait(), 0);
  }

  // What the game leaves in the launcher's data folder.
  fs::create_directories(data / L"alpha" / L"Orvel Vesk");
  std::ofstream(data / L"alpha" / L"Orvel Vesk" / L"save.dat") << "progress";

  // As the system's list of installed programs would run it.
  Finished uninstall = run_to_the_end(registry_text(L"QuietUninstallString"));
  ASSERT_TRUE(uninstall.all_ended) << "the uninstaller did not end";
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_FALSE(fs::exists(folder)) << "the uninstaller left its folder";
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(uninstall_key_exists());
  EXPECT_TRUE(fs::is_regular_file(data / L"alpha" / L"Orvel Vesk" / L"save.dat"))
      << "the game's data are kept unless the user asks otherwise";
}

}  // namespace
}  // namespace vesk::test
