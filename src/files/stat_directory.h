// The statistics directory, open and locked for the whole run, with the run's retry budget.
#pragma once

#include "files/file.h"
#include "files/layout.h"
#include "files/retry.h"

namespace resort {

class TStatDirectory {
 public:
  // Opens the directory and waits until no other run holds it. The run's retry budget starts
  // once the lock is held: a wait for another run spends none of it.
  TStatDirectory();
  ~TStatDirectory() { Release(); }
  TStatDirectory(const TStatDirectory&) = delete;
  TStatDirectory& operator=(const TStatDirectory&) = delete;

  bool IsFailed() const { return Failed != 0; }
  int GetError() const { return Error; }
  TFileHandle Get() const { return Directory.Get(); }
  // The budget of every retry of the run.
  TRetryBudget& Budget() { return RunBudget; }
  // The directory's owner: the owner that the files a run creates there are to have.
  const TFileOwner& GetOwner() const { return Status.Owner; }
  // Makes the directory's entries durable: created, removed and renamed names. Gives 0 or the
  // error number.
  int Sync();
  // Makes the bytes of `count` open files and the directory's entries durable at once, their
  // waits for the disk overlapping: results[i] is file i's error number, results[count] the
  // directory's. Gives 0 when all succeeded, else the first error.
  int SyncTogether(const TFileHandle* files, int count, int* results);
  // Lets the next run in: unlocks and closes the directory.
  void Release();

 private:
  TRetryBudget RunBudget;  // until the lock is held: the budget of opening the directory
  TFile Directory;
  TDirectoryLock Lock;
  TFileStatus Status;
  int Failed = 1;
  int Error = 0;
};

}  // namespace resort
