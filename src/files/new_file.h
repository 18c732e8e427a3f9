// The file calls of writing a new table aside: a fresh file under its new name, never written
// through a link, with the owner and mode of the table it is to replace, written, synced and
// closed, all of it again from the start within the budget when a call fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {

// Who a new file belongs to: the owner, group and mode of the table it replaces, or, without
// one, the process with mode 0600.
struct TNewFileOwner {
  bool KeepsOwner = false;
  TFileOwner Owner;
  uint32_t Permissions = 0600;
};

// Where a new file's bytes go.
class TFileOutput {
 public:
  explicit TFileOutput(TFileHandle file) : File(file) {}
  // Writes every byte; gives 0 or the error number.
  int Write(const char* bytes, size_t size);
  int64_t GetWritten() const { return Written; }

 private:
  TFileHandle File;
  int64_t Written = 0;
};

// Fills the new file: gives 0 or the error number of the write that failed. Called anew for
// every attempt.
using TFillFile = int (*)(TFileOutput& output, const void* context);

// Writes the new file under `path` (in `directory`, see NameIn); gives 0 or the error number of
// the last attempt, and the bytes the successful attempt wrote. The file is synced and closed;
// or, given `unsynced`, left open there with its bytes not yet synced, for a sync together with
// others (a file whose sync then fails is written again from the start: the system may have
// dropped the bytes it could not write).
int WriteNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                 TRetryBudget& budget, TFillFile fill, const void* context, int64_t* written,
                 TFile* unsynced = nullptr);

// The first steps of one attempt of WriteNewFile, for a file that several threads then write
// at once (WriteAllAt): the file created under `path` with its owner and mode, left open and
// empty in `file`. Gives 0 or the error number; tries once.
int CreateNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner, TFile* file);

}  // namespace resort
