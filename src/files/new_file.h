// The file calls of writing a new table aside: a fresh file under its new name, never written
// through a link, with the owner and mode of the table it is to replace, written, synced and
// closed, all of it again from the start within the budget when a call fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/digest.h"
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

// What a new file holds once it is written: its size and digest.
struct TWritten {
  int64_t Size = 0;
  uint64_t Digest = 0;
};

// Where a new file's bytes go, in order, each taken into the file's digest as it passes.
class TFileOutput {
 public:
  explicit TFileOutput(TFileHandle file) : File(file) {}
  // Writes every byte; gives the error.
  TError Write(const char* bytes, size_t size);
  TWritten GetWritten() const { return {Digest.GetOffset(), Digest.Finish()}; }

 private:
  TFileHandle File;
  TDigestStream Digest;
};

// The first steps of one attempt of WriteNewFile, and of a file that several threads then
// write at once (WriteAllAt): the file created under `path` with its owner and mode, left open
// and empty in `file`. Gives the error; tries once.
TError CreateNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                     TFile* file);

// The last step of one attempt of WriteNewFile that keeps no file open: the bytes synced, the
// file closed. A failed sync is never repeated on the same file: the system may have dropped the
// bytes it could not write, and a second sync can report success; the attempt starts again.
TError SyncAndClose(TFile& file);

// Writes the new file under `path` (in `directory`, see NameIn), which fill(output) fills
// (called anew for every attempt, giving the error of the write that failed); gives the error
// of the last attempt, and what the successful attempt wrote. The file is synced and closed;
// or, given `unsynced`, left open there with its bytes not yet synced, for a sync together with
// others (a file whose sync then fails is written again from the start).
template <typename TFill>
TError WriteNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                    TRetryBudget& budget, TFill&& fill, TWritten* written,
                    TFile* unsynced = nullptr) {
  return Retry(budget, [&] {
    TFile own;
    TFile& file = unsynced ? *unsynced : own;
    if (const TError error = CreateNewFile(directory, path, owner, &file)) return error;
    TFileOutput output(file.Get());
    if (const TError error = fill(output)) return error;
    *written = output.GetWritten();
    return unsynced ? NoError : SyncAndClose(file);
  });
}

}  // namespace resort
