// One re-sort of the statistics tables in quorel/stat/ of the working directory.
#pragma once

#include "base/report.h"
#include "files/stat_directory.h"

namespace resort {

// Loads and checks the five tables, ranks the players by score, copies every table in that
// order and puts the new tables in the old ones' place.
TOutcome ResortStatistics(TStatDirectory& directory);

// The program: locks the directory, completes an earlier committed replacement, re-sorts and
// writes the completion marker. Gives the exit status.
int RunEntry();

}  // namespace resort
