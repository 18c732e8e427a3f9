#include "resort/replace.h"

#include <cerrno>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"
#include "resort/commit_record.h"

namespace resort {
namespace {

// Renames within the run's retry budget; gives 0 or the error number.
int MoveRetrying(const char* from, const char* to) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().MoveOnto(from, to);
    if (result == 0 || !RetryAfter(-result, attempt)) return -result;
  }
}

int RemoveRetrying(const char* path) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().Remove(path);
    if (result == 0 || !RetryAfter(-result, attempt)) return -result;
  }
}

// Removes the new tables of the first `count` saves: a replacement that never committed.
void RemoveNewTables(int count) {
  for (int i = 0; i < count; ++i) Platform().Remove(Pairs[SaveOrder[i]].Target);
}

}  // namespace

TOutcome WriteAside(TSortedTables& tables, TStatDirectory& directory) {
  for (int saved = 0; saved < PairCount; ++saved) {
    const int pair = SaveOrder[saved];
    TNewFileList& writer = *tables.Writers[pair];
    if (int error = writer.SaveLinesOf(
            *tables.Readers[pair], {tables.Chosen.Get(), tables.Chosen.Size()}, *tables.Buffers)) {
      ReportError(writer.GetFileName(), error);
      RemoveNewTables(saved + 1);
      return TOutcome::FailedUnchanged;
    }
  }
  if (int error = directory.Sync()) {
    ReportError(StatDirectory, error);
    RemoveNewTables(PairCount);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

void DiscardNewTables() {
  RemoveNewTables(PairCount);
}

namespace {

// Why a table cannot be replaced, in the words of the line that names it.
const char* BarText(TReplaceBar bar) {
  switch (bar) {
    case TReplaceBar::None:
      break;
    case TReplaceBar::Flagged:
    case TReplaceBar::DirectoryFlagged:
      return "is immutable or append-only (chattr -i -a removes that)";
    case TReplaceBar::OtherOwnerSticky:
      return "belongs to another user, and quorel/stat has the sticky bit";
    case TReplaceBar::MountPoint:
      return "is a mount point";
    case TReplaceBar::HeldOpen:
      return "another program holds it open, or the one that started resort, through an "
             "inherited handle";
  }
  return "cannot be replaced";
}

const char* BarredPath(const TTablePair& pair, TReplaceBar bar) {
  return bar == TReplaceBar::DirectoryFlagged ? StatDirectory : pair.Source;
}

// Whether the table can be replaced, waiting within the budget for a program that holds it
// open: 0 with the bar that stands in the way (None when nothing does), or the error number
// that kept it from being checked.
int FindBar(TStatDirectory& directory, const TTablePair& pair, TReplaceBar* bar) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().CheckReplaceable(directory.Get(), pair.Source, bar);
    if (result < 0) {
      if (RetryAfter(-result, attempt)) continue;
      return -result;
    }
    if (*bar != TReplaceBar::HeldOpen || !RetryAfter(EBUSY, attempt)) return 0;
  }
}

}  // namespace

TOutcome CheckReplaceable(TStatDirectory& directory, bool written) {
  for (const TTablePair& pair : Pairs) {
    TReplaceBar bar = TReplaceBar::None;
    if (int error = FindBar(directory, pair, &bar)) {
      ReportError(pair.Source, error);
    } else if (bar != TReplaceBar::None) {
      Report(BarredPath(pair, bar), "%s", BarText(bar));
    } else {
      continue;
    }
    if (written) RemoveNewTables(PairCount);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

namespace {

// What the record says: the tables as loaded and the sizes of their new tables.
TCommitRecord RecordOf(const TSortedTables& tables) {
  TCommitRecord record;
  for (int i = 0; i < PairCount; ++i) {
    TRecordedTable& table = record.Tables[i];
    if (const TFileStatus* loaded = tables.Readers[i]->GetLoadedStatus()) {
      table.Missing = false;
      table.Index = loaded->Identity.Index;
      table.Size = loaded->Size;
      table.Modified = loaded->Modified;
    }
    table.NewSize = tables.Writers[i]->GetSavedSize();
  }
  return record;
}

// Creates, fills and syncs the record; gives 0, or the negated error number and whether the
// record had been created when it failed.
int WriteRecord(const TCommitRecord& contents, bool* created) {
  char text[1024];
  const size_t length = FormatCommitRecord(contents, text, sizeof text);
  TFile record;
  *created = false;
  for (int attempt = 0;; ++attempt) {
    int result = Platform().CreateExclusive(CommitRecord, record.Receive());
    if (result == 0) break;
    if (!RetryAfter(-result, attempt)) return result;
  }
  *created = true;
  int error = -WriteAll(record.Get(), text, length);
  if (error == 0) error = Platform().Sync(record.Get());
  if (int closed = record.Close(); error == 0) error = closed;
  return error;
}

// Once the record exists, the replacement is decided: a failure from here on leaves the new
// tables for the next run to move into place.
TOutcome Commit(const TSortedTables& tables, TStatDirectory& directory) {
  bool created = false;
  if (int error = WriteRecord(RecordOf(tables), &created); error < 0) {
    if (!created) {
      ReportError(CommitRecord, -error);
      RemoveNewTables(PairCount);
      return TOutcome::FailedUnchanged;
    }
    ReportMidway(CommitRecord, -error);
    return TOutcome::FailedMidway;
  }
  if (int synced = directory.Sync()) {
    ReportMidway(StatDirectory, synced);
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

// A move that failed after the commit. A failure that waiting cannot cure is no promise that
// the next run completes the replacement: the line says what a person must remove.
void ReportFailedMove(TStatDirectory& directory, const TTablePair& pair, int error) {
  // The table's own state (held, flagged, mounted on) bars the move; else the new file's.
  const bool table_bars = error == EBUSY || error == EACCES || error == EPERM;
  const char* path = table_bars ? pair.Source : pair.Target;
  if (!IsLasting(error)) {
    ReportMidway(path, error);
    return;
  }
  TReplaceBar bar = TReplaceBar::None;
  const bool known = table_bars && FindBar(directory, pair, &bar) == 0 && bar != TReplaceBar::None;
  Report(known ? BarredPath(pair, bar) : path,
         "%s; its sorted copy waits in %s until a person removes that, then the next run "
         "completes the replacement",
         known ? BarText(bar) : ErrorText(error), pair.Target);
}

// Renames every new table onto its old name, even after one rename failed, then retires the
// record. A new table that is gone was moved already when `recovering`.
TOutcome MoveIntoPlace(TStatDirectory& directory, bool recovering) {
  const TTablePair* failed = nullptr;
  int failed_error = 0;
  for (const TTablePair& pair : Pairs) {
    int error = MoveRetrying(pair.Target, pair.Source);
    if (error == 0 || (recovering && error == ENOENT) || failed) continue;
    failed = &pair;
    failed_error = error;
  }
  if (failed) {
    ReportFailedMove(directory, *failed, failed_error);
    return TOutcome::FailedMidway;
  }
  int error = directory.Sync();
  const char* path = StatDirectory;
  if (error == 0) {
    error = -Platform().ClearReadOnly(CommitRecord);
    if (error == ENOENT) error = 0;
    if (error == 0) error = RemoveRetrying(CommitRecord);
    path = CommitRecord;
  }
  if (error == 0) {
    error = directory.Sync();
    path = StatDirectory;
  }
  if (error != 0) {
    ReportMidway(path, error);
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

}  // namespace

namespace {

// Reads the record; gives 0 and whether it holds a whole record, or the error number.
int ReadRecord(TCommitRecord* record, bool* whole) {
  *whole = false;
  TFile file;
  if (int result = Platform().OpenRead(CommitRecord, file.Receive()); result < 0) return -result;
  char text[1024];
  size_t length = 0;
  for (;;) {
    int64_t got = Platform().Read(file.Get(), text + length, sizeof text - length);
    if (got < 0) return static_cast<int>(-got);
    if (got == 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof text) return 0;  // not a record of this program's
  }
  *whole = ParseCommitRecord(text, length, record);
  return 0;
}

// A table that waits to be replaced must still be the one the interrupted run loaded, and its
// new table the one that run wrote: else the game wrote to it since, and moving the sorted copy
// over it would lose that. Reports each table that does not match.
TOutcome CheckPending(const TCommitRecord& record) {
  TOutcome outcome = TOutcome::Ok;
  for (int i = 0; i < PairCount; ++i) {
    TFileStatus waiting;
    int result = Platform().PathStatus(Pairs[i].Target, &waiting);
    if (result == -ENOENT) continue;  // moved already
    if (result < 0) {
      ReportMidway(Pairs[i].Target, -result);
      return TOutcome::FailedMidway;
    }
    TFileStatus now;
    int table = Platform().PathStatus(Pairs[i].Source, &now);
    if (table < 0 && table != -ENOENT) {
      ReportMidway(Pairs[i].Source, -table);
      return TOutcome::FailedMidway;
    }
    const TRecordedTable& recorded = record.Tables[i];
    if (waiting.Kind == TFileKind::Regular && waiting.Size == recorded.NewSize &&
        IsRecordedTable(recorded, table, now)) {
      continue;
    }
    Report(Pairs[i].Source, "changed after an interrupted replacement; its sorted copy is in %s",
           Pairs[i].Target);
    outcome = TOutcome::Refused;
  }
  return outcome;
}

}  // namespace

TOutcome RecoverReplacement(TStatDirectory& directory) {
  TFileStatus status;
  int result = Platform().PathStatus(CommitRecord, &status);
  if (result == -ENOENT) return TOutcome::Ok;
  if (result < 0) {
    ReportMidway(CommitRecord, -result);
    return TOutcome::FailedMidway;
  }
  if (status.Kind != TFileKind::Regular) {
    // Only a regular file is a record: anything else there was put by someone else.
    Report(CommitRecord, "is not a regular file");
    return TOutcome::Refused;
  }
  TCommitRecord record;
  bool whole = false;
  if (int error = ReadRecord(&record, &whole)) {
    ReportMidway(CommitRecord, error);
    return TOutcome::FailedMidway;
  }
  // A record that holds nothing whole (an earlier version's) is completed as it stands.
  if (whole) {
    if (TOutcome outcome = CheckPending(record); outcome != TOutcome::Ok) return outcome;
  }
  return MoveIntoPlace(directory, true);
}

TOutcome CheckForCutShortReplacement() {
  for (const TTablePair& pair : Pairs) {
    TFileStatus status;
    int source = Platform().PathStatus(pair.Source, &status);
    if (source != -ENOENT) continue;
    int target = Platform().PathStatus(pair.Target, &status);
    if (target == -ENOENT || (target == 0 && status.Size == 0)) continue;
    if (target < 0) {
      ReportError(pair.Target, -target);
      return TOutcome::FailedUnchanged;
    }
    Report(pair.Target, "holds data while %s is missing; an earlier replacement was cut short",
           pair.Source);
    return TOutcome::Refused;
  }
  return TOutcome::Ok;
}

TOutcome CommitAndMove(const TSortedTables& tables, TStatDirectory& directory) {
  if (TOutcome outcome = Commit(tables, directory); outcome != TOutcome::Ok) return outcome;
  return MoveIntoPlace(directory, false);
}

}  // namespace resort
