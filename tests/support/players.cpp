/*
 * Builds tables of players with many tied scores, computes the order a run should give them, and
 * checks the directory after a run against both sets. MakeFixture pairs generated tables with
 * their SortedByScore result; ExpectWholeAndAligned then compares the files on disk byte for byte
 * with the two. TableOf ties it together, giving the five named tables one index that must follow
 * the order of Pairs.
 */
#include "support/players.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "commit/layout.h"

namespace resort::test {
namespace {

// A missing table gives no lines. Each line must end in CR LF, since the scan steps two bytes past
// every end it finds.
std::vector<std::string> LinesOf(const std::optional<std::string>& table) {
  std::vector<std::string> lines;
  if (!table) return lines;
  for (size_t start = 0; start < table->size();) {
    const size_t end = table->find("\r\n", start);
    lines.push_back(table->substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A table's name in quorel/stat/.
std::string NameIn(const char* path) {
  // sizeof counts the terminating null, hence the - 1: 12 characters are cut.
  return std::string(path).substr(sizeof "quorel/stat/" - 1);
}

}  // namespace

const std::optional<std::string>& TableOf(const TTables& tables, int pair) {
  const std::optional<std::string>* all[] = {&tables.Winners, &tables.Scores, &tables.Modscore,
                                             &tables.Numgames, &tables.Winnum};
  return *all[pair];
}

std::optional<std::string>& TableOf(TTables& tables, int pair) {
  return const_cast<std::optional<std::string>&>(
      TableOf(static_cast<const TTables&>(tables), pair));
}

TTables SortedByScore(const TTables& tables) {
  std::vector<std::string> columns[PairCount];
  for (int i = 0; i < PairCount; ++i) columns[i] = LinesOf(TableOf(tables, i));
  // Row numbers are sorted rather than rows, so one permutation from the key column serves all
  // five tables: scores 1, 3, 3 give the order 1, 2, 0.
  std::vector<size_t> order(columns[KeyPair].size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strtod(columns[KeyPair][a].c_str(), nullptr) >
           std::strtod(columns[KeyPair][b].c_str(), nullptr);
  });
  TTables sorted;
  for (int i = 0; i < PairCount; ++i) {
    std::vector<std::string> lines;
    for (size_t k : order) {
      if (k < columns[i].size()) lines.push_back(columns[i][k]);
    }
    TableOf(sorted, i) = Lines(lines);
  }
  return sorted;
}

TFixture MakeFixture(int players) {
  // The fixed seed gives the same tables on every run, so a failure can be repeated.
  std::mt19937 random(7);
  TTables old;
  std::vector<std::string> columns[PairCount];
  for (int k = 0; k < players; ++k) {
    // Whole scores from -3 to 8; the cast comes before the subtraction, which would wrap in
    // unsigned arithmetic.
    std::string score = std::to_string(static_cast<int>(random() % 12) - 3);
    if (k % 5 == 0) score += ".5";
    const std::string texts[PairCount] = {"player " + std::to_string(k), score,
                                          std::to_string(random() % 999), std::to_string(k),
                                          std::to_string(k % 7)};
    for (int i = 0; i < PairCount; ++i) columns[i].push_back(texts[i]);
  }
  for (int i = 0; i < PairCount; ++i) TableOf(old, i) = Lines(columns[i]);
  return {old, SortedByScore(old)};
}

void ExpectWholeAndAligned(const TFixture& fixture, const std::string& context) {
  const TDirState state = ReadStatDir();
  const bool committed = state.count("sortmove.txt") > 0;
  int old_tables = 0, new_tables = 0;
  for (int i = 0; i < PairCount; ++i) {
    auto found = state.find(NameIn(Pairs[i].Source));
    ASSERT_NE(found, state.end()) << context << ": " << Pairs[i].Source << " is missing";
    const std::string& table = found->second;
    const bool is_old = table == *TableOf(fixture.Old, i);
    const bool is_new = table == *TableOf(fixture.New, i);
    ASSERT_TRUE(is_old || is_new) << context << ": " << Pairs[i].Source << " is neither";
    // A table that sorting leaves unchanged matches both sets and counts for neither side.
    if (is_new && !is_old) ++new_tables;
    if (is_old && !is_new) {
      ++old_tables;
      if (committed) {
        auto waiting = state.find(NameIn(Pairs[i].Target));
        ASSERT_NE(waiting, state.end()) << context << ": no new table for " << Pairs[i].Source;
        EXPECT_TRUE(waiting->second == *TableOf(fixture.New, i)) << context;
      }
    }
  }
  if (!committed) {
    // Two old tables beside three new ones would mean rows that no longer line up.
    EXPECT_TRUE(old_tables == 0 || new_tables == 0)
        << context << ": " << old_tables << " old tables beside " << new_tables << " new ones";
  }
}

TTables ReadTables() {
  TTables tables;
  for (int i = 0; i < PairCount; ++i) TableOf(tables, i) = ReadFile(Pairs[i].Source);
  return tables;
}

}  // namespace resort::test
