// The Windows forms of the tests' system helpers. What only POSIX has (FIFOs, symlinks that
// wine shows, modes, owners, umask) is refused here; the tests that need it are skipped.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort::test {

namespace {

// The first call only measures. With -1 as input length the count includes the ending NUL: "ab"
// gives 3, and the resize cuts it back to 2. Narrow does the same the other way.
std::wstring Wide(const std::string& text) {
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  text.resize(static_cast<size_t>(length - 1));
  return text;
}

// A file handle that the child inherits as its standard error.
HANDLE InheritableFile(const wchar_t* path, DWORD disposition, DWORD flags) {
  // TRUE makes the handle inheritable; CreateProcessW passes on only such handles.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a child's stderr");
  return file;
}

HANDLE CaptureFile() {
  wchar_t directory[MAX_PATH];
  wchar_t path[MAX_PATH];
  // With 0 as its number, GetTempFileNameW picks a unique name and creates the file, which
  // CREATE_ALWAYS then opens again. FILE_FLAG_DELETE_ON_CLOSE removes it when the last handle
  // closes, an inherited one included.
  if (!::GetTempPathW(MAX_PATH, directory) || !::GetTempFileNameW(directory, L"rse", 0, path)) {
    throw std::runtime_error("cannot name a capture file");
  }
  return InheritableFile(path, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
}

}  // namespace

struct TChild::TState {
  HANDLE Process = nullptr;
  HANDLE Capture = nullptr;  // the captured standard error, read from its start when done
  std::optional<int64_t> Status;
};

TChild::TChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& directory, const TProgramOptions& options)
    : State(std::make_unique<TState>()) {
  // Refused rather than ignored, so that no test runs without the condition it asked for.
  if (options.StandardError == TStandardError::BrokenPipe ||
      options.StandardError == TStandardError::FullPipe || options.AddressSpaceLimit ||
      options.FileSizeLimit || options.User >= 0) {
    throw std::runtime_error("a POSIX-only program option on Windows");
  }
  // The quotes keep a program path with spaces as one argument. This becomes the child's argv[0];
  // the file to start is named separately by wide_program.
  std::wstring command = L"\"" + Wide(program) + L"\"";
  for (const std::string& argument : arguments) command += L" \"" + Wide(argument) + L"\"";
  // One handle to the null device serves as input, output and, when discarded, standard error, so
  // it is opened for both reading and writing.
  HANDLE nothing = InheritableFile(L"NUL", OPEN_EXISTING, 0);
  HANDLE error = nothing;
  if (options.StandardError == TStandardError::Captured) error = State->Capture = CaptureFile();
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // Without this flag the three handles below are ignored.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = nothing;
  startup.hStdError = error;
  PROCESS_INFORMATION process = {};
  const std::wstring wide_program = Wide(program);
  const std::wstring wide_directory = Wide(directory);
  // Under wine a start fails now and then while many processes come and go (the crash walks
  // start thousands): it is tried again for a while before the test fails.
  BOOL started = FALSE;
  DWORD failure = 0;
  // At most 40 tries with 39 pauses of 50 ms between them, so a lasting failure costs about 2
  // seconds plus the calls themselves.
  for (int attempt = 0; attempt < 40 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(50);
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The TRUE
    // lets the child inherit the handles.
    started = ::CreateProcessW(wide_program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, wide_directory.c_str(), &startup, &process);
    if (!started) failure = ::GetLastError();
  }
  ::CloseHandle(nothing);
  if (!started) {
    throw std::runtime_error("cannot start " + program + " (Windows error " +
                             std::to_string(failure) + ")");
  }
  ::CloseHandle(process.hThread);
  // The open handle keeps the exit code available after the process has ended; the destructor
  // closes it.
  State->Process = process.hProcess;
}

TChild::~TChild() {
  // Termination is only requested here; Wait then sees it through. Wait also runs when the status
  // is known, because Poll leaves the capture file open.
  if (!State->Status) ::TerminateProcess(State->Process, 1);
  Wait();
  ::CloseHandle(State->Process);
}

std::optional<int64_t> TChild::Poll() {
  // A wait of 0 ms asks without blocking. The exit code alone could not tell: a running process
  // reports 259, which a program may also exit with.
  if (!State->Status && ::WaitForSingleObject(State->Process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(State->Process, &code);
    // DWORD is unsigned, so a code such as 0xC0000005 comes out as 3221225477, not as a negative
    // number.
    State->Status = int64_t{code};
  }
  return State->Status;
}

int64_t TChild::Wait() {
  ::WaitForSingleObject(State->Process, INFINITE);
  // Stores the status, now that the process has ended. Unlike the POSIX form, this waits before it
  // reads: the capture is a file, which does not block its writer as a full pipe does.
  Poll();
  if (State->Capture) {
    // The inherited handle shares its file position with ours, so after the child's writes it
    // stands at their end and must be moved back.
    LARGE_INTEGER start = {};
    ::SetFilePointerEx(State->Capture, start, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(State->Capture, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      ErrorText.append(chunk, got);
    }
    ::CloseHandle(State->Capture);
    // A second Wait then skips the reading and returns the same status.
    State->Capture = nullptr;
  }
  return *State->Status;
}

TErrorCapture::TErrorCapture() {
  HANDLE file = CaptureFile();
  // The earlier handle is kept for Finish. Code that asks GetStdHandle for standard error from now
  // on gets the file.
  Saved = reinterpret_cast<intptr_t>(::GetStdHandle(STD_ERROR_HANDLE));
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  File = reinterpret_cast<intptr_t>(file);
}

TErrorCapture::~TErrorCapture() {
  Finish();
}

std::string TErrorCapture::Finish() {
  std::string bytes;
  // -1 is INVALID_HANDLE_VALUE, which CaptureFile never returns, so it can mark a finished
  // capture. The destructor's call after an explicit Finish ends here.
  if (File == -1) return bytes;
  HANDLE file = reinterpret_cast<HANDLE>(File);
  ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(Saved));
  LARGE_INTEGER start = {};
  ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  ::CloseHandle(file);
  File = Saved = -1;
  return bytes;
}

std::string OwnPath() {
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Narrow(std::wstring(path, length));
}

void EndProcessNow(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess is not declared as never returning, while this function is; the loop keeps
  // that promise.
  for (;;) {
  }
}

// Windows has one lock for the directory, the run's own; a reader takes the same.
THeldStatLock::THeldStatLock(bool) {
  TFileHandle directory;
  TLockHandle lock;
  // The lock is taken through the opened directory, so the order is fixed; the destructor undoes
  // it in reverse.
  if (SystemPlatform().OpenDirectory("quorel/stat", &directory) != 0 ||
      SystemPlatform().LockDirectory(directory, &lock) != 0) {
    throw std::runtime_error("cannot lock quorel/stat");
  }
  Handle = directory.Value;
  Lock = lock.Value;
}

THeldStatLock::~THeldStatLock() {
  SystemPlatform().Unlock({Lock});
  SystemPlatform().Close({Handle});
}

bool IsStatLockFree() {
  throw std::runtime_error("IsStatLockFree: POSIX only");
}

// [[noreturn]] lets functions with a result, such as FileMode, end in this call without a return
// statement.
[[noreturn]] void PosixOnly(const char* what) {
  throw std::runtime_error(std::string(what) + ": POSIX only");
}

void MakeFifo(const std::string&) {
  PosixOnly("MakeFifo");
}

void MakeSocket(const std::string&) {
  PosixOnly("MakeSocket");
}

void MakeSymlink(const std::string&, const std::string&) {
  PosixOnly("MakeSymlink");
}

// The throw means that no object ever exists.
THeldFifo::THeldFifo(const std::string&) {
  PosixOnly("THeldFifo");
}

THeldFifo::~THeldFifo() = default;

unsigned FileMode(const std::string&) {
  PosixOnly("FileMode");
}

void SetFileMode(const std::string&, unsigned) {
  PosixOnly("SetFileMode");
}

// No copy is needed: TChild refuses the User option here, so the program runs as the same user.
std::string StageProgram(const std::string& program, const std::string&) {
  return program;
}

TOwnerIds FileOwner(const std::string&) {
  PosixOnly("FileOwner");
}

void SetFileOwner(const std::string&, TOwnerIds) {
  PosixOnly("SetFileOwner");
}

// Wine's ntdll exports this function and that of Windows does not. GetModuleHandleW adds no
// reference, so there is nothing to free.
bool RunsUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool IsRoot() {
  return false;
}

// From here on the helpers answer false instead of throwing, so a caller can tell that the means
// is lacking and go on.
bool RunOnOneCpu() {
  return false;
}

bool SetFileFlags(const std::string&, bool, bool) {
  return false;
}

bool BindMount(const std::string&, const std::string&) {
  return false;
}

bool MountReadOnly(const std::string&) {
  return false;
}

// Nothing to undo, as both mount functions above always return false.
void Unmount(const std::string&) {}

// The mask is ignored, so handing the 0 back later to restore it changes nothing.
unsigned SetCreationMask(unsigned) {
  return 0;
}

}  // namespace resort::test
