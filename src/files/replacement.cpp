#include "files/replacement.h"

#include <cerrno>

#include "files/file.h"
#include "platform/platform.h"

namespace resort {
namespace {

// The status of the name `path` in the directory; gives 0 or the error number.
int StatusOf(TFileHandle directory, const char* path, TFileStatus* status) {
  return ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), status));
}

}  // namespace

void RemoveNewTables(TStatDirectory& directory, int count) {
  const TFileHandle folder = directory.Get();
  for (int i = 0; i < count; ++i) {
    Platform().Remove(folder, NameIn(folder, Pairs[SaveOrder[i]].Target));
  }
}

void DiscardNewTables(TStatDirectory& directory) {
  RemoveNewTables(directory, PairCount);
}

// A table that the run is to replace must not be read-only (Windows): the attribute is cleared
// before it is loaded, so that clearing it is no change of the loaded file.
TOutcome ClearReadOnlyTables(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  for (const TTablePair& pair : Pairs) {
    const int error = ErrorOf(Platform().ClearReadOnly(folder, NameIn(folder, pair.Source)));
    if (error && error != ENOENT) {
      ReportError(pair.Source, error);
      return TOutcome::FailedUnchanged;
    }
  }
  return TOutcome::Ok;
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
  // A table held open is waited for as a call that fails with EBUSY.
  const int error = Retry(directory.Budget(), [&] {
    *bar = TReplaceBar::None;
    const TFileHandle folder = directory.Get();
    int error = ErrorOf(Platform().CheckReplaceable(folder, NameIn(folder, pair.Source), bar));
    return error == 0 && *bar == TReplaceBar::HeldOpen ? EBUSY : error;
  });
  return error == EBUSY && *bar == TReplaceBar::HeldOpen ? 0 : error;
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
    if (written) RemoveNewTables(directory, PairCount);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

namespace {

// Creates and fills the record, then makes its bytes and its name durable at once (a crash
// that kept the name without the bytes leaves a record that holds nothing whole, which the
// next run completes as it stands: the new tables were durable before). Gives 0, or the error
// number, the path it concerns and whether the record had been created when it failed.
int WriteRecord(const TCommitRecord& contents, TStatDirectory& directory, bool* created,
                const char** failed) {
  *failed = CommitRecord;
  char text[1024];
  const size_t length = FormatCommitRecord(contents, text, sizeof text);
  TFile record;
  *created = false;
  const TFileHandle folder = directory.Get();
  if (int error = Retry(directory.Budget(), [&] {
        return ErrorOf(
            Platform().CreateExclusive(folder, NameIn(folder, CommitRecord), record.Receive()));
      })) {
    return error;
  }
  *created = true;
  int error = WriteAll(record.Get(), text, length);
  if (error == 0) {
    const TFileHandle file = record.Get();
    int results[2];
    error = directory.SyncTogether(&file, 1, results);
    if (results[0] == 0 && results[1] != 0) *failed = StatDirectory;
  }
  if (int closed = record.Close(); error == 0) error = closed;
  return error;
}

// Once the record exists, the replacement is decided: a failure from here on leaves the new
// tables for the next run to move into place.
TOutcome Commit(const TCommitRecord& record, TStatDirectory& directory) {
  bool created = false;
  const char* failed = CommitRecord;
  if (int error = WriteRecord(record, directory, &created, &failed)) {
    if (!created) {
      ReportError(CommitRecord, error);
      RemoveNewTables(directory, PairCount);
      return TOutcome::FailedUnchanged;
    }
    ReportMidway(failed, error);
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
  const TFileHandle folder = directory.Get();
  const TTablePair* failed = nullptr;
  int failed_error = 0;
  for (const TTablePair& pair : Pairs) {
    const int error = Retry(directory.Budget(), [&] {
      return ErrorOf(
          Platform().MoveOnto(folder, NameIn(folder, pair.Target), NameIn(folder, pair.Source)));
    });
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
    const char* record = NameIn(folder, CommitRecord);
    error = ErrorOf(Platform().ClearReadOnly(folder, record));
    if (error == ENOENT) error = 0;
    if (error == 0) {
      error = Retry(directory.Budget(), [&] { return ErrorOf(Platform().Remove(folder, record)); });
    }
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
int ReadRecord(TFileHandle directory, TCommitRecord* record, bool* whole) {
  *whole = false;
  TFile file;
  if (int error = ErrorOf(
          Platform().OpenRead(directory, NameIn(directory, CommitRecord), file.Receive()))) {
    return error;
  }
  char text[1024];
  size_t length = 0;
  for (;;) {
    int64_t got = Platform().Read(file.Get(), text + length, sizeof text - length);
    if (got < 0) return ErrorOf(got);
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
TOutcome CheckPending(TFileHandle directory, const TCommitRecord& record) {
  TOutcome outcome = TOutcome::Ok;
  for (int i = 0; i < PairCount; ++i) {
    TFileStatus waiting;
    const int error = StatusOf(directory, Pairs[i].Target, &waiting);
    if (error == ENOENT) continue;  // moved already
    if (error) {
      ReportMidway(Pairs[i].Target, error);
      return TOutcome::FailedMidway;
    }
    TFileStatus now;
    const int table = StatusOf(directory, Pairs[i].Source, &now);
    if (table && table != ENOENT) {
      ReportMidway(Pairs[i].Source, table);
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
  const int error = StatusOf(directory.Get(), CommitRecord, &status);
  if (error == ENOENT) return TOutcome::Ok;
  if (error) {
    ReportMidway(CommitRecord, error);
    return TOutcome::FailedMidway;
  }
  if (status.Kind != TFileKind::Regular) {
    // Only a regular file is a record: anything else there was put by someone else.
    Report(CommitRecord, "is not a regular file");
    return TOutcome::Refused;
  }
  TCommitRecord record;
  bool whole = false;
  if (int error = ReadRecord(directory.Get(), &record, &whole)) {
    ReportMidway(CommitRecord, error);
    return TOutcome::FailedMidway;
  }
  // A record that holds nothing whole (an earlier version's) is completed as it stands.
  if (whole) {
    if (TOutcome outcome = CheckPending(directory.Get(), record); outcome != TOutcome::Ok) {
      return outcome;
    }
  }
  return MoveIntoPlace(directory, true);
}

TOutcome CheckForCutShortReplacement(TStatDirectory& directory) {
  for (const TTablePair& pair : Pairs) {
    TFileStatus status;
    if (StatusOf(directory.Get(), pair.Source, &status) != ENOENT) continue;
    const int target = StatusOf(directory.Get(), pair.Target, &status);
    // An empty new table beside a missing table is what a run over no tables leaves.
    if (target == ENOENT || (target == 0 && status.Size == 0)) continue;
    if (target) {
      ReportError(pair.Target, target);
      return TOutcome::FailedUnchanged;
    }
    Report(pair.Target, "holds data while %s is missing; an earlier replacement was cut short",
           pair.Source);
    return TOutcome::Refused;
  }
  return TOutcome::Ok;
}

TOutcome CommitAndMove(const TCommitRecord& record, TStatDirectory& directory) {
  if (TOutcome outcome = Commit(record, directory); outcome != TOutcome::Ok) return outcome;
  return MoveIntoPlace(directory, false);
}

}  // namespace resort
