#include "commit/replacement.h"

#include <cerrno>

#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {
namespace {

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

// Clears the read-only attribute of the file under `path` (Windows), within the budget; a
// missing name is no error.
TError ClearReadOnly(TStatDirectory& directory, const char* path) {
  const TFileHandle folder = directory.Get();
  const TError error = Retry(directory.Budget(), [&] {
    return ErrorOf(Platform().ClearReadOnly(folder, NameIn(folder, path)));
  });
  return error == Errno<ENOENT> ? NoError : error;
}

// A failure after the commit is named as its cause, never as a file to remove: the sorted
// copies wait under their new names.
void ReportReasonAfterCommit(const char* path, const char* reason, bool lasting) {
  Report(path, "%s; %sthe next run completes the replacement", reason,
         lasting ? "once that is mended, " : "");
}

// Whether a failure to create, remove or rename a name in the directory is the directory's own
// (a permission that does not pass by waiting) or its file system's.
bool IsDirectoryCause(TError error) {
  return error == Errno<EROFS> || (error == Errno<EACCES> && IsLasting(error));
}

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

void ReportAfterCommit(TFileError error) {
  ReportReasonAfterCommit(error.GetPath(), error.GetError().GetText(), IsLasting(error.GetError()));
}

TFileError InDirectory(TFileError error) {
  return IsDirectoryCause(error.GetError()) ? TFileError(StatDirectory, error.GetError()) : error;
}

void ReportInDirectory(TFileError error) {
  if (!IsDirectoryCause(error.GetError())) {
    ReportError(error.GetPath(), error.GetError());
    return;
  }
  Report(StatDirectory,
         "%s; a run must be able to search it and to create, rename and remove files in it",
         error.GetError().GetText());
}

TOutcome ClearReadOnlyTables(TStatDirectory& directory) {
  for (const TTablePair& pair : Pairs) {
    if (const TError error = ClearReadOnly(directory, pair.Source)) {
      ReportError(pair.Source, error);
      return TOutcome::FailedUnchanged;
    }
  }
  return TOutcome::Ok;
}

TOutcome CheckTablesReplaceable(TStatDirectory& directory) {
  for (const TTablePair& pair : Pairs) {
    if (IsBarred(directory, pair.Source)) return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

TReplacement::TReplacement(TStatDirectory& directory, const TLoadedTables& loaded, TNewTables& news,
                           const TCopyBuffers& buffers, const TStreamPlan& plan)
    : Directory(directory), Buffers(&buffers), Plan(plan) {
  for (int i = 0; i < PairCount; ++i) {
    Loaded[i] = loaded[i].get();
    News[i] = std::move(news[i]);
  }
}

TReplacement::TReplacement(TStatDirectory& directory, TInterrupted)
    : Directory(directory), State(TState::Committed) {}

TReplacement::~TReplacement() {
  if (State == TState::Committed || State == TState::Discarded) return;
  // Where an open file cannot be removed, the new tables are closed first.
  for (TFile& file : Files) static_cast<void>(file.Close());
  if (State == TState::RecordCreated) {
    if (const TFileError error = DiscardRecord()) ReportInDirectory(error);
    return;
  }
  const TFileHandle folder = Directory.Get();
  for (int saved = 0; saved < PairCount; ++saved) {
    // What cannot be removed is a stale file, which the next run removes as it writes its own.
    const char* name = NameIn(folder, Pairs[SaveOrder[saved]].Target);
    static_cast<void>(Platform().Remove(folder, name));
  }
}

// The new tables go only once the record is gone for good: a record that came back beside some
// of them would read as a replacement under way. Where that cannot be made sure, they stay: a
// record beside every new table reads as a replacement that moved nothing.
TFileError TReplacement::DiscardRecord() {
  if (const TError error = RemoveName(Directory, CommitRecord)) return {CommitRecord, error};
  if (const TError error = Directory.Sync()) return {StatDirectory, error};
  State = TState::Discarded;
  const TFileHandle folder = Directory.Get();
  for (int saved = 0; saved < PairCount; ++saved) {
    static_cast<void>(Platform().Remove(folder, NameIn(folder, Pairs[SaveOrder[saved]].Target)));
  }
  return {};
}

// Large tables are written at once, a chunk a piece on the workers (copying lines in rank order
// waits on memory, which more threads share); a table that this did not write, and small
// tables, one after another.
TOutcome TReplacement::WriteAside() {
  TNewFileList* lists[PairCount];
  for (int s = 0; s < PairCount; ++s) lists[s] = News[SaveOrder[s]].get();
  const TFileError error = TNewFileList::SaveAllUnsynced(lists, *Buffers, Plan);
  for (int i = 0; i < PairCount; ++i) Files[i] = News[i]->TakeUnsynced();
  if (error) {
    ReportInDirectory(error);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

// No record exists yet, so a crash that kept a name without its bytes leaves only a stale new
// file, which the next run removes. A failed sync is never repeated on the same file: the
// system may have dropped the bytes it could not write, and a second sync can report success;
// the table is written again from its creation, and its name made durable after.
TOutcome TReplacement::MakeDurable() {
  TFileHandle files[PairCount];
  for (int saved = 0; saved < PairCount; ++saved) files[saved] = Files[SaveOrder[saved]].Get();
  TError results[PairCount + 1];
  // Each file's result is looked at below.
  static_cast<void>(Directory.SyncTogether(files, PairCount, results));
  bool rewritten = false;
  for (int saved = 0; saved < PairCount; ++saved) {
    const int pair = SaveOrder[saved];
    TError error = results[saved];
    if (const TError closed = Files[pair].Close(); !error) error = closed;
    if (!error) continue;
    if ((error = News[pair]->Save(*Buffers))) {
      ReportInDirectory({Pairs[pair].Target, error});
      return TOutcome::FailedUnchanged;
    }
    rewritten = true;
  }
  TError error = results[PairCount];
  if (!error && rewritten) error = Directory.Sync();  // the rewritten tables' names
  if (error) {
    ReportError(StatDirectory, error);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

TOutcome TReplacement::CheckReplaceable() {
  // Where an open file cannot be moved, a program that opened a new table (a virus scanner, an
  // indexer) would make its move fail after the commit.
  const bool news = !OpenFilesCanBeReplaced();
  for (const TTablePair& pair : Pairs) {
    if (IsBarred(Directory, pair.Source) || (news && IsBarred(Directory, pair.Target))) {
      return TOutcome::FailedUnchanged;
    }
  }
  return TOutcome::Ok;
}

// A table written just before the run is compared by its bytes, through the copy buffers, a
// stream a buffer.
TFileError TReplacement::FindChange() const {
  TLoadedTable tables[PairCount];
  for (int i = 0; i < PairCount; ++i) tables[i] = Loaded[i]->GetLoadedTable();
  char* rooms[2 * MostWorkers];
  for (size_t s = 0; s < Buffers->GetCount(); ++s) rooms[s] = Buffers->Get(s);
  TError errors[PairCount];
  CheckTablesUnchanged(Directory.Get(), tables, PairCount, {rooms, Buffers->GetCount()},
                       Buffers->GetRoom(), Plan, errors);
  for (int i = 0; i < PairCount; ++i) {
    if (errors[i]) return {Pairs[i].Source, errors[i]};
  }
  return {};
}

// What the commit record says: the bytes of each table as it was loaded, and of its new table.
TCommitRecord TReplacement::RecordOf() const {
  TCommitRecord record;
  for (int i = 0; i < PairCount; ++i) {
    TRecordedTable& table = record.Tables[i];
    const TFileList& loaded = *Loaded[i];
    if (!loaded.IsFailed()) table.Loaded = {false, loaded.GetSize(), loaded.GetDigest()};
    table.New = {false, News[i]->GetSavedSize(), News[i]->GetSavedDigest()};
  }
  return record;
}

// The replacement is decided once the record's bytes and name are durable. A record that cannot
// be written or synced decides nothing: it goes with the new tables, and the tables stay as they
// were.
TOutcome TReplacement::Commit() {
  const char* failed = CommitRecord;
  char text[CommitRecordRoom];
  const size_t length = FormatCommitRecord(RecordOf(), text, sizeof text);
  TFile record;
  const TFileHandle folder = Directory.Get();
  TError error = Retry(Directory.Budget(), [&] {
    return ErrorOf(
        Platform().CreateExclusive(folder, NameIn(folder, CommitRecord), record.Receive()));
  });
  if (!error) {
    State = TState::RecordCreated;
    // The record belongs to the directory's owner, as the game's files do: a run of the game's
    // own user must read and remove it.
    error = ErrorOf(Platform().TakeOwner(record.Get(), Directory.GetOwner()));
    if (error == Errno<EPERM>) error = NoError;  // a process that may not give files away
  }
  if (!error) error = WriteAll(record.Get(), text, length);
  if (!error) {
    const TFileHandle file = record.Get();
    TError results[2];
    error = Directory.SyncTogether(&file, 1, results);
    if (!results[0] && results[1]) failed = StatDirectory;
  }
  if (const TError closed = record.Close(); !error) error = closed;
  if (error) {
    ReportInDirectory({failed, error});
    return TOutcome::FailedUnchanged;
  }
  State = TState::Committed;
  return TOutcome::Ok;
}

namespace {

// A move that failed after the commit: the directory or its file system bars it, or the state
// of the table (held, flagged, mounted on) or of its new table (held open while it is to be
// moved, Windows).
void ReportFailedMove(TStatDirectory& directory, const TTablePair& pair, TError error) {
  if (IsDirectoryCause(error)) {
    ReportAfterCommit({StatDirectory, error});
    return;
  }
  const bool barred = error == Errno<EBUSY> || error == Errno<EACCES> || error == Errno<EPERM>;
  if (barred) {
    for (const char* path : {pair.Source, pair.Target}) {
      TReplaceBar bar = TReplaceBar::None;
      if (!FindBar(directory, path, &bar) && bar != TReplaceBar::None) {
        ReportReasonAfterCommit(BarredPath(path, bar), BarText(bar), bar != TReplaceBar::HeldOpen);
        return;
      }
    }
  }
  ReportAfterCommit({barred ? pair.Source : pair.Target, error});
}

}  // namespace

TOutcome TReplacement::MoveIntoPlace(const bool* moving) {
  const TFileHandle folder = Directory.Get();
  const TTablePair* failed = nullptr;
  TError failed_error;
  for (int i = 0; i < PairCount; ++i) {
    const TTablePair& pair = Pairs[i];
    if (moving && !moving[i]) continue;
    // A read-only table would bar the move onto it (Windows); the run cleared its own before it
    // loaded them, a recovery clears those it finds.
    TError error = moving ? ClearReadOnly(Directory, pair.Source) : NoError;
    if (!error) {
      error = Retry(Directory.Budget(), [&] {
        return ErrorOf(
            Platform().MoveOnto(folder, NameIn(folder, pair.Target), NameIn(folder, pair.Source)));
      });
    }
    if (!error || failed) continue;
    failed = &pair;
    failed_error = error;
  }
  if (failed) {
    ReportFailedMove(Directory, *failed, failed_error);
    return TOutcome::FailedMidway;
  }
  if (const TError error = Directory.Sync()) {
    ReportAfterCommit({StatDirectory, error});
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

TOutcome TReplacement::Finish() {
  TFileError error = {CommitRecord, RemoveName(Directory, CommitRecord)};
  if (!error) error = {StatDirectory, Directory.Sync()};
  if (error) {
    ReportAfterCommit(InDirectory(error));
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

TOutcome TReplacement::Discard() {
  if (const TFileError error = DiscardRecord()) {
    ReportInDirectory(error);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

}  // namespace resort
