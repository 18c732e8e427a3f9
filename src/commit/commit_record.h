// What the commit record, quorel/stat/sortmove.txt, says: which bytes the run loaded of each table
// (its size and digest, or that it was missing) and which bytes each new table holds, so that a
// later run can tell, by content alone, which tables were moved, which still wait, and whether
// anything was written to one since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commit/layout.h"

namespace resort {

// A file's bytes as a record tells them: missing, or its size and digest (base/digest.h).
struct TFileContent {
  bool Missing = true;
  int64_t Size = 0;
  uint64_t Digest = 0;
  bool operator==(const TFileContent&) const = default;
};

struct TRecordedTable {
  TFileContent Loaded;  // the table as the run loaded it
  TFileContent New;     // its new table, which is never missing
};

struct TCommitRecord {
  TRecordedTable Tables[PairCount];
};

// The most bytes a record of this program's takes.
constexpr size_t CommitRecordRoom = 1024;

// The record as text, its last line a digest of the lines before it; gives its length, or 0
// when `room` is too small.
size_t FormatCommitRecord(const TCommitRecord& record, char* out, size_t room);
// Reads a record back: true only when every byte of it is there and it is this program's (an
// earlier version's, an empty one, one cut short or one of other bytes holds nothing whole).
bool ParseCommitRecord(const char* text, size_t length, TCommitRecord* record);

}  // namespace resort
