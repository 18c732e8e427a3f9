// Reading and checking the tables at once, in ranges, each range a piece of file calls
// (TPlatform::RunStreams) that the run's workers take as they come free: the first range of
// every table, then the second, and so on, so that no one large table sets the pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "files/table_file.h"

namespace resort {

// At most this many tables at once.
constexpr int MostTablesAtOnce = 8;

// Reads the files under `paths` at once, each as one attempt of ReadTableFile would: this
// thread opens each and provides its buffer, then up to `streams` threads read its ranges at
// their offsets; a byte past the end shows a file that grew, a short range one that shrank.
// Files of fewer than `rangesFrom` bytes together are read whole, one after the other, on this
// thread: their sizes come with their opens, so no name is looked at twice. errors[i] is file
// i's result; a file that gave an error is for the caller to read again with ReadTableFile,
// within the budget.
void ReadTableFilesAtOnce(TFileHandle directory, const char* const* paths, int count, size_t slack,
                          int64_t largest, int streams, TReadFile* reads, TError* errors,
                          int64_t rangesFrom = 0);

// A table as the run loaded it, for CheckUnchangedAtOnce.
struct TLoadedTable {
  const char* Path = nullptr;
  const TFileStatus* Loaded = nullptr;  // nullptr: it was missing
  int64_t ReadAt = 0;
  const char* Data = nullptr;
  size_t Size = 0;
  TFileHandle File;  // the file that was read, where it is still open
};

// CheckUnchanged of every table at once: this thread takes each name's status and opens the
// tables whose bytes are compared (where the file that was read is not still open), then up to
// `streams` threads, each through a room of its own of `roomBytes` (at most one thread a room),
// compare their ranges. errors[i] is table i's result. Allocates nothing: it runs after the first
// file has changed.
void CheckUnchangedAtOnce(TFileHandle directory, const TLoadedTable* tables, int count,
                          std::span<char* const> rooms, size_t roomBytes, int streams,
                          TError* errors);

}  // namespace resort
