// The game of the tests, installed as OrvelVesk.exe, built for the host like the launcher.
// Named OrvelVeskLauncher.exe it stands for a launcher build instead: it writes its working
// folder and its argument count to started.txt there and ends. As the game:
//   VESK_GAME_TRACE  a file that receives the working folder (UTF-8, then a line feed)
//   VESK_GAME_WAIT   a file whose appearance it waits for before it ends
//   VESK_GAME_CRASH  when set, it ends by an access violation (SIGSEGV, 0xC0000005)
//   VESK_GAME_SIGNAL on POSIX, a signal it sends itself
//   VESK_GAME_EXIT   its exit code (default 0); 9 when it was given any argument
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Paths from the environment without the ANSI code page of Windows' narrow functions.
bool path_variable(const char* name, fs::path& out) {
#ifdef _WIN32
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
#else
  const char* value = std::getenv(name);
#endif
  if (!value) return false;
  out = fs::path(value);
  return true;
}

// Written beside and moved into place: a reader never sees half of it.
void write_whole(const fs::path& target, const std::string& text) {
  fs::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << text;
  }
  fs::rename(part, target);
}

std::string current_folder() {
  auto folder = fs::current_path().u8string();
  return std::string(folder.begin(), folder.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).stem() == "OrvelVeskLauncher") {
    write_whole("started.txt", current_folder() + "\n" + std::to_string(argc - 1) + "\n");
    return 0;
  }
  if (argc > 1) return 9;
  fs::path trace, wait;
  if (path_variable("VESK_GAME_TRACE", trace)) write_whole(trace, current_folder() + "\n");
  if (path_variable("VESK_GAME_WAIT", wait))
    while (!fs::exists(wait)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#ifndef _WIN32
  if (const char* signal = std::getenv("VESK_GAME_SIGNAL")) std::raise(std::atoi(signal));
#endif
  if (std::getenv("VESK_GAME_CRASH")) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  const char* code = std::getenv("VESK_GAME_EXIT");
  return code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0;
}
