/*
 * Starts other programs, either waiting for their exit code or leaving them to run on their own.
 * Both ways go through one helper, which passes on the standard streams and nothing else, and
 * returns the process handle. The waiting caller blocks on that handle and then asks for the exit
 * code, while the other one lets it go at once. Failures of the system calls come back as error
 * results.
 */
#include "platform/process.hpp"
#include "platform/errors.hpp"
#include "platform/windows/win.hpp"

#include <vector>

namespace vesk::platform {

namespace {

// The standard streams, each once, that can be handed to a child.
std::vector<HANDLE> standard_streams() {
  std::vector<HANDLE> out;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    bool seen = false;
    // Output and error often share one handle, and the handle list must not name a handle twice.
    for (HANDLE o : out) seen = seen || o == h;
    if (!seen) out.push_back(h);
  }
  return out;
}

// Starts executable in folder. Only the standard streams are inherited, named in a handle list
// so that no other inheritable handle of this process (from any thread) leaks into the child.
Result<win::Handle> spawn(const std::filesystem::path& executable,
                          const std::filesystem::path& folder, DWORD flags) {
  std::vector<HANDLE> streams = standard_streams();
  // A handle in the list must itself be inheritable, or CreateProcessW refuses the whole call.
  for (HANDLE h : streams) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  info.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  info.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);

  std::vector<unsigned char> attributes;
  BOOL inherit = FALSE;
  if (!streams.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size))
      return fail(win::last_error());
    // The list keeps a pointer to the handles and does not copy them, so streams must stay alive
    // and unchanged until the process has been created.
    if (!::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     streams.data(), streams.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      auto error = win::last_error();
      ::DeleteProcThreadAttributeList(info.lpAttributeList);
      return fail(std::move(error));
    }
    inherit = TRUE;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // The child parses its own command line: just its name, quoted (a path holds no quotes).
  std::wstring command = L"\"" + executable.native() + L"\"";
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL started = ::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, inherit,
                                  flags | CREATE_UNICODE_ENVIRONMENT, nullptr, folder.c_str(),
                                  &info.StartupInfo, &process);
  // Taken at once, before the clean-up below can overwrite the thread's last error.
  DWORD code = ::GetLastError();
  if (info.lpAttributeList) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!started) return fail(os_error(static_cast<int>(code)));
  ::CloseHandle(process.hThread);
  return win::Handle(process.hProcess);
}

}  // namespace

Result<std::uint32_t> run_and_wait(const std::filesystem::path& executable,
                                   const std::filesystem::path& working_folder) {
  auto process = spawn(executable, working_folder, 0);
  if (!process) return fail(process.error());
  // There is no time limit. Waiting first matters: for a process still running, GetExitCodeProcess
  // yields a placeholder code instead of a result.
  if (::WaitForSingleObject(process->get(), INFINITE) != WAIT_OBJECT_0)
    return fail(win::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process->get(), &code)) return fail(win::last_error());
  return static_cast<std::uint32_t>(code);
}

Status start_detached(const std::filesystem::path& executable) {
  // The program's own folder becomes its working folder, so it does not depend on where this
  // process was started.
  auto process = spawn(executable, executable.parent_path(),
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!process) return fail(process.error());
  return {};
}

}  // namespace vesk::platform
