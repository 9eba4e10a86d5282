// The process helpers of support/process.hpp on Win32.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/host.hpp"
#include "support/process.hpp"
#include "support/wide.hpp"

namespace vesk::test {

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
std::wstring quoted(const std::wstring& arg) {
  // Backslashes alone need no quotes, since they are literal unless a quote follows. An empty
  // argument must be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    // Before a quote, n backslashes become 2n + 1: the pairs read back as n and the odd one
    // escapes the quote. One backslash and a quote thus become three backslashes and a quote.
    if (arg[i] == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoted(wide(arg));
  }
  return line;
}

// Windows ignores case in variable names, so an addition "Path" must replace an inherited "PATH"
// instead of standing beside it.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// This process's environment with the additions on top, as a sorted block.
std::vector<wchar_t> environment_block(const Environment& extra) {
  std::map<std::wstring, std::wstring, NoCase> all;
  std::vector<std::wstring> hidden;  // "=C:=C:\..." entries come first and stay
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::wstring entry = e;
    // The search starts at index 1 because a hidden entry has its first equals sign at index 0.
    auto eq = entry.find(L'=', 1);
    if (entry[0] == L'=' || eq == std::wstring::npos) hidden.push_back(entry);
    else all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  // Additions go in last so that they win over inherited values; a name that is already there
  // keeps its inherited spelling.
  for (const auto& [k, v] : extra) all[wide(k)] = wide(v);
  std::vector<wchar_t> out;
  auto put = [&out](const std::wstring& s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(L'\0');
  };
  for (const auto& h : hidden) put(h);
  for (const auto& [k, v] : all) put(k + L"=" + v);
  // Each entry ends in a null, and one more null ends the whole block.
  out.push_back(L'\0');
  return out;
}

HANDLE inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    throw std::runtime_error("DuplicateHandle failed");
  return copy;
}

// A pipe whose child end (read for input, write for output) is inheritable.
void make_pipe(HANDLE& parent_end, HANDLE& child_end, bool child_reads) {
  HANDLE r, w;
  if (!CreatePipe(&r, &w, nullptr, 1 << 16)) throw std::runtime_error("CreatePipe failed");
  // CreatePipe without security attributes makes both ends non-inheritable. The parent's end must
  // stay so: a child holding the write end of its own input would never see that input end.
  parent_end = child_reads ? w : r;
  HANDLE child = child_reads ? r : w;
  child_end = inheritable_copy(child);
  // The original goes away so that child_end is the only handle on that end here; another one left
  // open would keep the pipe from ever reporting its end.
  CloseHandle(child);
}

// Starts argv with exactly these three standard handles inherited; they are closed here.
HANDLE start(const std::vector<std::string>& argv, const Environment& env, HANDLE in, HANDLE out,
             HANDLE err) {
  // The attribute list keeps a pointer to this array, so it has to live until the list is deleted.
  HANDLE handles[3] = {in, out, err};
  SIZE_T size = 0;
  // This call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  // The list must not name a handle twice, so only the first two entries are passed when err is
  // the same handle as out.
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                            err == out ? 2 * sizeof(HANDLE) : sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = list;
  std::wstring line = command_line(argv);
  std::wstring program = wide(argv.at(0));
  auto environment = environment_block(env);
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD error = 0;
  // Under many parallel tests Wine now and then fails to create a process with its internal
  // error before the program ever runs; that says nothing of the program under test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // CreateProcessW may write into the command line, hence the modifiable buffer. Inheritance
    // must be on for the handle list to have effect.
    ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &info.StartupInfo, &pi);
    // Read at once, before another call can overwrite the thread's last error.
    error = GetLastError();
    if (ok || error != ERROR_INTERNAL_ERROR || !wine_version()) break;
    std::fprintf(stderr, "CreateProcessW %s: Wine's internal error %lu, starting again\n",
                 argv[0].c_str(), error);
    Sleep(100);
  }
  DeleteProcThreadAttributeList(list);
  // Closed after success and failure alike. The child has its own copies, and a write end still
  // open here would make drain wait forever.
  CloseHandle(in);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  if (!ok) throw std::runtime_error("CreateProcessW " + argv[0] + ": error " + std::to_string(error));
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

void drain(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

// Windows programs end lines with "\r\n" in text mode.
std::string without_carriage_returns(std::string text) {
  // Only the "\r" is erased, which leaves "at" on the "\n", and the search goes on from there. A
  // lone "\r" stays, and "\r\r\n" loses just one.
  std::size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

// Waits without a time limit. Codes above the int range come out negative: 0xC0000005, an access
// violation, becomes -1073741819.
int exit_code(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_value(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env,
                          const std::string& input) {
  HANDLE in_parent, in_child, out_parent, out_child, err_parent, err_child;
  make_pipe(in_parent, in_child, true);
  make_pipe(out_parent, out_child, false);
  make_pipe(err_parent, err_child, false);
  HANDLE process;
  try {
    process = start(argv, env, in_child, out_child, err_child);
  } catch (...) {
    // start has closed the child's ends by the time it reports a failed launch, so just the
    // parent's ends are left to close.
    CloseHandle(in_parent);
    CloseHandle(out_parent);
    CloseHandle(err_parent);
    throw;
  }
  // Input has its own thread because a child may fill its output pipe before it reads on; writing
  // first and draining later would leave both sides blocked. The references stay valid because the
  // thread is joined below.
  std::thread writer([in_parent, &input] {
    std::size_t put = 0;
    while (put < input.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - put, 1 << 16));
      // A write fails once the child has closed its input or ended; the remaining input is then
      // dropped.
      if (!WriteFile(in_parent, input.data() + put, chunk, &n, nullptr) || n == 0) break;
      put += n;
    }
    // Closing is what tells the child that its input has ended, also when the input is empty.
    CloseHandle(in_parent);
  });
  ProcessResult result;
  // Both outputs are drained at the same time; otherwise a child blocked on a full error pipe
  // would never finish its standard output.
  std::thread errors([&] { drain(err_parent, result.err); });
  drain(out_parent, result.out);
  errors.join();
  writer.join();
  CloseHandle(out_parent);
  CloseHandle(err_parent);
  result.status = exit_code(process);
  CloseHandle(process);
  result.out = without_carriage_returns(std::move(result.out));
  result.err = without_carriage_returns(std::move(result.err));
  return result;
}

Child::Child(const std::vector<std::string>& argv, const Environment& env) {
  HANDLE in_parent, in_child, out_parent, out_child;
  make_pipe(in_parent, in_child, true);
  make_pipe(out_parent, out_child, false);
  // The child writes its errors straight to the test's own standard error; start closes this copy.
  HANDLE err = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
  try {
    process_ = as_value(start(argv, env, in_child, out_child, err));
  } catch (...) {
    CloseHandle(in_parent);
    CloseHandle(out_parent);
    throw;
  }
  in_ = as_value(in_parent);
  out_ = as_value(out_parent);
}

// The process is ended and waited for unless wait() has already seen its end. The input handle may
// be gone through close_input, which is what -1 marks.
Child::~Child() {
  if (!waited_) {
    TerminateProcess(as_handle(process_), 1);
    WaitForSingleObject(as_handle(process_), INFINITE);
  }
  CloseHandle(as_handle(process_));
  if (in_ != -1) CloseHandle(as_handle(in_));
  CloseHandle(as_handle(out_));
}

// A wait of zero milliseconds only polls; a time-out means that the process is still alive.
bool Child::running() {
  return !waited_ && WaitForSingleObject(as_handle(process_), 0) == WAIT_TIMEOUT;
}

// Leaves waited_ unset, so wait() can still collect the remaining output and the status, which is
// 1 after this call.
void Child::kill() {
  if (!waited_) TerminateProcess(as_handle(process_), 1);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  // Anonymous pipes cannot be waited on: look at what is there, then nap.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the deadline is checked, so a line already buffered is returned even with a
    // time-out of zero.
    if (auto line = take_line()) return line;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    DWORD available = 0;
    if (!PeekNamedPipe(as_handle(out_), nullptr, 0, nullptr, &available, nullptr))
      return std::nullopt;  // the writer has gone
    if (available == 0) {
      Sleep(5);
      continue;
    }
    char buf[4096];
    DWORD n = 0;
    // Asking for no more than the peek reported keeps ReadFile from blocking past the deadline.
    if (!ReadFile(as_handle(out_), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) ||
        n == 0)
      return std::nullopt;
    buffer_.append(buf, n);
  }
}

void Child::write(const std::string& text) {
  DWORD n = 0;
  (void)WriteFile(as_handle(in_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void Child::close_input() {
  if (in_ != -1) CloseHandle(as_handle(in_));
  in_ = -1;
}

int Child::wait() {
  if (!waited_) {
    // Bytes that read_line fetched but did not hand out come before what is still in the pipe.
    // Draining precedes the wait for the exit, since a child stuck on a full pipe would never end.
    rest_of_output = buffer_;
    buffer_.clear();
    drain(as_handle(out_), rest_of_output);
    rest_of_output = without_carriage_returns(std::move(rest_of_output));
    status_ = exit_code(as_handle(process_));
    waited_ = true;
  }
  return status_;
}

}  // namespace vesk::test

#endif
