// Putting the new tables in the old ones' place, so that every table name always holds a whole
// table, old or new. TReplacement owns a replacement under way, in the shape of a lock file: it
// is made just before the first new table is written, owns the five new tables (their writers,
// their names) and the commit record, and removes whatever of them exists when it goes, unless
// its commit is durable. Its steps, in the order they are taken:
//   1. WriteAside: each new table is written under its new name, its bytes not yet synced;
//   2. MakeDurable: the five new tables' bytes and the directory's names are synced together (a
//      table whose sync failed is written again);
//   3. CheckReplaceable: nothing holds or bars a table (or, where an open file cannot be moved,
//      a new table) so that its move would fail;
//   4. FindChange: every table is still the file that was loaded;
//   5. Commit: the commit record is created and filled with what it commits, then its bytes and
//      its name are synced together: from then on the replacement is decided;
//   6. MoveIntoPlace: each new table is renamed onto its old name, and the directory synced;
//   7. Finish: the record is removed and the directory synced again.
// A run that ends after step 5 leaves the record; the next run judges by the tables' bytes what
// was moved and what waits (recovery.h), and completes the moves first.
#pragma once

#include <memory>

#include "base/report.h"
#include "commit/commit_record.h"
#include "files/file.h"
#include "files/stat_directory.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {

// Before anything is written: the read-only attribute of every table cleared (Windows), waiting
// within the budget for a program that denies it, so that clearing it is no change of the loaded
// tables; and no table barred from being replaced by a move (immutable, mounted on, held open),
// waiting within the budget for a program that holds one open.
TOutcome ClearReadOnlyTables(TStatDirectory& directory);
TOutcome CheckTablesReplaceable(TStatDirectory& directory);

// Reports a failed call on a file in the statistics directory: where the cause is the
// directory's own or its file system's (POSIX permission denied, a read-only file system), the
// line names the directory and what a run needs of it.
void ReportInDirectory(TFileError error);
// The error as a line about a failure to create or move its file names it: as the directory's
// where the cause is the directory's own, as it is otherwise.
TFileError InDirectory(TFileError error);

// Reports a failure after the commit, which leaves the replacement for the next run to complete:
// one that waiting can cure as such, one that it cannot as the cause a person must mend first.
void ReportAfterCommit(TFileError error);

// The five tables of Pairs, each as the run loaded it, and each new table with its lines in
// rank order.
using TLoadedTables = std::unique_ptr<TFileList>[PairCount];
using TNewTables = std::unique_ptr<TNewFileList>[PairCount];

class TReplacement {
 public:
  // A replacement that this run begins, of the loaded tables (which outlive it) by the new
  // tables, which it takes: their saves stream through `buffers`, their file calls made as
  // `plan` says.
  TReplacement(TStatDirectory& directory, const TLoadedTables& loaded, TNewTables& news,
               const TCopyBuffers& buffers, const TStreamPlan& plan);
  // The replacement that an interrupted run committed, which the next run finds: its record is
  // durable, so nothing of it is rolled back.
  struct TInterrupted {};
  TReplacement(TStatDirectory& directory, TInterrupted);
  // Removes the new tables and the record, unless the commit is durable: the record first, for
  // good, then the new tables.
  ~TReplacement();
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;

  TOutcome WriteAside();
  TOutcome MakeDurable();
  // Between the two checks lies the writing: now, just before the commit, a holder that came
  // since is found too.
  TOutcome CheckReplaceable();
  // The first table that is no longer the file that was loaded (another process may have added a
  // player, whose line must not be lost), with how it showed; none when all five are as they
  // were. Nothing is reported: the run starts again.
  TFileError FindChange() const;
  TOutcome Commit();
  // Moves the new tables that `moving` names (all when it is nullptr), each tried even after one
  // failed; a read-only table is cleared first (Windows).
  TOutcome MoveIntoPlace(const bool* moving = nullptr);
  TOutcome Finish();

  // An interrupted replacement of which nothing is in place: its record goes for good, then its
  // new tables; the tables stay as they are.
  TOutcome Discard();

 private:
  TFileError DiscardRecord();
  TCommitRecord RecordOf() const;
  enum class TState {
    Begun,          // new tables may exist, no record
    RecordCreated,  // the record exists, not yet durable
    Committed,      // the record's bytes and name are durable: the replacement is decided
    Discarded,      // the record and the new tables are gone
  };
  TStatDirectory& Directory;
  const TFileList* Loaded[PairCount] = {};
  TNewTables News;
  const TCopyBuffers* Buffers = nullptr;
  TStreamPlan Plan;
  TFile Files[PairCount];  // the new tables, written and not yet synced
  TState State = TState::Begun;
};

}  // namespace resort
