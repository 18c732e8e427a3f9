// What the commit record, quorel/stat/sortmove.txt, says: which tables the run loaded (each one's
// file, size and modification time, or that it was missing) and how large each new table is, so
// that a later run completes the replacement only over the very files that were sorted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/layout.h"
#include "platform/platform.h"

namespace resort {

struct TRecordedTable {
  bool Missing = true;
  uint64_t Index = 0;  // the file's inode or file index
  int64_t Size = 0;
  int64_t Modified = 0;
  int64_t NewSize = 0;  // the bytes of its new table
};

struct TCommitRecord {
  TRecordedTable Tables[PairCount];
};

// The record as text; gives its length, or 0 when `room` is too small.
size_t FormatCommitRecord(const TCommitRecord& record, char* out, size_t room);
// Reads a record back: false for one that holds nothing whole (an earlier version's empty
// record, or one cut short before its sync).
bool ParseCommitRecord(const char* text, size_t length, TCommitRecord* record);

// Whether a table as it stands now is the one recorded: the same file, size and modification
// time, or still missing. Device numbers are left out: they may change with a reboot.
bool IsRecordedTable(const TRecordedTable& recorded, int statusResult, const TFileStatus& now);

}  // namespace resort
