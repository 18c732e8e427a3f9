// One re-sort of the statistics tables in quorel/stat/ of the working directory.
#pragma once

namespace resort {

// The five statistics tables: each source table and the name its new table is saved under.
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
constexpr int CopyOrder[PairCount] = {1, 0, 2, 3, 4};
constexpr int SaveOrder[PairCount] = {0, 1, 3, 2, 4};

// Loads and checks the five tables, ranks the players by score and saves every table in that
// order under its new name. Gives the exit status.
int ResortStatistics();

// The program: the re-sort, with memory exhaustion ending it abnormally. Gives the exit status.
int RunEntry();

}  // namespace resort
