// What tests need of the operating system beyond plain files: child processes, the end of a
// process at a chosen call, and the few file properties that only POSIX has.
// system_posix.cpp and system_windows.cpp provide it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace resort::test {

enum class TStandardError {
  Captured,    // read by Wait into Error()
  Discarded,   // the null device
  BrokenPipe,  // POSIX: a pipe whose reader is gone
  FullPipe,    // POSIX: a pipe that nobody reads, full before the program starts
};

struct TProgramOptions {
  TStandardError StandardError = TStandardError::Captured;
  uint64_t AddressSpaceLimit = 0;  // POSIX: bytes, 0 for none
  uint64_t FileSizeLimit = 0;      // POSIX: bytes a file may grow to, 0 for none
  int64_t User = -1;               // POSIX, as root: the user and group to run as
};

// A program started with arguments in a directory. Its exit status is the full value the
// system reports: on POSIX the status or 128 + the signal, on Windows the 32-bit exit code.
class TChild {
 public:
  TChild(const std::string& program, const std::vector<std::string>& arguments,
         const std::string& directory, const TProgramOptions& options = {});
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  std::optional<int64_t> Poll();  // the status once it has ended
  int64_t Wait();                 // takes in what it wrote to a captured or full pipe
  const std::string& Error() const { return ErrorText; }

 private:
  struct TState;
  std::unique_ptr<TState> State;
  std::string ErrorText;
};

struct TProgramResult {
  int64_t Status = -1;
  std::string Error;
};
// Runs a program with no arguments in a directory and waits for it.
TProgramResult RunProgram(const std::string& program, const std::string& directory,
                          const TProgramOptions& options = {});

// Takes in what this process writes to its standard error, byte for byte, from construction
// to Finish.
class TErrorCapture {
 public:
  TErrorCapture();
  ~TErrorCapture();
  TErrorCapture(const TErrorCapture&) = delete;
  TErrorCapture& operator=(const TErrorCapture&) = delete;
  std::string Finish();

 private:
  intptr_t Saved = -1;
  intptr_t File = -1;
};

// This test program's own path, for running it again as a child (support/child.h).
std::string OwnPath();
// Ends the process at once with this status: no destructor runs, no buffer is flushed, as
// when the power goes or the process is killed.
[[noreturn]] void EndProcessNow(int status);

// Holds the lock on quorel/stat/ that a run takes (exclusive) or a reader of a consistent set
// of tables takes (shared; on Windows the one lock there is).
class THeldStatLock {
 public:
  explicit THeldStatLock(bool shared);
  ~THeldStatLock();
  THeldStatLock(const THeldStatLock&) = delete;
  THeldStatLock& operator=(const THeldStatLock&) = delete;

 private:
  intptr_t Handle = -1;  // the directory
  intptr_t Lock = -1;    // Windows: the lock, apart from the directory
};
// Whether quorel/stat/'s lock is free now (taken and released at once when it is).
bool IsStatLockFree();

// POSIX only; the tests that use them are skipped on Windows.
void MakeFifo(const std::string& path);
// A Unix domain socket's name, bound and left behind by a socket that is closed again.
void MakeSocket(const std::string& path);
void MakeSymlink(const std::string& target, const std::string& path);
// Holds a FIFO open for reading, so that opening it for writing succeeds at once.
class THeldFifo {
 public:
  explicit THeldFifo(const std::string& path);
  ~THeldFifo();
  THeldFifo(const THeldFifo&) = delete;
  THeldFifo& operator=(const THeldFifo&) = delete;

 private:
  int Descriptor = -1;
};
unsigned FileMode(const std::string& path);  // permission bits
void SetFileMode(const std::string& path, unsigned mode);
// A copy of a program in `directory`, executable by every user, for a run as another user who
// may not reach the build tree; gives its path.
std::string StageProgram(const std::string& program, const std::string& directory);
struct TOwnerIds {
  int64_t User = -1, Group = -1;
  bool operator==(const TOwnerIds&) const = default;
};
TOwnerIds FileOwner(const std::string& path);
void SetFileOwner(const std::string& path, TOwnerIds owner);
bool IsRoot();
// Lets every thread of the process, started or to start, run on its first allowed CPU alone;
// false where it cannot (Windows).
bool RunOnOneCpu();
// Sets or clears the immutable and append-only flags (chattr +i, +a); false where the file
// system or the process cannot.
bool SetFileFlags(const std::string& path, bool immutable, bool appendOnly);
// Mounts a file over another name (a bind mount) and takes it away again; false where the
// process may not mount.
bool BindMount(const std::string& source, const std::string& path);
// Mounts a directory over itself, read-only; false where the process may not mount.
bool MountReadOnly(const std::string& path);
void Unmount(const std::string& path);
// Whether this Windows program runs under wine, which differs from Windows where a test says so.
bool RunsUnderWine();
// Sets the process's file-creation mask; gives the previous one.
unsigned SetCreationMask(unsigned mask);

}  // namespace resort::test

// Skips the rest of a test on Windows, naming what it needs that Windows or wine lacks.
#if defined(_WIN32)
#define RESORT_POSIX_ONLY(reason) GTEST_SKIP() << "needs " << (reason)
#else
#define RESORT_POSIX_ONLY(reason) static_cast<void>(0)
#endif
