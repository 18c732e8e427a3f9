// The statistics directory, open and locked for the whole run, with the run's retry budget.
#pragma once

#include "files/file.h"
#include "files/retry.h"

namespace resort {

class TStatDirectory {
 public:
  // Opens the directory under `path` (from the working directory) and waits until no other run
  // holds it. The run's retry budget starts once the lock is held: a wait for another run
  // spends none of it.
  explicit TStatDirectory(const char* path);
  ~TStatDirectory() { Release(); }
  TStatDirectory(const TStatDirectory&) = delete;
  TStatDirectory& operator=(const TStatDirectory&) = delete;

  bool IsFailed() const { return Failed != 0; }
  TError GetError() const { return Error; }
  TFileHandle Get() const { return Directory.Get(); }
  // The budget of every retry of the run.
  TRetryBudget& Budget() { return RunBudget; }
  // The directory's owner: the owner that the files a run creates there are to have.
  const TFileOwner& GetOwner() const { return Status.Owner; }
  // Makes the directory's entries durable: created, removed and renamed names.
  TError Sync();
  // Makes the bytes of `count` open files and the directory's entries durable at once, their
  // waits for the disk overlapping: results[i] is file i's error, results[count] the
  // directory's. Gives none when all succeeded, else the first error.
  TError SyncTogether(const TFileHandle* files, int count, TError* results);
  // Lets the next run in: unlocks and closes the directory.
  void Release();

 private:
  TRetryBudget RunBudget;  // until the lock is held: the budget of opening the directory
  TFile Directory;
  TDirectoryLock Lock;
  TFileStatus Status;
  int Failed = 1;
  TError Error;
};

}  // namespace resort
