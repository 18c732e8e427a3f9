// Putting the new tables in the old ones' place, so that every table name always holds a whole
// table, old or new. TReplacement owns a replacement under way, in the shape of a lock file: it
// is made just before the first new table is written, owns every new table's name and the
// commit record, and removes whatever of them exists when it goes, unless its commit is durable.
// Its steps, in the order they are taken:
//   1. WriteAside: each new table is written under its new name, its bytes not yet synced;
//   2. MakeDurable: the five new tables' bytes and the directory's names are synced together (a
//      table whose sync failed is written again);
//   3. CheckReplaceable: nothing holds or bars a table (or, where an open file cannot be moved,
//      a new table) so that its move would fail; the run then checks that no table changed;
//   4. Commit: the commit record is created and filled with what it commits, then its bytes and
//      its name are synced together: from then on the replacement is decided;
//   5. MoveIntoPlace: each new table is renamed onto its old name, and the directory synced;
//   6. Finish: the record is removed and the directory synced again.
// A run that ends after step 4 leaves the record; the next run judges by the tables' bytes what
// was moved and what waits (recovery.h), and completes the moves first.
#pragma once

#include "base/report.h"
#include "files/commit_record.h"
#include "files/file.h"
#include "files/stat_directory.h"

namespace resort {

// Before anything is written: the read-only attribute of every table cleared (Windows), waiting
// within the budget for a program that denies it, so that clearing it is no change of the loaded
// tables; and no table barred from being replaced by a move (immutable, mounted on, held open),
// waiting within the budget for a program that holds one open.
TOutcome ClearReadOnlyTables(TStatDirectory& directory);
TOutcome CheckTablesReplaceable(TStatDirectory& directory);

// Reports a failed call on the file under `path` in the statistics directory: where the cause
// is the directory's own or its file system's (POSIX permission denied, a read-only file
// system), the line names the directory and what a run needs of it.
void ReportInDirectory(const char* path, TError error);
// The path that a line about such a failure names: the directory's, or `path`.
const char* CausePath(const char* path, TError error);

// Reports a failure after the commit, which leaves the replacement for the next run to complete:
// one that waiting can cure as such, one that it cannot as the cause a person must mend first.
void ReportAfterCommit(const char* path, TError error);

// How the run writes its new tables, for the replacement to call: each under its new name, left
// open with its bytes not yet synced in files[i] (the new table of Pairs[i]), giving the error and
// the path of the first that failed; or one again from its creation, synced and closed.
struct TNewTableWriter {
  TError (*WriteUnsynced)(void* context, TFile* files, const char** failed);
  TError (*WriteAgain)(void* context, int pair);
  void* Context;
};

class TReplacement {
 public:
  // A replacement that this run begins.
  explicit TReplacement(TStatDirectory& directory);
  // The replacement that an interrupted run committed, which the next run finds: its record is
  // durable, so nothing of it is rolled back.
  struct TInterrupted {};
  TReplacement(TStatDirectory& directory, TInterrupted);
  // Removes the new tables and the record, unless the commit is durable: the record first, for
  // good, then the new tables.
  ~TReplacement();
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;

  TOutcome WriteAside(const TNewTableWriter& writer);
  TOutcome MakeDurable(const TNewTableWriter& writer);
  // Between the two checks lies the writing: now, just before the commit, a holder that came
  // since is found too.
  TOutcome CheckReplaceable();
  TOutcome Commit(const TCommitRecord& record);
  // Moves the new tables that `moving` names (all when it is nullptr), each tried even after one
  // failed; a read-only table is cleared first (Windows).
  TOutcome MoveIntoPlace(const bool* moving = nullptr);
  TOutcome Finish();

  // An interrupted replacement of which nothing is in place: its record goes for good, then its
  // new tables; the tables stay as they are.
  TOutcome Discard();

 private:
  TError DiscardRecord(const char** failed);
  enum class TState {
    Begun,          // new tables may exist, no record
    RecordCreated,  // the record exists, not yet durable
    Committed,      // the record's bytes and name are durable: the replacement is decided
    Discarded,      // the record and the new tables are gone
  };
  TStatDirectory& Directory;
  TFile Files[PairCount];  // the new tables, written and not yet synced
  TState State = TState::Begun;
};

}  // namespace resort
