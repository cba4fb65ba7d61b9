// The platform layer: every operating-system call of the program goes through here. The
// functions mirror the Windows calls the setup needs closely enough that a Win32
// implementation is a thin wrapper; posix/ behaves as the setup expects of Windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/context.h"
#include "agent/base/error.h"
#include "agent/base/io.h"

namespace platform {

// NativeFile is the system's handle of an open file: a HANDLE on Windows, a descriptor here.
#ifdef _WIN32
using NativeFile = void*;
inline const NativeFile noFile = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
inline constexpr char separator = '\\';
#else
using NativeFile = int;
inline constexpr NativeFile noFile = -1;
inline constexpr char separator = '/';
#endif

// SysError is the typed cause of every failed system call: the native error code.
struct SysError {
  uint32_t code;
};

// isNotExist reports whether the error says that a file or directory does not exist.
bool isNotExist(const base::Error& err);

// joinPath joins a directory and a relative path with the platform's separator.
std::string joinPath(std::string_view dir, std::string_view rel);

// init prepares the process before anything else runs, before any other thread: on Windows,
// libraries that are loaded later come from the system directory only; on POSIX, the stop
// signals are taken on a thread of their own (see Interruption).
void init();

// arguments is the program's command line as UTF-8, the program's name first.
std::vector<std::string> arguments();

// File is an open file. Closing happens on destruction unless close() was called.
class File final : public base::Reader, public base::Writer {
 public:
  File() = default;
  File(NativeFile handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  base::Status write(std::string_view bytes) override;
  // read reads up to buf.size() bytes at the current position; 0 at the end of the file.
  base::Result<size_t> read(std::span<char> buf) override;
  // readAt reads up to buf.size() bytes at `offset`; fewer only at the end of the file.
  base::Result<size_t> readAt(std::span<char> buf, uint64_t offset) const;
  base::Result<uint64_t> size() const;
  base::Status close();

  const std::string& path() const { return path_; }
  NativeFile native() const { return handle_; }

 private:
  NativeFile handle_ = noFile;
  std::string path_;
};

// How createFile treats an existing file.
enum class Create {
  truncate,   // created if missing, emptied if present
  exclusive,  // fails when anything exists under the name; the existing thing is untouched
};

base::Result<File> openRead(const std::string& path);
// createFile opens for writing only. Of `mode`, on Windows only the owner-write bit (0200)
// counts: when it is clear the file is read-only.
base::Result<File> createFile(const std::string& path, uint32_t mode, Create how);
// createLog creates or truncates the log for reading and writing. It never follows a
// symbolic link planted at `path` and opens regular files only. A file that another user owns
// or that has another name is never written: it is replaced by a new one where it can be
// removed (POSIX), refused otherwise.
base::Result<File> createLog(const std::string& path);
base::Result<std::string> readFile(const std::string& path);
// exists reports whether a status query of `path` succeeds, whatever the entry's kind.
bool exists(const std::string& path);
// makeDirs makes `path` and its missing parents as ordinary directories.
base::Status makeDirs(const std::string& path);
// makeUniqueDir makes a new directory `prefix` + a random unsigned 32-bit number in `parent`,
// readable by its owner only, drawing another number while the name exists (10,000 tries).
base::Result<std::string> makeUniqueDir(const std::string& parent, std::string_view prefix);
// removeTree removes `path` and everything under it, read-only files included, a link as a link;
// errors ignored.
void removeTree(const std::string& path);

// ScratchDir is a directory that is removed, with everything in it, on every way out of the
// scope that holds it.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { removeTree(path_); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// PrivateDir is a new directory that nothing running with less than the program's own rights can
// change: on Windows owned by Administrators and open to SYSTEM and Administrators alone, on
// POSIX of mode 0700. It stays open from its creation until it goes, so that its name keeps
// naming it (Windows refuses to rename a directory open without delete sharing, or any above
// it), and it goes with everything in it on every way out of the scope that holds it, removed
// through that handle: a link inside goes as a link, and what it names stays.
class PrivateDir {
 public:
  PrivateDir(NativeFile handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  // path is where the directory lies as the system resolves it: on Windows its final path, with
  // no link on the way that its owner could point elsewhere.
  const std::string& path() const { return path_; }

 private:
  NativeFile handle_;
  std::string path_;
};

// makePrivateDir makes a PrivateDir named `prefix` + a random unsigned 32-bit number in `parent`,
// drawing another number while the name exists (10,000 tries). On Windows it reads the new
// directory's owner and DACL back and refuses one whose security did not take, or that lies on a
// volume that keeps none (FAT, exFAT, some network shares): anyone could change its content.
base::Result<PrivateDir> makePrivateDir(const std::string& parent, std::string_view prefix);

// removeFile removes one file, clearing its read-only attribute first.
base::Status removeFile(const std::string& path);
// renameReplace moves `from` to `to`, replacing an existing file at `to`.
base::Status renameReplace(const std::string& from, const std::string& to);

// isElevated reports whether the process runs elevated; a failed query counts as not.
bool isElevated();
// startedBySameProgram reports whether the process that started this one runs this same program
// file (and started before it): so does a copy that the elevation prompt started for it.
bool startedBySameProgram();
// ownPath is the running program's own file.
base::Result<std::string> ownPath();
// openOwnImage opens the file of the running program itself for reading: the file the process
// was started from, even when another file has taken its name since.
base::Result<File> openOwnImage();
// windowsDirectory is the Windows directory, under which the Windows programs the setup starts
// live: on Windows the system's own, here $SystemRoot, which must be an absolute path.
base::Result<std::string> windowsDirectory();
// ownModule is the handle of the program's own module (0 when it cannot be had).
uintptr_t ownModule();
// tempDir is the process's temporary directory, without a trailing separator.
std::string tempDir();
std::optional<std::string> getEnv(const std::string& name);
// setEnv sets a variable of this process's environment, which the programs it starts inherit.
void setEnv(const std::string& name, const std::string& value);
// machineEnv is the value the machine itself gives the environment variable `name`, whatever a
// user set: on Windows the system's own environment block; nullopt where it has none, as always
// here.
std::optional<std::string> machineEnv(const std::string& name);
// environment is the process's environment block, "NAME=value" entries in their order.
std::vector<std::string> environment();
// envNamesEqual compares environment names: without regard to case on Windows, exactly here.
bool envNamesEqual(std::string_view a, std::string_view b);

// Elevated is what came of relaunching a program through the elevation prompt.
struct Elevated {
  enum class Outcome { exited, cancelled, failed };
  Outcome outcome;
  uint32_t code;  // the elevated copy's exit code when it exited
};
// runElevated starts `program` with `parameters` through the elevation prompt and waits.
Elevated runElevated(const std::string& program, const std::string& parameters);

// InstallLock is the machine's one install at a time, held from lockInstall until it goes.
class InstallLock {
 public:
  explicit InstallLock(NativeFile handle) : handle_(handle) {}
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock();

 private:
  NativeFile handle_;  // the mutex on Windows, the lock file here
};

// lockInstall takes the lock `name` without waiting, or finds it held (nullopt). On Windows it is
// a mutex in the global namespace, one for the machine, where programs without administrator
// rights cannot make one, and a holder that died leaves it free. Here it is a lock file `name`
// in the temporary directory, so that runs with temporary directories of their own (the tests')
// stay apart.
base::Result<std::optional<InstallLock>> lockInstall(std::string_view name);

// messageBox shows an error message box and returns when the user dismisses it.
void messageBox(const std::string& caption, const std::string& text);

// errorIsTerminal reports whether standard error is a terminal, where a progress bar can be
// redrawn in place.
bool errorIsTerminal();

// Command is one program to start: its arguments (without the program's own name), the
// whole environment block, and whether it gets no console window.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool noWindow = false;
};

// Exited is a finished process: its exit code and whether its output was passed on whole.
struct Exited {
  uint32_t code;
  base::Status output;
};

// runProcess starts `cmd` with standard input from the null device, standard output and
// error both into `out`, and the setup's own working directory, and waits for it. On POSIX it
// leads a process group of its own, which an Interruption's signal reaches. When `out`
// is a File the child writes into it directly at its current position; otherwise its output
// comes back through one pipe, copied into `out` on a thread of its own as it arrives.
base::Result<Exited> runProcess(const Command& cmd, base::Writer& out);

// runQuietly starts `cmd` with every standard stream on the null device and waits for it;
// failures and the exit code are of no interest to its callers.
void runQuietly(const Command& cmd);

// Interruption watches, while it exists, for the signals that ask a program to stop (SIGINT,
// SIGTERM and SIGHUP on POSIX, once init has run; none on Windows). The first one cancels
// `ctx` and goes on to every program runProcess is running, with all of that program's own
// processes; the run then ends its own way. Outside an Interruption such a signal ends the
// process as it always did. One exists at a time.
class Interruption {
 public:
  explicit Interruption(base::Context& ctx);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
};

// stopSignal is the name of the signal ("SIGTERM") that interrupted a run of this process, or
// nullopt while none has.
std::optional<std::string> stopSignal();

// isDosDeviceName answers as Windows' RtlIsDosDeviceName_U does for one path element.
bool isDosDeviceName(std::string_view element);

}  // namespace platform
