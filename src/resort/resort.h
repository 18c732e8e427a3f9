// One re-sort of the statistics tables in quorel/stat/ of the working directory.
#pragma once

#include <memory>

#include "base/report.h"
#include "commit/layout.h"
#include "files/stat_directory.h"

namespace resort {

// The five tables of one attempt, loaded, ranked and saved (resort.cpp).
struct TSortedTables;

// What a run lets go of only once it is over, after the marker and the lock's release, so that
// none of it is on the path of the game that waits for the marker: the tables it loaded, whose
// files stay open until then where an open file can be replaced (see TReadFile), and the memory
// of its last attempt (the tables' bytes, their index, the order, the copy buffers). Large
// tables' files are closed at once, each on a stream of its own: the last close of a replaced
// table frees its pages.
class TOldTables {
 public:
  TOldTables();
  TOldTables(const TOldTables&) = delete;
  TOldTables& operator=(const TOldTables&) = delete;
  ~TOldTables();
  // Keeps an attempt's tables until then, closing their files as `plan` says; an earlier
  // attempt's go now.
  void Keep(std::unique_ptr<TSortedTables> tables, const TStreamPlan& plan);

 private:
  std::unique_ptr<TSortedTables> Tables;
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
