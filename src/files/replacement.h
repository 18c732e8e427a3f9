// Putting the new tables in the old ones' place, so that every table name always holds a whole
// table, old or new:
//   1. write aside: each new table is written under its new name, then the five tables' bytes
//      and the directory's names are synced together (the run then checks that every table can
//      be replaced and that none changed meanwhile, and discards them if one cannot or did);
//   2. commit: the commit record is created and filled with what it commits, then its bytes
//      and its name are synced together: from then on the replacement is decided;
//   3. move into place: each new table is renamed onto its old name, the directory synced, the
//      record removed and the directory synced again.
// A run that ends after step 2 leaves the record; the next run judges by the tables' bytes what
// was moved and what waits, and completes the moves first.
#pragma once

#include "base/report.h"
#include "files/commit_record.h"
#include "files/stat_directory.h"

namespace resort {

// Judges the record that an interrupted run left, by what the tables and the new tables hold:
// while every new table waits under its new name, nothing was replaced, and the record and the
// new tables are discarded; after some moves, the waiting tables are moved into place when every
// table is as the record says (each moved one holds its new bytes, each waiting one the bytes
// the run loaded), else the run is refused and nothing moves.
TOutcome RecoverReplacement(TStatDirectory& directory);

// Refuses when a table is missing while its new name holds data and no record exists: an
// earlier replacement was cut short after its old tables were gone, and only a person can tell
// which data to keep.
TOutcome CheckForCutShortReplacement(TStatDirectory& directory);

// Removes the new tables of the first `count` saves of step 1, in the order they were written
// (SaveOrder): a replacement that never committed.
void RemoveNewTables(TStatDirectory& directory, int count);
// Removes the new tables of step 1: a replacement that is not to go on.
void DiscardNewTables(TStatDirectory& directory);
// Clears the read-only attribute of every table (Windows), waiting within the budget for a
// program that denies it, so that clearing it is no change of the loaded tables.
TOutcome ClearReadOnlyTables(TStatDirectory& directory);
// Decides that a rename can replace every table, waiting within the budget for a program that
// holds one open: before anything is written, and again just before the commit, when the new
// tables are `written` (where an open file cannot be moved, each new table is then checked
// too) and are removed again if one cannot be replaced.
TOutcome CheckReplaceable(TStatDirectory& directory, bool written);
// Steps 2 and 3: the record says what is committed.
TOutcome CommitAndMove(const TCommitRecord& record, TStatDirectory& directory);

}  // namespace resort
