// Judging the commit record that an interrupted run left, by what the tables and the new tables
// hold now, never by their names' identities or times: a backup put back, a folder moved or a
// table rewritten with the same bytes is no change, an edit that keeps the size and the time is.
#pragma once

#include "base/report.h"
#include "files/stat_directory.h"

namespace resort {

// While every new table waits under its new name, nothing was replaced: the record and the new
// tables are discarded, and the run sorts the tables as they are. After some moves, the waiting
// tables are moved into place when every table is as the record says (each moved one holds its
// new bytes, each waiting one the bytes the run loaded, or is missing as it was); when every
// table holds the bytes the run loaded, nothing is in place, and the replacement is discarded;
// else the run is refused and nothing moves. A record that holds nothing whole is completed as it
// stands.
TOutcome RecoverReplacement(TStatDirectory& directory);

// Refuses when a table is missing (missing[i] for the table of Pairs[i], as the load found it)
// while its new name holds data and no record exists: an earlier replacement was cut short after
// its old tables were gone, and only a person can tell which data to keep.
TOutcome CheckForCutShortReplacement(TStatDirectory& directory, const bool* missing);

}  // namespace resort
