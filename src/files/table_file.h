// The file calls of a table that a run loads: reading it whole, and checking before the commit
// that it is still the file that was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory.h"
#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {

// A table file as it was read.
struct TReadFile {
  // The file, still open where an open file can be replaced: the run closes it once the
  // replacement is over, so that the system frees the old table's pages then, not in the
  // rename that replaces it. Elsewhere closed.
  TFile File;
  TBuffer<char> Data;  // its bytes, with `slack` bytes of room past them
  TFileStatus Status;  // the file as it was opened
  int64_t ReadAt = 0;  // the wall clock then, in the units of its times
};

// Reads the regular file under `path` (in `directory`, see NameIn) whole, from its open to its
// end, trying again from the open within the budget. Gives 0, or ENOENT (nothing has the name),
// ELOOP (a symbolic link), EISDIR (a directory), ENODEV (another file that is not regular), EFBIG
// (more than `largest` bytes), EAGAIN (it changed while it was read), or the error of the last
// attempt.
int ReadTableFile(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                  TRetryBudget& budget, TReadFile* read);

// Reads the files under `paths` at once, each as one attempt of ReadTableFile would: this
// thread opens each and provides its buffer, then up to `streams` streams of file calls
// (TPlatform::RunStreams) read ranges of them at their offsets, the ranges of all files dealt
// out in turn, so that no one large file sets the pace. errors[i] is file i's result; a file
// that gave an error is for the caller to read again with ReadTableFile, within the budget.
void ReadTableFilesAtOnce(TFileHandle directory, const char* const* paths, int count, size_t slack,
                          int64_t largest, int streams, TReadFile* reads, int* errors);

// The size of the regular file under `path` as its name shows it now, without opening it; 0
// when there is none. A hint for how to read it, never a check.
int64_t TableSize(TFileHandle directory, const char* path);

// Whether the name still leads to the file that was read (`loaded` nullptr: that was missing,
// and must still be), with the same size and times of change, and for a file written less than
// a tick before it was read at `readAt` the same `size` bytes as `data`: 0 when it does, EAGAIN
// when it does not, or the error number that kept it from being checked.
// The bytes are read through `room`; without one, through a buffer of the run's thread's.
int CheckUnchanged(TFileHandle directory, const char* path, const TFileStatus* loaded,
                   int64_t readAt, const char* data, size_t size, std::span<char> room = {});

}  // namespace resort
