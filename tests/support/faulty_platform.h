// A file layer over the operating system's that counts every call, fails a chosen one, or
// ends the process there as a power cut would. Pauses take no time: a fake clock moves on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/run.h"

namespace resort::test {

enum class TFaultMode { None, FailOnce, FailFrom, Crash };

// What a crash does to the names created, removed or renamed in quorel/stat/ since the
// directory's last sync: the file system may have kept any of them, or lost any.
enum class TEntryLoss {
  KeepAll,       // every change had reached the disk
  LoseAll,       // none had
  LoseOddOnes,   // the 1st, 3rd, ... change is lost, the others kept
  LoseEvenOnes,  // the 2nd, 4th, ... change is lost
};

// What a crash does to the bytes written since a file's last sync.
enum class TTear {
  DropWhole,   // none of them is kept
  KeepPart,    // the first half of them is kept, as of a write that reached the disk in part
  GarbleLast,  // all are kept, but the last sector written holds other bytes
};

struct TInjection {
  TFaultMode Mode = TFaultMode::None;
  int64_t Call = 0;  // the 1-based call that is hit
  int Error = 5;     // EIO
  TEntryLoss Loss = TEntryLoss::KeepAll;
  TTear Tear = TTear::DropWhole;
  int64_t LockWaitMilliseconds = 0;  // how long taking the directory's lock takes
  size_t ReadChunk = 0;              // when not 0, no read delivers more
  size_t WriteChunk = 0;             // when not 0, no write takes more
  // When set, a move onto a file that has the read-only attribute (no write permission for its
  // owner, as std::filesystem shows it) fails as on Windows, where MoveFileExW is denied
  // access and MoveOnto gives EBUSY; ClearReadOnly, as on Windows, lets it go through again.
  bool MovesOntoReadOnlyFail = false;
  // When set, only the calls it accepts can be hit, and `Call` counts only those.
  std::function<bool(const char* name, const std::string& path)> Target;
  // Runs before every call with its number, name and path ("" when it has none).
  std::function<void(int64_t, const char*, const std::string&)> Observe;
  // When set, what stands in the way of replacing the file under a path, in place of what the
  // system says: another program holding it open, say. None leaves the system's answer.
  std::function<TReplaceBar(const std::string& path)> ReplaceBar;
  // Times of files as a file system with times of whole CoarseSeconds gives them (FAT keeps
  // modification times of 2 seconds).
  bool CoarseTimes = false;
  int CoarseSeconds = 1;
  // When set, the wall clock that the run reads (in the units of file times).
  std::function<int64_t()> FileTimeNow;
  // When not 0, this 1-based call fails once with Error too, besides what Mode does: a run
  // that meets a failure and then a crash.
  int64_t AlsoFails = 0;
  // No change times, as on a file system that keeps none (they read 0).
  bool NoChangeTimes = false;
};

// Every call named `name` fails with `error`, on `path` only when it is not empty.
TInjection FailEvery(const char* name, const std::string& path, int error);

// Installs the layer for the object's life; its clock is the one every retry budget reads. Every
// file call must come from the thread that installed it: a call from another thread ends the
// process with a message, since the layer's state is the run's thread's alone.
class TFaultyPlatform {
 public:
  explicit TFaultyPlatform(TInjection injection = {});
  ~TFaultyPlatform();
  TFaultyPlatform(const TFaultyPlatform&) = delete;
  TFaultyPlatform& operator=(const TFaultyPlatform&) = delete;
  int64_t Calls() const;
  // "Name path" for every call made, in order.
  const std::vector<std::string>& Log() const;
};

// A whole run in this process with the layer installed for that run alone.
TRunResult RunWithFaults(const TInjection& injection);

// The status of a process that the layer ended.
constexpr int CrashStatus = 86;

const char* NameOf(TFaultMode mode);
const char* NameOf(TEntryLoss loss);
const char* NameOf(TTear tear);

}  // namespace resort::test
