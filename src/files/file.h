// Helpers of every file call above the seam, the owner of an open file, and the owner of a lock.
//
// Every function above the seam gives a TError (base/error.h); the seam's results are turned
// into one by ErrorOf where the call is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

#include "base/error.h"
#include "platform/platform.h"

namespace resort {

// The name that the seam's calls take for `path`, a path from the working directory as the
// run's messages show it ("quorel/stat/scores.txt"): its last component when `directory` is open
// (the file is then reached in that directory, wherever it stands), the whole path when it is
// WorkingDirectory.
const char* NameIn(TFileHandle directory, const char* path);

// Writes every byte, looping over short writes; gives the error (ENOSPC for a write that takes
// nothing).
TError WriteAll(TFileHandle file, const char* bytes, size_t size);
// WriteAll at `offset` from the file's start (TPlatform::WriteAt).
TError WriteAllAt(TFileHandle file, int64_t offset, const char* bytes, size_t size);

// Runs task(0) ... task(count - 1) at once, each a stream of calls in a fixed order
// (TPlatform::RunStreams), and returns when all have ended; the first exception a task threw
// (std::bad_alloc, say) is thrown here then. At most `Most` streams.
template <int Most, typename TTask>
void RunFileStreams(int count, TTask& task) {
  struct TContext {
    TTask* Task;
    std::exception_ptr Errors[Most];
  } context{&task, {}};
  if (count > Most) std::terminate();
  Platform().RunStreams(
      count,
      [](void* opaque, int i) {
        TContext& self = *static_cast<TContext*>(opaque);
        try {
          (*self.Task)(i);
        } catch (...) {
          self.Errors[i] = std::current_exception();
        }
      },
      &context);
  for (int i = 0; i < count; ++i) {
    if (context.Errors[i]) std::rethrow_exception(context.Errors[i]);
  }
}

// The first error that the streams working on one file meet; the others see that it failed.
class TFirstError {
 public:
  void Set(TError error) {
    TError none;
    Error.compare_exchange_strong(none, error);
  }
  TError Get() const { return Error.load(std::memory_order_relaxed); }

 private:
  std::atomic<TError> Error{NoError};
};

// task(0) ... task(Count - 1), each a stream of calls on files of its own.
template <int Count, typename TTask>
void RunFileStreams(TTask& task) {
  RunFileStreams<Count>(Count, task);
}

// An open file that is closed when it goes out of scope.
class TFile {
 public:
  TFile() = default;
  ~TFile() { Drop(); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  TFile(TFile&& other) noexcept : Handle(other.Handle) { other.Handle = {}; }
  TFile& operator=(TFile&& other) noexcept {
    if (this != &other) {
      Drop();
      Handle = other.Handle;
      other.Handle = {};
    }
    return *this;
  }

  TFileHandle Get() const { return Handle; }
  // Where an opening call puts the handle: TFileHandle* out = file.Receive().
  TFileHandle* Receive() {
    Drop();
    return &Handle;
  }
  bool IsOpen() const { return Handle.IsOpen(); }
  // Closes now; gives the error (none when nothing was open).
  TError Close() {
    if (!Handle.IsOpen()) return NoError;
    const TError error = ErrorOf(Platform().Close(Handle));
    Handle = {};
    return error;
  }

 private:
  // Closes a file whose close has nothing left to tell: one that was only read, or one given up.
  void Drop() { static_cast<void>(Close()); }
  TFileHandle Handle;
};

// The statistics directory's lock while this process holds it: released once, when it goes out
// of scope or at Release.
class TDirectoryLock {
 public:
  TDirectoryLock() = default;
  ~TDirectoryLock() { Release(); }
  TDirectoryLock(const TDirectoryLock&) = delete;
  TDirectoryLock& operator=(const TDirectoryLock&) = delete;

  // Waits until this process holds the lock of the open directory; gives the error.
  TError Take(TFileHandle directory) {
    Release();
    return ErrorOf(Platform().LockDirectory(directory, &Lock));
  }
  void Release() {
    if (Lock.IsHeld()) Platform().Unlock(Lock);
    Lock = {};
  }

 private:
  TLockHandle Lock;
};

}  // namespace resort
