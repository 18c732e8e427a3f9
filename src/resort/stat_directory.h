// The statistics directory, open and locked for the whole run.
#pragma once

#include "platform/file.h"
#include "resort/layout.h"

namespace resort {

class TStatDirectory {
 public:
  // Opens the directory and waits until no other run holds it. The run's retry budget starts
  // anew once the lock is held: a wait for another run spends none of it.
  TStatDirectory();
  ~TStatDirectory() { Release(); }
  TStatDirectory(const TStatDirectory&) = delete;
  TStatDirectory& operator=(const TStatDirectory&) = delete;

  bool IsFailed() const { return Failed != 0; }
  int GetError() const { return Error; }
  // The directory's owner: the owner that the files a run creates there are to have.
  const TFileOwner& GetOwner() const { return Status.Owner; }
  TFileHandle Get() const { return Directory.Get(); }
  // Makes the directory's entries durable: created, removed and renamed names. Gives 0 or the
  // error number.
  int Sync();
  // Lets the next run in: unlocks and closes the directory.
  void Release();

 private:
  TFile Directory;
  TFileHandle Lock;
  TFileStatus Status;
  int Failed = 1;
  int Error = 0;
};

}  // namespace resort
