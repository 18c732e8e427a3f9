// Where the statistics live: the five tables, their new names and the run's own files.
#pragma once

namespace resort {

// Each source table and the name its new table is written under before it takes its place.
struct TTablePair {
  const char* Source;
  const char* Target;
};

constexpr int PairCount = 5;
constexpr TTablePair Pairs[PairCount] = {
    {"quorel/stat/winners.txt", "quorel/stat/nwin.txt"},
    {"quorel/stat/scores.txt", "quorel/stat/nscores.txt"},
    {"quorel/stat/modscore.txt", "quorel/stat/nmod.txt"},
    {"quorel/stat/numgames.txt", "quorel/stat/nnumg.txt"},
    {"quorel/stat/winnum.txt", "quorel/stat/nnwin.txt"},
};
constexpr int KeyPair = 1;  // scores.txt decides the order
// The order in which the new tables are written aside: numgames before modscore, as the tool
// has always written them. Nothing reads the tables in this order; it fixes the sequence of
// file calls, which the fault and crash tests walk call by call.
constexpr int SaveOrder[PairCount] = {0, 1, 3, 2, 4};

constexpr const char* StatDirectory = "quorel/stat";
// Its existence records that the new tables are complete and are to replace the old ones.
constexpr const char* CommitRecord = "quorel/stat/sortmove.txt";
// Where the lines that the game added to a table after an interrupted replacement are written,
// with that table's new bytes, before they take the new table's name.
constexpr const char* CarryFile = "quorel/stat/sortcarry.txt";
// Tells the game that the run has ended.
constexpr const char* CompletionMarker = "quorel/stat/sortend.txt";

}  // namespace resort
