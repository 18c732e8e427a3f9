// Recovery judges each table of an interrupted replacement on its own terms, by its bytes: one
// whose bytes changed is refused whatever its size and times say, one that is as the
// interrupted run left it is completed, and before any move the tables are sorted as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/report.h"
#include "commit/layout.h"
#include "support/faulty_platform.h"
#include "support/players.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TDirState;

// What a line that refuses an interrupted replacement says a person can do.
const std::string Mend =
    "; undo that change, or put back all five tables from one backup and remove "
    "quorel/stat/sortmove.txt";

// A run ended after `moves` of its five moves, the record left for the next run (after all
// five, at the record's removal).
void InterruptAfter(int moves) {
  test::TInjection injection = test::FailEvery("MoveOnto", "", EIO);
  injection.Target = [moves, made = 0](const char* name, const std::string& path) mutable {
    if (moves == PairCount) return std::strcmp(name, "Remove") == 0 && path == CommitRecord;
    return std::strcmp(name, "MoveOnto") == 0 && ++made > moves;
  };
  test::TFaultyPlatform files(injection);
  ASSERT_EQ(test::RunInProcess().Status, ExitFailed);
  ASSERT_TRUE(test::Exists(CommitRecord));
}

// How a table is changed after the interruption.
enum class TChange {
  None,
  SameSize,      // one byte, in place, its modification time put back
  SizeSameTime,  // a byte added to its first line, its modification time put back
  OtherFile,     // another file of the same size and time put in its place by a rename
};

const char* NameOf(TChange change) {
  switch (change) {
    case TChange::None:
      return "unchanged";
    case TChange::SameSize:
      return "one byte changed in place, time put back";
    case TChange::SizeSameTime:
      return "a byte added, time put back";
    case TChange::OtherFile:
      return "another file of the same size and time renamed onto it";
  }
  return "?";
}

void Change(const char* path, TChange change) {
  if (change == TChange::None) return;
  const fs::file_time_type time = fs::last_write_time(path);
  std::string bytes = *ReadFile(path);
  if (change == TChange::SizeSameTime) {
    bytes = "x" + bytes;
  } else {
    bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
  }
  const std::string written = change == TChange::OtherFile ? std::string(path) + ".other" : path;
  test::WriteFile(written, bytes);
  fs::last_write_time(written, time);
  if (written != path) fs::rename(written, path);
}

TEST(Recovery, JudgesEachTableByItsBytes) {
  const test::TFixture fixture = test::MakeFixture(12);
  for (int moves = 0; moves < PairCount; ++moves) {
    for (int table = 0; table < PairCount; ++table) {
      for (TChange change :
           {TChange::None, TChange::SameSize, TChange::SizeSameTime, TChange::OtherFile}) {
        const bool moved = table < moves;
        const std::string context =
            std::to_string(moves) + " moves made, " + Pairs[table].Source + ": " + NameOf(change);
        test::TScratchDir dir;
        test::WriteTables(fixture.Old);
        InterruptAfter(moves);
        if (testing::Test::HasFatalFailure()) return;
        Change(Pairs[table].Source, change);
        TDirState unchanged = test::ReadStatDir();
        unchanged["sortend.txt"] = test::MarkerBytes;
        const test::TTables now = test::ReadTables();
        const test::TRunResult run = test::RunInProcess();
        if (change == TChange::None) {
          // As the interrupted run left it: completed.
          EXPECT_EQ(run.Status, ExitDone) << context << "\n" << run.Error;
          EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
        } else if (moves == 0) {
          // Nothing was moved: the tables are sorted as they are now, the change with them.
          EXPECT_EQ(run.Status, ExitDone) << context << "\n" << run.Error;
          EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(test::SortedByScore(now)))
              << context;
        } else {
          EXPECT_EQ(run.Status, ExitRefused) << context;
          EXPECT_EQ(run.Error, std::string("resort: ") + Pairs[table].Source + ": " +
                                   (moved ? "changed after an interrupted replacement moved its "
                                            "sorted copy there"
                                          : std::string("changed after an interrupted "
                                                        "replacement; its sorted copy is in ") +
                                                Pairs[table].Target) +
                                   Mend + "\n")
              << context;
          EXPECT_TRUE(test::ReadStatDir() == unchanged) << context;
        }
      }
    }
  }
}

// What the game does after an interrupted run, whatever its status was: it adds its players to
// every table. Where those lines are whole and as many in every table, they are carried over to
// the waiting new tables and the replacement is completed; else nothing moves, and the line says
// what a person can do that keeps the tables in step.
TEST(Recovery, LinesAddedSinceAreCarriedOverWhereTheyLineUp) {
  struct TCase {
    const char* What;
    int Moves;
    const char* Missing;     // a table that the game never writes, or nullptr
    std::vector<int> Added;  // players added to each table
    const char* Partial;     // a table that also gets part of a line, or nullptr
    const char* Edited;      // a table whose first byte is changed, or nullptr
    std::string Line;        // the refusal's line; empty: the run completes
  };
  const std::string table0 = Pairs[0].Source, table4 = Pairs[4].Source;
  const TCase cases[] = {
      {"one player, one move made", 1, nullptr, {1, 1, 1, 1, 1}, nullptr, nullptr, ""},
      {"two players, four moves made", 4, nullptr, {2, 2, 2, 2, 2}, nullptr, nullptr, ""},
      {"one player, every move made, the record left",
       5,
       nullptr,
       {1, 1, 1, 1, 1},
       nullptr,
       nullptr,
       ""},
      {"one player, a table that the game never writes",
       2,
       Pairs[4].Source,
       {1, 1, 1, 1, 0},
       nullptr,
       nullptr,
       ""},
      {"one table gains a line more",
       2,
       nullptr,
       {1, 1, 1, 1, 2},
       nullptr,
       nullptr,
       "resort: " + table4 +
           ": gained 2 lines after an interrupted replacement, the other tables 1" + Mend + "\n"},
      {"one table gains none",
       5,
       nullptr,
       {0, 1, 1, 1, 1},
       nullptr,
       nullptr,
       "resort: " + table0 +
           ": gained 0 lines after an interrupted replacement, the other tables 1" + Mend + "\n"},
      {"no count held by most tables",
       2,
       nullptr,
       {2, 2, 1, 1, 0},
       nullptr,
       nullptr,
       "resort: quorel/stat: the tables gained different numbers of lines after an interrupted "
       "replacement (winners.txt 2, scores.txt 2, modscore.txt 1, numgames.txt 1, winnum.txt "
       "0); undo those changes, or put back all five tables from one backup and remove "
       "quorel/stat/sortmove.txt\n"},
      {"part of a line",
       2,
       nullptr,
       {1, 1, 1, 1, 1},
       Pairs[4].Source,
       nullptr,
       "resort: " + table4 + ": line 14 has no CR LF at its end\n"},
      {"an edit inside a moved table",
       2,
       nullptr,
       {1, 1, 1, 1, 1},
       nullptr,
       Pairs[0].Source,
       "resort: " + table0 +
           ": changed after an interrupted replacement moved its sorted copy there" + Mend + "\n"},
      {"an edit inside a waiting table",
       2,
       nullptr,
       {1, 1, 1, 1, 1},
       nullptr,
       Pairs[4].Source,
       "resort: " + table4 +
           ": changed after an interrupted replacement; its sorted copy is in "
           "quorel/stat/nnwin.txt" +
           Mend + "\n"},
  };
  const test::TFixture fixture = test::MakeFixture(12);
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    test::TTables old = fixture.Old;
    for (int i = 0; i < PairCount; ++i) {
      if (c.Missing && Pairs[i].Source == std::string(c.Missing)) test::TableOf(old, i).reset();
    }
    test::WriteTables(old);
    InterruptAfter(c.Moves);
    if (testing::Test::HasFatalFailure()) return;
    test::TTables completed = test::SortedByScore(old);
    for (int i = 0; i < PairCount; ++i) {
      const std::string path = Pairs[i].Source;
      for (int k = 0; k < c.Added[i]; ++k) {
        const std::string text =
            i == KeyPair ? std::to_string(10 + k) : "added " + std::to_string(k);
        test::AppendFile(path, test::Lines({text}));
        *test::TableOf(completed, i) += test::Lines({text});
      }
      if (c.Partial && path == c.Partial) test::AppendFile(path, "part");
      if (c.Edited && path == c.Edited) {
        std::string bytes = *ReadFile(path);
        bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
        test::WriteFile(path, bytes);
      }
    }
    TDirState unchanged = test::ReadStatDir();
    unchanged["sortend.txt"] = test::MarkerBytes;
    const test::TRunResult run = test::RunInProcess();
    if (c.Line.empty()) {
      EXPECT_EQ(run.Status, ExitDone) << c.What << "\n" << run.Error;
      if (c.Missing) test::TableOf(completed, 4) = "";  // an empty table in its place
      EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(test::SortedByScore(completed)))
          << c.What;
    } else {
      EXPECT_EQ(run.Status, ExitRefused) << c.What;
      EXPECT_EQ(run.Error, c.Line) << c.What;
      EXPECT_TRUE(test::ReadStatDir() == unchanged) << c.What;
    }
  }
}

// A record that holds nothing whole (an earlier version's, or one whose bytes a disk lost) is
// completed as it stands; but a move onto a table that grew since would lose the lines the
// game added, so that table is refused.
TEST(Recovery, ARecordThatHoldsNothingWholeNeverLosesAddedLines) {
  test::TScratchDir dir;
  const test::TFixture fixture = test::MakeFixture(12);
  test::WriteTables(fixture.Old);
  InterruptAfter(2);
  if (testing::Test::HasFatalFailure()) return;
  test::WriteFile(CommitRecord, "");
  test::AppendFile(Pairs[3].Source, test::Lines({"4"}));
  TDirState unchanged = test::ReadStatDir();
  unchanged["sortend.txt"] = test::MarkerBytes;
  const test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error, std::string("resort: quorel/stat/numgames.txt: changed after an "
                                   "interrupted replacement; its sorted copy is in "
                                   "quorel/stat/nnumg.txt") +
                           Mend + "\n");
  EXPECT_TRUE(test::ReadStatDir() == unchanged);
}

// A table put back from a backup while the other tables were replaced: its sorted copy is gone,
// and only the tables of one backup line up again.
TEST(Recovery, ATableRestoredAloneIsNamedWithTheMend) {
  test::TScratchDir dir;
  const test::TFixture fixture = test::MakeFixture(12);
  test::WriteTables(fixture.Old);
  InterruptAfter(3);
  if (testing::Test::HasFatalFailure()) return;
  test::WriteFile(Pairs[1].Source, *fixture.Old.Scores);
  TDirState unchanged = test::ReadStatDir();
  unchanged["sortend.txt"] = test::MarkerBytes;
  const test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/scores.txt: holds the bytes that an interrupted replacement "
            "loaded, but its sorted copy quorel/stat/nscores.txt is gone, as after a restore of "
            "some tables; put back all five tables from one backup and remove "
            "quorel/stat/sortmove.txt\n");
  EXPECT_TRUE(test::ReadStatDir() == unchanged);
  // Done as the line says, with the backup of the tables as that run loaded them: the run goes
  // on by itself.
  test::WriteTables(fixture.Old);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New));
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A directory, a link, a FIFO or a socket put where a table that was missing waits for its
// sorted copy is no missing table, and is named as what it is.
TEST(Recovery, ANameThatHoldsNoFileWhereAMissingTableWaitsIsNamedAsWhatItIs) {
  struct TCase {
    const char* What;
    bool PosixOnly;
    void (*Make)(const char* path);
    const char* Reason;
  };
  const TCase cases[] = {
      {"a directory", false, [](const char* path) { test::MakeDirectory(path); },
       "is a directory, not a table"},
      {"a link", true, [](const char* path) { test::MakeSymlink("numgames.txt", path); },
       "is a symbolic link"},
      {"a FIFO", true, [](const char* path) { test::MakeFifo(path); }, "is not a regular file"},
      {"a socket", true, [](const char* path) { test::MakeSocket(path); }, "is not a regular file"},
  };
  for (const TCase& c : cases) {
#if defined(_WIN32)
    if (c.PosixOnly) continue;  // wine shows none of them
#endif
    test::TScratchDir dir;
    test::TTables tables = test::MakeFixture(6).Old;
    tables.Modscore = std::nullopt;
    test::WriteTables(tables);
    InterruptAfter(2);
    c.Make(Pairs[2].Source);
    TDirState unchanged = test::ReadStatDir();
    unchanged["sortend.txt"] = test::MarkerBytes;
    const test::TRunResult run = test::RunInProcess();
    EXPECT_EQ(run.Status, ExitRefused) << c.What;
    EXPECT_EQ(run.Error, std::string("resort: quorel/stat/modscore.txt: ") + c.Reason + "\n")
        << c.What;
    EXPECT_TRUE(test::ReadStatDir() == unchanged) << c.What;
  }
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A call that fails while a run judges an interrupted replacement ends the run there: it never
// takes the failure for an answer (no record, a table not waiting, bytes read short) and so
// never moves, discards or sorts on it. The next run, with nothing failing, goes on.
TEST(Recovery, AFailureWhileJudgingDecidesNothing) {
  struct TCase {
    int Moves;  // made by the interrupted run
    const char* Call;
    const char* Path;
    bool Marker;     // the failure leaves every table as it was loaded
    bool Unchanged;  // the failing run changes nothing
  };
  const TCase cases[] = {
      // Whether a record waits cannot be told: nothing has begun, and the game learns that the
      // run ended.
      {2, "PathStatus", CommitRecord, true, true},     {2, "OpenRead", CommitRecord, false, true},
      {2, "Read", CommitRecord, false, true},          {0, "Read", CommitRecord, false, true},
      {2, "PathStatus", Pairs[3].Target, false, true}, {2, "Read", Pairs[0].Source, false, true},
      {2, "Read", Pairs[3].Source, false, true},       {2, "Read", Pairs[3].Target, false, true},
      {2, "Status", Pairs[3].Source, false, true},     {2, "Status", Pairs[3].Target, false, true},
      {0, "Remove", CommitRecord, true, true},    // the discard of a record before any move
      {2, "Remove", CommitRecord, false, false},  // the record's removal once all are moved
  };
  const test::TFixture fixture = test::MakeFixture(12);
  for (const TCase& c : cases) {
    const std::string context =
        std::to_string(c.Moves) + " moves made, " + c.Call + " " + c.Path + " fails";
    test::TScratchDir dir;
    test::WriteTables(fixture.Old);
    InterruptAfter(c.Moves);
    if (testing::Test::HasFatalFailure()) return;
    TDirState before = test::ReadStatDir();
    if (c.Marker) before["sortend.txt"] = test::MarkerBytes;
    test::TRunResult run;
    {
      test::TFaultyPlatform files(test::FailEvery(c.Call, c.Path, EIO));
      run = test::RunInProcess();
    }
    EXPECT_EQ(run.Status, ExitFailed) << context;
    EXPECT_EQ(run.Error.rfind(std::string("resort: ") + c.Path + ": " + ErrorText(EIO), 0), 0u)
        << context << "\n"
        << run.Error;
    if (c.Unchanged) {
      EXPECT_TRUE(test::ReadStatDir() == before) << context;
    }
    EXPECT_EQ(test::Exists("quorel/stat/sortend.txt"), c.Marker) << context;
    EXPECT_TRUE(test::Exists(CommitRecord)) << context;
    const test::TRunResult next = test::RunInProcess();
    EXPECT_EQ(next.Status, ExitDone) << context << "\n" << next.Error;
    EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
  }
}

// A missing table whose new name cannot be looked at may hide a cut-short replacement: the run
// ends before it writes anything.
TEST(Recovery, ANewNameThatCannotBeLookedAtBesideAMissingTableEndsTheRun) {
  test::TScratchDir dir;
  test::TTables tables = test::MakeFixture(6).Old;
  tables.Modscore = std::nullopt;
  test::WriteTables(tables);
  TDirState unchanged = test::ReadStatDir();
  unchanged["sortend.txt"] = test::MarkerBytes;
  test::TRunResult run;
  {
    test::TFaultyPlatform files(test::FailEvery("PathStatus", Pairs[2].Target, EIO));
    run = test::RunInProcess();
  }
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, std::string("resort: ") + Pairs[2].Target + ": " + ErrorText(EIO) + "\n");
  EXPECT_TRUE(test::ReadStatDir() == unchanged);
}

}  // namespace
}  // namespace resort
