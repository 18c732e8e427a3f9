// One re-sort of the statistics tables in quorel/stat/ of the working directory.
#pragma once

#include <memory>
#include <vector>

#include "resort/layout.h"
#include "resort/report.h"
#include "resort/stat_directory.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {

using TReaders = std::unique_ptr<TFileList>[PairCount];
using TWriters = std::unique_ptr<TNewFileList>[PairCount];

// The five tables of one attempt: loaded and checked, ranked, and ready to be saved in rank
// order through the copy buffers.
struct TSortedTables {
  TReaders Readers;
  TWriters Writers;
  TBuffer<int32_t> Chosen;  // the line numbers of the scores table in rank order
  std::unique_ptr<TCopyBuffers> Buffers;
};

// Loads and checks the five tables, ranks the players by score, copies every table in that
// order and puts the new tables in the old ones' place.
TOutcome ResortStatistics(TStatDirectory& directory);

// The program: locks the directory, completes an earlier committed replacement, re-sorts and
// writes the completion marker. Gives the exit status.
int RunEntry();

}  // namespace resort
