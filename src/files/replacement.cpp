#include "files/replacement.h"

#include <cerrno>

#include "files/content.h"
#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {
namespace {

// The status of the name `path` in the directory.
TError StatusOf(TFileHandle directory, const char* path, TFileStatus* status) {
  return ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), status));
}

// Removes the name `path`, read-only or not (Windows), within the budget; a missing name is no
// error.
TError RemoveName(TStatDirectory& directory, const char* path) {
  const TFileHandle folder = directory.Get();
  const char* name = NameIn(folder, path);
  const TError error = Retry(directory.Budget(), [&] {
    TError cleared = ErrorOf(Platform().ClearReadOnly(folder, name));
    return cleared ? cleared : ErrorOf(Platform().Remove(folder, name));
  });
  return error == Errno<ENOENT> ? NoError : error;
}

// A failure after the commit. One that waiting can cure is the next run's to complete; one that
// it cannot is named as the cause a person must mend first, never as a file to remove: the
// sorted copies wait under their new names.
void ReportAfterCommit(const char* path, const char* reason, bool lasting) {
  Report(path, "%s; %sthe next run completes the replacement", reason,
         lasting ? "once that is mended, " : "");
}

void ReportAfterCommit(const char* path, TError error) {
  ReportAfterCommit(path, error.GetText(), IsLasting(error));
}

}  // namespace

void RemoveNewTables(TStatDirectory& directory, int count) {
  const TFileHandle folder = directory.Get();
  for (int i = 0; i < count; ++i) {
    // What cannot be removed is a stale file, which the next run removes as it writes its own.
    static_cast<void>(Platform().Remove(folder, NameIn(folder, Pairs[SaveOrder[i]].Target)));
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
    const TError error = Retry(directory.Budget(), [&] {
      return ErrorOf(Platform().ClearReadOnly(folder, NameIn(folder, pair.Source)));
    });
    if (error && error != Errno<ENOENT>) {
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

const char* BarredPath(const char* path, TReplaceBar bar) {
  return bar == TReplaceBar::DirectoryFlagged ? StatDirectory : path;
}

// Whether the file under `path` can be replaced (or moved), waiting within the budget for a
// program that holds it open: the bar that stands in the way (None when nothing does), or the
// error that kept it from being checked.
TError FindBar(TStatDirectory& directory, const char* path, TReplaceBar* bar) {
  // A file held open is waited for as a call that fails with EBUSY.
  const TError error = Retry(directory.Budget(), [&] {
    *bar = TReplaceBar::None;
    const TFileHandle folder = directory.Get();
    const TError error = ErrorOf(Platform().CheckReplaceable(folder, NameIn(folder, path), bar));
    return !error && *bar == TReplaceBar::HeldOpen ? Errno<EBUSY> : error;
  });
  return error == Errno<EBUSY> && *bar == TReplaceBar::HeldOpen ? NoError : error;
}

// Reports what stands in the way of replacing or moving the file under `path`; gives whether
// something does.
bool IsBarred(TStatDirectory& directory, const char* path) {
  TReplaceBar bar = TReplaceBar::None;
  if (const TError error = FindBar(directory, path, &bar)) {
    ReportError(path, error);
    return true;
  }
  if (bar == TReplaceBar::None) return false;
  Report(BarredPath(path, bar), "%s", BarText(bar));
  return true;
}

}  // namespace

TOutcome CheckReplaceable(TStatDirectory& directory, bool written) {
  // Where an open file cannot be moved, a program that opened a new table (a virus scanner, an
  // indexer) would make its move fail after the commit.
  const bool news = written && !OpenFilesCanBeReplaced();
  for (const TTablePair& pair : Pairs) {
    if (!IsBarred(directory, pair.Source) && !(news && IsBarred(directory, pair.Target))) {
      continue;
    }
    if (written) DiscardNewTables(directory);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

namespace {

// Removes the record, makes that durable, then removes the new tables: a replacement that is
// not to go on. The new tables go only once the record is gone for good: a record that came back
// beside some of them would read as a replacement under way.
TError DiscardRecord(TStatDirectory& directory, const char** failed) {
  *failed = CommitRecord;
  if (const TError error = RemoveName(directory, CommitRecord)) return error;
  *failed = StatDirectory;
  if (const TError error = directory.Sync()) return error;
  DiscardNewTables(directory);
  return NoError;
}

// Creates and fills the record, then makes its bytes and its name durable at once. Gives the
// error, and the path it concerns.
TError WriteRecord(const TCommitRecord& contents, TStatDirectory& directory, const char** failed) {
  *failed = CommitRecord;
  char text[CommitRecordRoom];
  const size_t length = FormatCommitRecord(contents, text, sizeof text);
  TFile record;
  const TFileHandle folder = directory.Get();
  if (const TError error = Retry(directory.Budget(), [&] {
        return ErrorOf(
            Platform().CreateExclusive(folder, NameIn(folder, CommitRecord), record.Receive()));
      })) {
    return error;
  }
  TError error = WriteAll(record.Get(), text, length);
  if (!error) {
    const TFileHandle file = record.Get();
    TError results[2];
    error = directory.SyncTogether(&file, 1, results);
    if (!results[0] && results[1]) *failed = StatDirectory;
  }
  if (const TError closed = record.Close(); !error) error = closed;
  return error;
}

// The replacement is decided once the record's bytes and name are durable. A record that cannot
// be written or synced decides nothing: it is removed with the new tables, and the tables stay
// as they were.
TOutcome Commit(const TCommitRecord& record, TStatDirectory& directory) {
  const char* failed = CommitRecord;
  const TError error = WriteRecord(record, directory, &failed);
  if (!error) return TOutcome::Ok;
  ReportError(failed, error);
  const char* discard_failed = CommitRecord;
  if (const TError discarded = DiscardRecord(directory, &discard_failed)) {
    ReportError(discard_failed, discarded);
  }
  return TOutcome::FailedUnchanged;
}

// A move that failed after the commit: the table's own state (held, flagged, mounted on) bars
// it, or the new file's.
void ReportFailedMove(TStatDirectory& directory, const TTablePair& pair, TError error) {
  const bool table_bars = error == Errno<EBUSY> || error == Errno<EACCES> || error == Errno<EPERM>;
  const char* path = table_bars ? pair.Source : pair.Target;
  TReplaceBar bar = TReplaceBar::None;
  if (table_bars && IsLasting(error) && !FindBar(directory, pair.Source, &bar) &&
      bar != TReplaceBar::None) {
    ReportAfterCommit(BarredPath(pair.Source, bar), BarText(bar), true);
    return;
  }
  ReportAfterCommit(path, error);
}

// Renames each new table onto its old name (those that `moving` names: all when it is nullptr),
// even after one rename failed, then retires the record.
TOutcome MoveIntoPlace(TStatDirectory& directory, const bool* moving) {
  const TFileHandle folder = directory.Get();
  const TTablePair* failed = nullptr;
  TError failed_error;
  for (int i = 0; i < PairCount; ++i) {
    const TTablePair& pair = Pairs[i];
    if (moving && !moving[i]) continue;
    const TError error = Retry(directory.Budget(), [&] {
      return ErrorOf(
          Platform().MoveOnto(folder, NameIn(folder, pair.Target), NameIn(folder, pair.Source)));
    });
    if (!error || failed) continue;
    failed = &pair;
    failed_error = error;
  }
  if (failed) {
    ReportFailedMove(directory, *failed, failed_error);
    return TOutcome::FailedMidway;
  }
  const char* path = StatDirectory;
  TError error = directory.Sync();
  if (!error) {
    path = CommitRecord;
    error = RemoveName(directory, CommitRecord);
  }
  if (!error) {
    path = StatDirectory;
    error = directory.Sync();
  }
  if (error) {
    ReportAfterCommit(path, error);
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

// Reads the record; gives whether it holds a whole record, or the error.
TError ReadRecord(TFileHandle directory, TCommitRecord* record, bool* whole) {
  *whole = false;
  TFile file;
  if (const TError error = ErrorOf(
          Platform().OpenRead(directory, NameIn(directory, CommitRecord), file.Receive()))) {
    return error;
  }
  char text[CommitRecordRoom];
  size_t length = 0;
  for (;;) {
    int64_t got = Platform().Read(file.Get(), text + length, sizeof text - length);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof text) return NoError;  // not a record of this program's
  }
  *whole = ParseCommitRecord(text, length, record);
  return NoError;
}

// What the five tables and their new tables hold now, after an interrupted replacement.
struct TFound {
  bool Waiting[PairCount] = {};  // the new table is still under its new name
  TFileContent Tables[PairCount];
  TFileContent News[PairCount];
};

// Which new tables wait under their new names; gives the error, and the path it concerns.
TError FindWaiting(TFileHandle directory, TFound* found, const char** failed) {
  for (int i = 0; i < PairCount; ++i) {
    TFileStatus status;
    const TError error = StatusOf(directory, Pairs[i].Target, &status);
    if (error && error != Errno<ENOENT>) {
      *failed = Pairs[i].Target;
      return error;
    }
    found->Waiting[i] = !error;
  }
  return NoError;
}

// Reads what every table holds, and every waiting new table; gives the error, and the path it
// concerns.
TError ReadFound(TFileHandle directory, TFound* found, const char** failed) {
  for (int i = 0; i < PairCount; ++i) {
    *failed = Pairs[i].Source;
    TError error = ReadContent(directory, Pairs[i].Source, &found->Tables[i]);
    if (!error && found->Waiting[i]) {
      *failed = Pairs[i].Target;
      error = ReadContent(directory, Pairs[i].Target, &found->News[i]);
    }
    // A name that is no regular file holds no recorded bytes: the check names it below.
    if (error == Errno<ENODEV>) error = NoError;
    if (error) return error;
  }
  return NoError;
}

bool AllWaiting(const TFound& found) {
  for (bool waiting : found.Waiting) {
    if (!waiting) return false;
  }
  return true;
}

bool AllAsLoaded(const TFound& found, const TCommitRecord& record) {
  for (int i = 0; i < PairCount; ++i) {
    if (!(found.Tables[i] == record.Tables[i].Loaded)) return false;
  }
  return true;
}

// Whether table i is where the interrupted run left it: moved (it holds its new bytes, and its
// new name is gone), or waiting (its new table is the one written, and it holds the bytes that
// run loaded, or is missing still). Reports it when it is neither.
bool IsAsRecorded(const TFound& found, const TRecordedTable& recorded, int i) {
  const TTablePair& pair = Pairs[i];
  const TFileContent& table = found.Tables[i];
  if (!found.Waiting[i]) {
    if (table == recorded.New) return true;
    if (table == recorded.Loaded) {
      Report(pair.Target,
             "is gone while %s still holds the bytes that an interrupted replacement sorted",
             pair.Source);
    } else {
      Report(pair.Source, "changed after an interrupted replacement moved its sorted copy there");
    }
    return false;
  }
  if (!(found.News[i] == recorded.New)) {
    Report(pair.Target,
           "changed after an interrupted replacement wrote it as the sorted copy of %s",
           pair.Source);
    return false;
  }
  if (table == recorded.Loaded) return true;
  Report(pair.Source, "changed after an interrupted replacement; its sorted copy is in %s",
         pair.Target);
  return false;
}

// Completes an interrupted replacement: moves the waiting new tables into place.
TOutcome MoveWaiting(TStatDirectory& directory, const TFound& found) {
  const TFileHandle folder = directory.Get();
  for (int i = 0; i < PairCount; ++i) {
    if (!found.Waiting[i]) continue;
    // A read-only table would bar the move onto it (Windows).
    if (const TError error = Retry(directory.Budget(),
                                   [&] {
                                     return ErrorOf(Platform().ClearReadOnly(
                                         folder, NameIn(folder, Pairs[i].Source)));
                                   });
        error && error != Errno<ENOENT>) {
      ReportAfterCommit(Pairs[i].Source, error);
      return TOutcome::FailedMidway;
    }
  }
  return MoveIntoPlace(directory, found.Waiting);
}

// Moves the waiting tables of a whole record into place, once every table is where the
// interrupted run left it; else refuses, moving nothing.
TOutcome CompleteRecorded(TStatDirectory& directory, const TCommitRecord& record,
                          const TFound& found) {
  bool fits = true;
  for (int i = 0; i < PairCount; ++i) fits = IsAsRecorded(found, record.Tables[i], i) && fits;
  if (!fits) return TOutcome::Refused;
  return MoveWaiting(directory, found);
}

// Nothing of the interrupted replacement is in place: its record and new tables go, and the
// run sorts the tables as they are now.
TOutcome DiscardInterrupted(TStatDirectory& directory) {
  const char* failed = CommitRecord;
  if (const TError error = DiscardRecord(directory, &failed)) {
    ReportError(failed, error);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

}  // namespace

TOutcome RecoverReplacement(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  TFileStatus status;
  if (const TError error = StatusOf(folder, CommitRecord, &status)) {
    if (error == Errno<ENOENT>) return TOutcome::Ok;
    ReportAfterCommit(CommitRecord, error);
    return TOutcome::FailedMidway;
  }
  if (status.Kind != TFileKind::Regular) {
    // Only a regular file is a record: anything else there was put by someone else.
    Report(CommitRecord, "is not a regular file");
    return TOutcome::Refused;
  }
  TCommitRecord record;
  bool whole = false;
  TFound found;
  const char* failed = CommitRecord;
  TError error = ReadRecord(folder, &record, &whole);
  if (!error) error = FindWaiting(folder, &found, &failed);
  if (!error && AllWaiting(found)) {
    // Moves begin only once the whole record is durable, and each takes a new name away.
    return DiscardInterrupted(directory);
  }
  // A record that holds nothing whole after some moves (an earlier version's, or one that a
  // disk lost the bytes of) is completed as it stands: the one way to line the tables up again.
  if (!error && !whole) return MoveWaiting(directory, found);
  if (!error) error = ReadFound(folder, &found, &failed);
  if (error) {
    ReportAfterCommit(failed, error);
    return TOutcome::FailedMidway;
  }
  // Every table as the interrupted run loaded it (a backup put back, say): nothing is replaced.
  if (AllAsLoaded(found, record)) return DiscardInterrupted(directory);
  return CompleteRecorded(directory, record, found);
}

TOutcome CheckForCutShortReplacement(TStatDirectory& directory) {
  for (const TTablePair& pair : Pairs) {
    TFileStatus status;
    if (StatusOf(directory.Get(), pair.Source, &status) != Errno<ENOENT>) continue;
    const TError target = StatusOf(directory.Get(), pair.Target, &status);
    // An empty new table beside a missing table is what a run over no tables leaves.
    if (target == Errno<ENOENT> || (!target && status.Size == 0)) continue;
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
  return MoveIntoPlace(directory, nullptr);
}

}  // namespace resort
