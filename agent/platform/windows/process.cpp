// Starting programs on Windows: CreateProcessW with a quoted command line, a Unicode
// environment block, standard input from NUL, standard output and error redirected, and only
// those handles inherited.
#include "agent/platform/platform.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "agent/platform/internal/windows/command_line.h"
#include "agent/platform/internal/windows/errors.h"
#include "agent/platform/internal/windows/handles.h"
#include "agent/platform/internal/windows/wide.h"

namespace platform {

using internal::commandLine;
using internal::Handle;
using internal::lastError;
using internal::wide;

namespace {

// The TRUE makes handles created with this inheritable, which the handle list in HandleList
// requires of its entries.
SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

base::Result<Handle> openNul(DWORD access) {
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", "NUL");
  return Handle(h);
}

// Each entry ends in a null and one more null ends the block: A=1 and B=2 become A=1\0B=2\0\0. An
// empty environment still gets two nulls.
std::vector<wchar_t> environmentBlock(const std::vector<std::string>& env) {
  std::vector<wchar_t> block;
  for (const std::string& entry : env) {
    std::wstring w = wide(entry);
    block.insert(block.end(), w.begin(), w.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// HandleList is the attribute list that names the only handles a child inherits.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }

  // Must succeed before list() is handed to CreateProcessW. The attribute list keeps a pointer to
  // the data of handles_ rather than a copy, so this object has to outlive that call.
  base::Status make() {
    SIZE_T size = 0;
    // This call is meant to fail: with no buffer it only reports the size needed for one
    // attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    bytes_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return lastError("start: attribute list");
    }
    // Set before the update, so that the destructor also deletes a list whose update failed.
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return lastError("start: handle list");
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> bytes_;
  bool ready_ = false;
};

// start starts `cmd` with standard input from `in` and standard output and error on `out`,
// both inheritable handles.
base::Result<Handle> start(const Command& cmd, HANDLE in, HANDLE out) {
  // CreateProcessW rejects a list that names a handle twice, and runQuietly passes the same one
  // for input and output.
  HandleList inherited(in == out ? std::vector<HANDLE>{in} : std::vector<HANDLE>{in, out});
  if (auto st = inherited.make(); !st) return st.error();
  STARTUPINFOEXW si{};
  // The size of the extended structure, to match EXTENDED_STARTUPINFO_PRESENT below.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = inherited.list();
  // Kept in a variable because CreateProcessW may write to the command line buffer.
  std::wstring line = wide(commandLine(cmd.program, cmd.args));
  std::vector<wchar_t> env = environmentBlock(cmd.env);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (cmd.noWindow) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // Inheritance has to be TRUE for the handle list to work; the list then narrows it to the
  // handles named there.
  if (!CreateProcessW(wide(cmd.program).c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    return lastError("start", cmd.program);
  }
  // Only the process handle is needed, for wait; closing the thread's does not affect the running
  // child.
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

base::Result<uint32_t> wait(const Handle& process, const std::string& program) {
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return lastError("wait", program);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return lastError("wait", program);
  return static_cast<uint32_t>(code);
}

// copyAll moves everything from the pipe `h` into `out`. After a failed write it keeps
// reading, so that the child never blocks on a full pipe, and reports the first failure.
base::Status copyAll(HANDLE h, base::Writer& out) {
  base::Status copied;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      // A broken pipe is the normal end: the last write end was closed and everything written has
      // been read.
      if (GetLastError() == ERROR_BROKEN_PIPE) return copied;
      // An earlier write failure takes precedence over this read failure.
      return copied ? lastError("read", "output pipe") : copied;
    }
    if (n == 0) return copied;
    if (copied) copied = out.write(std::string_view(buf.data(), n));
  }
}

// The child writes straight to the file through an inheritable duplicate, so no copying is needed
// and the status in Exited stays a success. The duplicate shares the file position with the
// original handle.
base::Result<Exited> runIntoFile(const Command& cmd, HANDLE in, const File& file) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file.native(), GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return lastError("start", cmd.program);
  }
  Handle out(dup);
  auto process = start(cmd, in, out.get());
  if (!process) return process.error();
  auto code = wait(*process, cmd.program);
  if (!code) return code.error();
  return Exited{*code, {}};
}

base::Result<Exited> runIntoPipe(const Command& cmd, HANDLE in, base::Writer& sink) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return lastError("pipe");
  Handle reader(readEnd), writer(writeEnd);
  // CreatePipe made both ends inheritable, but the child needs only the write end.
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  auto process = start(cmd, in, writer.get());
  writer.reset();  // the child holds the only write end now, so its end ends the pipe
  if (!process) return process.error();
  base::Status copied;
  // Reads while wait blocks below: a child that fills the pipe would otherwise stall and never
  // exit.
  std::thread copier([&] { copied = copyAll(reader.get(), sink); });
  auto code = wait(*process, cmd.program);
  // Comes before every return from here on, since the thread uses reader, sink and copied by
  // reference and a joinable std::thread ends the process when destroyed.
  copier.join();
  if (!code) return code.error();
  return Exited{*code, std::move(copied)};
}

}  // namespace

// A File is handed to the child as its output; any other writer is fed through a pipe. The NUL
// handle stays open until the child has ended.
base::Result<Exited> runProcess(const Command& cmd, base::Writer& out) {
  auto in = openNul(GENERIC_READ);
  if (!in) return in.error();
  if (auto* f = dynamic_cast<File*>(&out)) return runIntoFile(cmd, in->get(), *f);
  return runIntoPipe(cmd, in->get(), out);
}

// One NUL handle, opened for reading and writing, serves as input, output and error. It still
// waits for the program to end, but drops failures and the exit code.
void runQuietly(const Command& cmd) {
  auto nul = openNul(GENERIC_READ | GENERIC_WRITE);
  if (!nul) return;
  auto process = start(cmd, nul->get(), nul->get());
  if (process) base::ignore(wait(*process, cmd.program));
}

}  // namespace platform
