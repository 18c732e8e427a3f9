// The statistics directory, open and locked for the whole run.
#pragma once

#include "platform/descriptor.h"
#include "resort/layout.h"

namespace resort {

class TStatDirectory {
 public:
  // Opens the directory and waits until no other run holds it.
  TStatDirectory();
  TStatDirectory(const TStatDirectory&) = delete;
  TStatDirectory& operator=(const TStatDirectory&) = delete;

  bool IsFailed() const { return Failed != 0; }
  int GetError() const { return Error; }
  // Makes the directory's entries durable: created, removed and renamed names. Gives 0 or the
  // error number.
  int Sync();

 private:
  TDescriptor Directory;
  int Failed = 1;
  int Error = 0;
};

}  // namespace resort
