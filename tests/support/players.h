// Tables of players for the tests of whole runs: made up with many ties, and sorted as the
// tool must sort them, by a plain stable sort on the scores' values.
#pragma once

#include <optional>
#include <string>

#include "support/scratch.h"

namespace resort::test {

// A few dozen players with many ties, and the same tables sorted.
struct TFixture {
  TTables Old, New;
};
TFixture MakeFixture(int players);

// Table `pair` (in the order of the run's pairs) of a set of tables.
const std::optional<std::string>& TableOf(const TTables& tables, int pair);
std::optional<std::string>& TableOf(TTables& tables, int pair);

// The tables sorted by score, highest first, ties in their old order, as a run sorts a set of
// well-formed tables that line up (a missing table yields an empty one).
TTables SortedByScore(const TTables& tables);

// What quorel/stat/ holds of the five tables now.
TTables ReadTables();

// After any failure: every table whole, old or new, and the five lined up. Without a commit
// record they are all old or all new; with one, each table not yet new has its new table
// waiting under the new name. Fails the test (gtest) where they are not.
void ExpectWholeAndAligned(const TFixture& fixture, const std::string& context);

}  // namespace resort::test
