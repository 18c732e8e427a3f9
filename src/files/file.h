// Helpers of every file call above the seam, the owner of an open file, and the owner of a lock.
//
// Every function above the seam gives a TError (base/error.h); the seam's results are turned
// into one by ErrorOf where the call is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "base/error.h"
#include "base/workers.h"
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

// How the file calls of a run's large steps are made (reading, writing, comparing and closing
// the tables): as pieces of file calls that up to Streams threads take as they come free, or on
// the run's thread alone, which is the case of one stream. Decided once for a run. A step over
// fewer than PiecesFrom bytes in all makes its calls on the run's thread whatever Streams says:
// threads would cost more there than they save.
struct TStreamPlan {
  int Streams = 1;
  int64_t PiecesFrom = INT64_MAX;
  // Whether a step over `bytes` bytes is made in pieces.
  bool InPieces(int64_t bytes) const { return Streams > 1 && bytes >= PiecesFrom; }
  // How many threads make a step over `bytes` bytes at once.
  int StreamsFor(int64_t bytes) const { return InPieces(bytes) ? Streams : 1; }
};

// Runs task(0, slot) ... task(count - 1, slot) (or task(i) alone), each a piece of file calls
// in a fixed order on bytes of its own of the files (TPlatform::RunStreams), on the run's
// workers as they come free, at most `slots` at once, each in a slot of its own below it; and
// returns when all have ended. The first exception a task threw (std::bad_alloc, say) is thrown
// here then.
template <typename TTask>
void RunFileStreams(int count, int slots, TTask& task) {
  struct TContext {
    TTask* Task = nullptr;
    std::atomic<bool> Failed{false};
    std::exception_ptr Error;
  } context;
  context.Task = &task;
  TStreams streams;
  streams.Count = count;
  streams.Slots = slots;
  streams.Context = &context;
  streams.Spread = RunStreamsOnWorkers;
  streams.Piece = [](void* opaque, int i, int slot) {
    TContext& self = *static_cast<TContext*>(opaque);
    try {
      if constexpr (std::is_invocable_v<TTask&, int, int>) {
        (*self.Task)(i, slot);
      } else {
        static_cast<void>(slot);
        (*self.Task)(i);
      }
    } catch (...) {
      if (!self.Failed.exchange(true)) self.Error = std::current_exception();
    }
  };
  if (count > 0) Platform().RunStreams(streams);
  if (context.Error) std::rethrow_exception(context.Error);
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
