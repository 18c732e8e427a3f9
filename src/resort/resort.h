// One re-sort of the statistics tables in quorel/stat/ of the working directory.
#pragma once

#include "base/report.h"
#include "commit/layout.h"
#include "files/stat_directory.h"

namespace resort {

// The tables that a run loaded, where they stay open until the run is over (see TReadFile):
// closed when this goes, after the marker and the lock's release, so that freeing the replaced
// tables' pages is off the path of the game that waits for the marker. Large ones are closed at
// once, each on a stream of its own: the last close of a replaced table frees its pages.
class TOldTables {
 public:
  TOldTables() = default;
  TOldTables(const TOldTables&) = delete;
  TOldTables& operator=(const TOldTables&) = delete;
  ~TOldTables();
  // Keeps table i's file, of `size` bytes, open until then, closing them as `plan` says.
  void Keep(int i, TFile file, int64_t size, const TStreamPlan& plan);

 private:
  TFile Files[PairCount];
  int64_t Bytes = 0;
  TStreamPlan Plan;
};

// Loads and checks the five tables, ranks the players by score, copies every table in that
// order and puts the new tables in the old ones' place.
TOutcome ResortStatistics(TStatDirectory& directory, TOldTables& old);

// The program: locks the directory, completes an earlier committed replacement, re-sorts and
// writes the completion marker. Gives the exit status.
int RunEntry();

}  // namespace resort
