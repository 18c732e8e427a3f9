// The file calls of a table that a run loads: reading it whole, and checking before the commit
// that it is still the file that was read.
#pragma once

#include <cstddef>
#include <cstdint>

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
// end, trying again from the open within the budget. Gives none, or ENOENT (nothing has the name),
// ELOOP (a symbolic link), EISDIR (a directory), ENODEV (another file that is not regular), EFBIG
// (more than `largest` bytes), EAGAIN (it changed while it was read), or the error of the last
// attempt.
TError ReadTableFile(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                     TRetryBudget& budget, TReadFile* read);

// Whether the name still leads to the file that was read (`loaded` nullptr: that was missing,
// and must still be), with the same size and times of change, and for a file written less than
// a tick before it was read at `readAt` the same `size` bytes as `data`: none when it does,
// EAGAIN when it does not, or the error that kept it from being checked. `file` is the file that
// was read, where it is still open: its bytes are then compared through it, once the name is
// found to lead to it still.
TError CheckUnchanged(TFileHandle directory, const char* path, const TFileStatus* loaded,
                      int64_t readAt, const char* data, size_t size, TFileHandle file = {});

// The steps of one table's read and check that reading and checking several at once
// (tables_at_once.h) take too.
// Opens the file for a read and takes its status, then provides the buffer its bytes go to:
// its pages touched by the workers first, unless `inRanges` (the reads of its ranges at once
// provide them, each range its own).
TError OpenTable(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                 TReadFile* read, bool inRanges = false);
// OpenTable in its two steps: the file opened and its status checked, then its buffer provided.
TError OpenTableFile(TFileHandle directory, const char* path, int64_t largest, TReadFile* read);
void ProvideBuffer(size_t slack, bool inRanges, TReadFile* read);
// Reads the open file's `size` bytes whole into `data`, which has room for one more: a file that
// shrank or grew since its status was taken gives EAGAIN.
TError ReadWhole(TFileHandle file, char* data, size_t size);
// Ends a read that gave `error`: the file stays open only where an open file can be replaced,
// and a read that failed keeps no bytes.
TError EndRead(TError error, TReadFile* read);
// Reads bytes [offset, offset + size) of the file into `data`; a file that ends before gives
// EAGAIN.
TError ReadRange(TFileHandle file, int64_t offset, char* data, size_t size);
// The first part of CheckUnchanged: the name's status against the loaded file's. *compare tells
// whether the file's bytes must be compared too.
TError CheckStatus(TFileHandle directory, const char* path, const TFileStatus* loaded,
                   int64_t readAt, bool* compare);

}  // namespace resort
