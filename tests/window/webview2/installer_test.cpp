// The per-user installer under Wine: a silent install into the user's programs folder with
// its shortcut and its entry among the installed programs, a start of the installed launcher
// on the stand-in runtime, and a silent uninstall that keeps the game's own data.

#include <windows.h>
#include <shlobj.h>

#include <fstream>
#include <string>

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

TEST(WindowsInstaller, InstallsForTheUserStartsAndUninstallsKeepingTheGamesData) {
  const fs::path programs = known_folder(FOLDERID_LocalAppData) / L"Programs";
  const fs::path folder = programs / L"Orvel Vesk Launcher";
  const fs::path shortcut = known_folder(FOLDERID_Programs) / L"Orvel Vesk Launcher.lnk";
  const fs::path data = known_folder(FOLDERID_LocalAppData) / L"game.orvelvesk.launcher";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  register_double();

  Child setup(quoted(beside_this_program("OrvelVeskLauncherSetup.exe")) + L" /S");
  ASSERT_TRUE(setup.started());
  ASSERT_EQ(setup.wait(), 0);
  const fs::path launcher = folder / L"OrvelVeskLauncher.exe";
  EXPECT_TRUE(fs::is_regular_file(launcher));
  EXPECT_TRUE(fs::is_regular_file(folder / L"uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(shortcut)) << "no Start-menu shortcut";
  EXPECT_EQ(registry_text(L"DisplayName"), L"Orvel Vesk Launcher");
  EXPECT_EQ(registry_text(L"DisplayVersion"), L"0.1.0");
  EXPECT_EQ(registry_text(L"Publisher"), L"orvelvesk");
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

  // In place and waited for: the uninstaller then cannot remove itself and its folder.
  Child uninstall(quoted(folder / L"uninstall.exe") + L" /S _?=" + folder.wstring());
  ASSERT_TRUE(uninstall.started());
  ASSERT_EQ(uninstall.wait(), 0);
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(uninstall_key_exists());
  EXPECT_TRUE(fs::is_regular_file(data / L"alpha" / L"Orvel Vesk" / L"save.dat"))
      << "the game's data are kept unless the user asks otherwise";

  fs::remove_all(folder, ignored);
  fs::remove_all(data, ignored);
  unregister_double();
}

}  // namespace
}  // namespace vesk::test
