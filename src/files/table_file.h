// The file calls of the tables that a run loads: reading them whole, and checking before the
// commit that each is still the file that was read. Several tables are read and checked
// together, in ranges that are pieces of file calls (TPlatform::RunStreams) where a run's plan
// says so: the first range of every table, then the second, and so on, so that no one large
// table sets the pace; on the run's thread alone, one after the other, where it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory.h"
#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {

// At most this many tables at once.
constexpr int MostTablesAtOnce = 8;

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

// Reads the files under `paths` together, each as one attempt of ReadTableFile would: this
// thread opens each (their sizes come with their opens, so no name is looked at twice) and
// provides its buffer; then, where the plan puts the files' bytes in pieces, the threads read
// their ranges at their offsets, a byte past the end showing a file that grew and a short range
// one that shrank; else this thread reads each whole. errors[i] is file i's result; a file that
// gave an error is for the caller to read again with ReadTableFile, within the budget.
void ReadTableFiles(TFileHandle directory, const char* const* paths, int count, size_t slack,
                    int64_t largest, const TStreamPlan& plan, TReadFile* reads, TError* errors);

// A table as the run loaded it, for CheckTablesUnchanged.
struct TLoadedTable {
  const char* Path = nullptr;
  const TFileStatus* Loaded = nullptr;  // nullptr: it was missing
  int64_t ReadAt = 0;
  const char* Data = nullptr;
  size_t Size = 0;
  TFileHandle File;  // the file that was read, where it is still open
};

// Whether each name still leads to the file that was read (a table that was missing must still
// be missing), with the same size and times of change, and for a file written less than a tick
// before it was read the same bytes: errors[i] is none when table i does, EAGAIN when it does
// not, or the error that kept it from being checked. This thread takes each name's status and
// opens the tables whose bytes are compared, where the file that was read is not still open
// (else it is read through); then their ranges are compared through `rooms` of `roomBytes`
// each, at most one thread a room, in pieces where the plan says so. Allocates nothing: it runs
// after the first file has changed.
void CheckTablesUnchanged(TFileHandle directory, const TLoadedTable* tables, int count,
                          std::span<char* const> rooms, size_t roomBytes, const TStreamPlan& plan,
                          TError* errors);

}  // namespace resort
