// What happens between an interrupted run and the next: the run is ended at every file call as a
// power cut would end it, then the game or its operator does what they do (the game appends a
// player, edits a table in place and puts its time back, rewrites a table by rename; a backup is
// put back in a new folder; a table is deleted; the disk loses the record's bytes but not its
// name), and the next run must neither overwrite what they wrote nor refuse what never changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/report.h"
#include "commit/commit_record.h"
#include "commit/layout.h"
#include "support/child.h"
#include "support/faulty_platform.h"
#include "support/players.h"
#include "support/run.h"
#include "support/scratch.h"

namespace resort {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TableOf;
using test::TDirState;
using test::TFixture;
using test::TTables;

enum class TBetween {
  Nothing,
  AppendPlayer,         // the game adds a player to every table
  EditInPlaceTimeBack,  // one table edited in place, same size, its time put back
  RewriteByRename,      // every table written anew under a temporary name and renamed
  RestoreFromBackup,    // the folder copied away, removed and put back with its times
  RestoreOldTables,     // the five tables as they were before the run, from a backup
  RemoveTable,          // winners.txt deleted
  ChangeNewTable,       // a line added to nnumg.txt, where it waits
  RemoveNewTable,       // nnwin.txt deleted, where it waits
  RecordBytesLost,      // the record's name kept, its bytes lost
  AppendUnequal,        // the game adds a player to every table, and one more line to winners.txt
  AppendAndEditMoved,   // a player added to every table, and winners.txt's first byte changed
};

const char* NameOf(TBetween between) {
  switch (between) {
    case TBetween::Nothing:
      return "Nothing";
    case TBetween::AppendPlayer:
      return "AppendPlayer";
    case TBetween::EditInPlaceTimeBack:
      return "EditInPlaceTimeBack";
    case TBetween::RewriteByRename:
      return "RewriteByRename";
    case TBetween::RestoreFromBackup:
      return "RestoreFromBackup";
    case TBetween::RestoreOldTables:
      return "RestoreOldTables";
    case TBetween::RemoveTable:
      return "RemoveTable";
    case TBetween::ChangeNewTable:
      return "ChangeNewTable";
    case TBetween::RemoveNewTable:
      return "RemoveNewTable";
    case TBetween::RecordBytesLost:
      return "RecordBytesLost";
    case TBetween::AppendUnequal:
      return "AppendUnequal";
    case TBetween::AppendAndEditMoved:
      return "AppendAndEditMoved";
  }
  return "?";
}

void AppendPlayer() {
  const char* player[PairCount] = {"late player", "99", "1", "1", "0"};
  for (int i = 0; i < PairCount; ++i) test::AppendFile(Pairs[i].Source, test::Lines({player[i]}));
}

void Apply(TBetween between, const TFixture& fixture) {
  switch (between) {
    case TBetween::Nothing:
      return;
    case TBetween::AppendPlayer:
      AppendPlayer();
      return;
    case TBetween::AppendUnequal:
      AppendPlayer();
      test::AppendFile(Pairs[0].Source, test::Lines({"one line too many"}));
      return;
    case TBetween::AppendAndEditMoved: {
      AppendPlayer();
      std::string table = *ReadFile(Pairs[0].Source);
      table[0] = table[0] == 'p' ? 'q' : 'p';
      test::WriteFile(Pairs[0].Source, table);
      return;
    }
    case TBetween::EditInPlaceTimeBack: {
      const char* path = Pairs[3].Source;  // numgames.txt: its first line's first digit
      const fs::file_time_type time = fs::last_write_time(path);
      std::string table = *ReadFile(path);
      table[0] = table[0] == '9' ? '8' : static_cast<char>(table[0] + 1);
      test::WriteFile(path, table);
      fs::last_write_time(path, time);
      return;
    }
    case TBetween::RewriteByRename:
      for (const TTablePair& pair : Pairs) {
        const std::string temporary = std::string(pair.Source) + ".new";
        test::WriteFile(temporary, *ReadFile(pair.Source));
        fs::rename(temporary, pair.Source);
      }
      return;
    case TBetween::RestoreFromBackup:
      fs::copy("quorel/stat", "backup", fs::copy_options::recursive);
      for (const fs::directory_entry& entry : fs::directory_iterator("quorel/stat")) {
        fs::last_write_time("backup" / entry.path().filename(), fs::last_write_time(entry));
      }
      test::RemoveTree("quorel/stat");
      fs::rename("backup", "quorel/stat");
      return;
    case TBetween::RestoreOldTables:
      test::WriteTables(fixture.Old);
      return;
    case TBetween::RemoveTable:
      test::RemoveTree(Pairs[0].Source);
      return;
    case TBetween::ChangeNewTable:
      if (test::Exists(Pairs[3].Target)) test::AppendFile(Pairs[3].Target, test::Lines({"4"}));
      return;
    case TBetween::RemoveNewTable:
      test::RemoveTree(Pairs[4].Target);
      return;
    case TBetween::RecordBytesLost:
      if (test::Exists(CommitRecord)) test::ResizeFile(CommitRecord, 0);
      return;
  }
}

struct TExpected {
  int Status = ExitDone;
  TDirState State;
};

bool StartsWith(const std::optional<std::string>& bytes, const std::optional<std::string>& head) {
  return bytes && head && bytes->compare(0, head->size(), *head) == 0;
}

size_t LineCount(const std::optional<std::string>& table) {
  return table ? static_cast<size_t>(std::count(table->begin(), table->end(), '\n')) : 0;
}

// A run that sorts these tables, once what it discards is gone: it refuses tables that do not
// line up (a companion without lines is none of those), leaving them as they are.
TExpected SortsOrRefuses(const TTables& tables, bool discards) {
  const size_t players = LineCount(TableOf(tables, KeyPair));
  for (int i = 0; i < PairCount; ++i) {
    const size_t lines = LineCount(TableOf(tables, i));
    if (lines != players && (lines != 0 || i == KeyPair)) {
      TDirState state = test::UnchangedStateWithMarker();
      if (discards) {
        state.erase("sortmove.txt");
        for (const TTablePair& pair : Pairs) state.erase(std::string(pair.Target).substr(12));
      }
      return {ExitRefused, state};
    }
  }
  return {ExitDone, test::FinishedState(test::SortedByScore(tables))};
}

// What the next run must do with quorel/stat/ as it stands now: complete the interrupted
// replacement where every table is where it left it, with the lines that the game added since
// to each waiting table carried over to its new table, where those lines are whole and as many
// in every table; refuse where anything else changed; and sort the tables as they are where
// nothing of it is in place.
TExpected Expect(const TFixture& fixture) {
  const TTables now = test::ReadTables();
  const TDirState unchanged = test::UnchangedStateWithMarker();
  const TExpected refused = {ExitRefused, unchanged};
  bool waiting[PairCount];
  bool all_waiting = true, as_loaded = true;
  for (int i = 0; i < PairCount; ++i) {
    waiting[i] = test::Exists(Pairs[i].Target);
    all_waiting = all_waiting && waiting[i];
    as_loaded = as_loaded && StartsWith(TableOf(now, i), TableOf(fixture.Old, i));
  }
  const std::optional<std::string> record = ReadFile(CommitRecord);
  if (!record) {
    // No record: a table missing beside a new table with data is a replacement cut short.
    for (int i = 0; i < PairCount; ++i) {
      const std::optional<std::string> target = ReadFile(Pairs[i].Target);
      if (!TableOf(now, i) && target && !target->empty()) return refused;
    }
    return SortsOrRefuses(now, false);
  }
  TCommitRecord parsed;
  const bool whole = ParseCommitRecord(record->data(), record->size(), &parsed);
  if (all_waiting || (whole && as_loaded)) return SortsOrRefuses(now, true);
  if (!whole) {  // completed as it stands, then sorted, unless a move would lose lines
    TTables completed = now;
    for (int i = 0; i < PairCount; ++i) {
      if (!waiting[i]) continue;
      if (TableOf(now, i) && TableOf(now, i)->size() > TableOf(fixture.New, i)->size()) {
        return refused;
      }
      TableOf(completed, i) = TableOf(fixture.New, i);
    }
    return {ExitDone, test::FinishedState(test::SortedByScore(completed))};
  }
  TTables completed;
  std::optional<size_t> added;
  for (int i = 0; i < PairCount; ++i) {
    const std::optional<std::string>& table = TableOf(now, i);
    const std::optional<std::string>& sorted = TableOf(fixture.New, i);
    const std::optional<std::string> target = ReadFile(Pairs[i].Target);
    const bool in_place =
        waiting[i] ? StartsWith(table, TableOf(fixture.Old, i)) && StartsWith(target, sorted)
                   : StartsWith(table, sorted);
    if (!in_place) return refused;
    const std::string tail = table->substr(sorted->size());
    // What a waiting new table holds past its sorted bytes was carried over from its table.
    if (waiting[i] &&
        tail.compare(0, target->size() - sorted->size(), target->substr(sorted->size())) != 0) {
      return refused;
    }
    if (!tail.empty() && tail.back() != '\n') return refused;
    const size_t lines = static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n'));
    if (added && *added != lines) return refused;
    added = lines;
    TableOf(completed, i) = *sorted + tail;
  }
  return {ExitDone, test::FinishedState(test::SortedByScore(completed))};
}

struct TCase {
  TBetween Between;
  test::TEntryLoss Loss;
};

std::string NameOf(const TCase& c) {
  return std::string(NameOf(c.Between)) + test::NameOf(c.Loss);
}

void PrintTo(const TCase& c, std::ostream* out) {
  *out << NameOf(c);
}

class BetweenRuns : public ::testing::TestWithParam<TCase> {
 protected:
  test::TScratchDir Dir;
};

TEST_P(BetweenRuns, TheNextRunKeepsWhatWasWrittenAndCompletesWhatWasNot) {
  const TFixture fixture = test::MakeFixture(36);
  int64_t calls = 0;
  {
    test::ResetStatDir(fixture.Old);
    test::TFaultyPlatform files;
    ASSERT_EQ(test::RunInProcess().Status, ExitDone);
    calls = files.Calls();
  }
  int refusals = 0;
  for (int64_t call = 1; call <= calls; ++call) {
    const std::string context = NameOf(GetParam()) + ", crash at call " + std::to_string(call);
    test::ResetStatDir(fixture.Old);
    const int64_t status = test::RunScenario(
        "crash", {std::to_string(call), std::to_string(static_cast<int>(GetParam().Loss))});
    // A run may make fewer calls than the one counted (a table loaded more than a tick after
    // it was written is not compared byte for byte): then it ended before the call.
    ASSERT_TRUE(status == test::CrashStatus || status == ExitDone) << context << ": " << status;
    Apply(GetParam().Between, fixture);
    const TExpected expected = Expect(fixture);
    test::TRunResult run;
    {
      test::TFaultyPlatform files;
      run = test::RunInProcess();
    }
    ASSERT_EQ(run.Status, expected.Status) << context << "\n" << run.Error;
    ASSERT_TRUE(test::ReadStatDir() == expected.State) << context;
    refusals += expected.Status == ExitRefused;
  }
  // Every change but those that keep the bytes as they were, or add whole players to every
  // table, meets a committed replacement that it refuses.
  const TBetween between = GetParam().Between;
  if (between == TBetween::EditInPlaceTimeBack || between == TBetween::RemoveTable ||
      between == TBetween::ChangeNewTable || between == TBetween::RemoveNewTable ||
      between == TBetween::AppendUnequal || between == TBetween::AppendAndEditMoved) {
    EXPECT_GT(refusals, 0);
  } else {
    EXPECT_EQ(refusals, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Walk, BetweenRuns,
    ::testing::Values(TCase{TBetween::Nothing, test::TEntryLoss::LoseOddOnes},
                      TCase{TBetween::AppendPlayer, test::TEntryLoss::KeepAll},
                      TCase{TBetween::AppendPlayer, test::TEntryLoss::LoseOddOnes},
                      TCase{TBetween::EditInPlaceTimeBack, test::TEntryLoss::LoseEvenOnes},
                      TCase{TBetween::RewriteByRename, test::TEntryLoss::LoseOddOnes},
                      TCase{TBetween::RestoreFromBackup, test::TEntryLoss::KeepAll},
                      TCase{TBetween::RestoreFromBackup, test::TEntryLoss::LoseAll},
                      TCase{TBetween::RestoreOldTables, test::TEntryLoss::LoseOddOnes},
                      TCase{TBetween::RemoveTable, test::TEntryLoss::LoseOddOnes},
                      TCase{TBetween::ChangeNewTable, test::TEntryLoss::KeepAll},
                      TCase{TBetween::RemoveNewTable, test::TEntryLoss::LoseEvenOnes},
                      TCase{TBetween::RecordBytesLost, test::TEntryLoss::KeepAll},
                      TCase{TBetween::RecordBytesLost, test::TEntryLoss::LoseEvenOnes},
                      TCase{TBetween::AppendUnequal, test::TEntryLoss::KeepAll},
                      TCase{TBetween::AppendAndEditMoved, test::TEntryLoss::LoseOddOnes}),
    [](const auto& info) { return NameOf(info.param); });

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A run that recovers an interrupted replacement may itself be cut short, at any call: what it
// leaves must be whole and lined up, and one more run must finish the job. The first run is
// ended just before one of its moves (the record durable, every new table waiting but those
// moved), and its record is left whole or emptied as an earlier version left it. Where the game
// adds a player after the first run, the recovering run carries that player's lines over to the
// waiting new tables, and the game adds another player after it was cut short.
struct TRecoveryCase {
  bool EmptyRecord;
  test::TEntryLoss Loss;
  int Moves = 0;         // made by the first run; with all five, it ends at the record's removal
  bool Appends = false;  // a player added after each interrupted run
};

void PrintTo(const TRecoveryCase& c, std::ostream* out) {
  *out << (c.EmptyRecord ? "an emptied record, " : "a whole record, ") << test::NameOf(c.Loss)
       << ", " << c.Moves << " moves" << (c.Appends ? ", players added" : "");
}

class CrashDuringRecovery : public ::testing::TestWithParam<TRecoveryCase> {
 protected:
  test::TScratchDir Dir;
};

// The line of table i of a player that the game adds, with a score of 5.
std::string LineOfPlayer(const std::string& name, int i) {
  const std::string player[PairCount] = {name, "5", "1", "1", "0"};
  return test::Lines({player[i]});
}

void AddPlayer(const std::string& name) {
  for (int i = 0; i < PairCount; ++i) test::AppendFile(Pairs[i].Source, LineOfPlayer(name, i));
}

TTables WithPlayers(TTables tables, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (int i = 0; i < PairCount; ++i) *TableOf(tables, i) += LineOfPlayer(name, i);
  }
  return tables;
}

// Every table begins with its old or its new bytes (the player's lines after them), or is
// sorted with the player among them, and every one holds as many lines.
void ExpectWholeWithPlayers(const TFixture& fixture, const TTables& sorted,
                            const std::string& context) {
  const TTables now = test::ReadTables();
  for (int i = 0; i < PairCount; ++i) {
    ASSERT_TRUE(StartsWith(TableOf(now, i), TableOf(fixture.Old, i)) ||
                StartsWith(TableOf(now, i), TableOf(fixture.New, i)) ||
                TableOf(now, i) == TableOf(sorted, i))
        << context << ": " << Pairs[i].Source << " is neither old nor new";
    EXPECT_EQ(LineCount(TableOf(now, i)), LineCount(TableOf(now, 0))) << context;
  }
}

TEST_P(CrashDuringRecovery, LeavesWhatTheNextRunFinishes) {
  const TFixture fixture = test::MakeFixture(24);
  const TRecoveryCase& param = GetParam();
  int64_t move = 0;
  {
    test::ResetStatDir(fixture.Old);
    test::TFaultyPlatform files;
    ASSERT_EQ(test::RunInProcess().Status, ExitDone);
    const std::vector<std::string>& log = files.Log();
    const std::string removal = std::string("Remove ") + CommitRecord;
    for (size_t i = 0, moves = 0; i < log.size() && move == 0; ++i) {
      const bool ends = param.Moves < PairCount ? log[i].rfind("MoveOnto ", 0) == 0 &&
                                                      moves++ == static_cast<size_t>(param.Moves)
                                                : log[i] == removal;
      if (ends) move = static_cast<int64_t>(i) + 1;
    }
  }
  ASSERT_GT(move, 0);
  const std::string loss = std::to_string(static_cast<int>(param.Loss));
  auto interrupt = [&] {
    test::ResetStatDir(fixture.Old);
    ASSERT_EQ(test::RunScenario("crash", {std::to_string(move), loss}), test::CrashStatus);
    ASSERT_TRUE(test::Exists(CommitRecord));
    if (param.EmptyRecord) test::WriteFile(CommitRecord, "");
    if (param.Appends) AddPlayer("first late player");
  };
  const TTables finished =
      param.Appends ? WithPlayers(fixture.New, {"first late player", "second late player"})
                    : fixture.New;
  // The calls of the recovering run, counted once; where it carries the game's lines over, up
  // to the end of its recovery (the carry's file removed): what follows is an ordinary run
  // over ordinary tables, which the walks of replace_test.cpp go through.
  int64_t calls = 0;
  interrupt();
  {
    test::TFaultyPlatform files;
    ASSERT_EQ(test::RunInProcess().Status, ExitDone);
    calls = files.Calls();
    if (param.Appends) {
      const std::vector<std::string>& log = files.Log();
      const auto recovered = std::find(log.begin(), log.end(), std::string("Remove ") + CarryFile);
      ASSERT_NE(recovered, log.end());
      calls = static_cast<int64_t>(recovered - log.begin()) + 1;
    }
  }
  for (int64_t call = 1; call <= calls; ++call) {
    const std::string context = "recovery ended at call " + std::to_string(call);
    interrupt();
    const int64_t status = test::RunScenario("crash", {std::to_string(call), loss});
    // Fewer calls than counted (a table loaded more than a tick after it was written is not
    // compared byte for byte): the run ended before the call, and finished.
    ASSERT_TRUE(status == test::CrashStatus || status == ExitDone) << context << ": " << status;
    if (param.Appends) {
      ExpectWholeWithPlayers(
          fixture, test::SortedByScore(WithPlayers(fixture.New, {"first late player"})), context);
      AddPlayer("second late player");
    } else {
      test::ExpectWholeAndAligned(fixture, context);
    }
    test::TFaultyPlatform files;
    const test::TRunResult run = test::RunInProcess();
    ASSERT_EQ(run.Status, ExitDone) << context << "\n" << run.Error;
    ASSERT_TRUE(test::ReadStatDir() == test::FinishedState(test::SortedByScore(finished)))
        << context;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Walk, CrashDuringRecovery,
    ::testing::Values(TRecoveryCase{false, test::TEntryLoss::LoseOddOnes},
                      TRecoveryCase{true, test::TEntryLoss::LoseOddOnes},
                      TRecoveryCase{true, test::TEntryLoss::LoseEvenOnes},
                      TRecoveryCase{true, test::TEntryLoss::KeepAll},
                      TRecoveryCase{false, test::TEntryLoss::LoseOddOnes, 2, true},
                      TRecoveryCase{false, test::TEntryLoss::LoseEvenOnes, 4, true},
                      TRecoveryCase{false, test::TEntryLoss::KeepAll, 5, true}),
    [](const auto& info) {
      return std::string(info.param.EmptyRecord ? "EmptyRecord" : "WholeRecord") +
             test::NameOf(info.param.Loss) +
             (info.param.Appends ? "AfterMove" + std::to_string(info.param.Moves) + "WithPlayers"
                                 : "");
    });

}  // namespace
}  // namespace resort
