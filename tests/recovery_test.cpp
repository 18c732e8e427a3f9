// Recovery judges each table of an interrupted replacement on its own terms, by its bytes: one
// whose bytes changed is refused whatever its size and times say, one that is as the
// interrupted run left it is completed, and before any move the tables are sorted as they are.
#include <gtest/gtest.h>

#include <algorithm>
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
        const TDirState unchanged = test::UnchangedStateWithMarker();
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
    std::vector<int> Missing;              // tables that the game never writes
    std::vector<int> Added;                // players added to each table
    const char* Partial = nullptr;         // a table that also gets part of a line
    std::vector<const char*> Edited = {};  // tables whose first byte is changed
    std::string Line = "";                 // the refusal's lines; empty: the run completes
  };
  const std::string table0 = Pairs[0].Source, table2 = Pairs[2].Source, table3 = Pairs[3].Source,
                    table4 = Pairs[4].Source;
  const std::string gained = " after an interrupted replacement, the other tables ";
  const TCase cases[] = {
      {.What = "one player, one move made", .Moves = 1, .Missing = {}, .Added = {1, 1, 1, 1, 1}},
      {.What = "two players, four moves made", .Moves = 4, .Missing = {}, .Added = {2, 2, 2, 2, 2}},
      {.What = "one player, every move made, the record left",
       .Moves = 5,
       .Missing = {},
       .Added = {1, 1, 1, 1, 1}},
      {.What = "one player, a table that the game never writes",
       .Moves = 2,
       .Missing = {4},
       .Added = {1, 1, 1, 1, 0}},
      {.What = "one table gains a line more",
       .Moves = 2,
       .Missing = {},
       .Added = {1, 1, 1, 1, 2},
       .Line = "resort: " + table4 + ": gained 2 lines" + gained + "1" + Mend + "\n"},
      {.What = "one table gains none",
       .Moves = 5,
       .Missing = {},
       .Added = {0, 1, 1, 1, 1},
       .Line = "resort: " + table0 + ": gained 0 lines" + gained + "1" + Mend + "\n"},
      {.What = "one table gains one, the others none",
       .Moves = 2,
       .Missing = {},
       .Added = {1, 0, 0, 0, 0},
       .Line = "resort: " + table0 + ": gained 1 line" + gained + "0" + Mend + "\n"},
      {.What = "a table missing when loaded gains more than the others",
       .Moves = 2,
       .Missing = {2},
       .Added = {1, 1, 2, 1, 1},
       .Line = "resort: " + table2 + ": gained 2 lines" + gained + "1" + Mend + "\n"},
      {.What = "a table that the game never writes is no count of its own",
       .Moves = 2,
       .Missing = {4},
       .Added = {1, 1, 1, 2, 0},
       .Line = "resort: " + table3 + ": gained 2 lines" + gained + "1" + Mend + "\n"},
      {.What = "two tables that the game never writes are no majority",
       .Moves = 2,
       .Missing = {2, 4},
       .Added = {0, 1, 0, 1, 0},
       .Line = "resort: " + table0 + ": gained 0 lines" + gained + "1" + Mend + "\n"},
      {.What = "no count held by most tables",
       .Moves = 2,
       .Missing = {},
       .Added = {2, 2, 1, 1, 0},
       .Line = "resort: quorel/stat: the tables gained different numbers of lines after an "
               "interrupted replacement (winners.txt 2, scores.txt 2, modscore.txt 1, "
               "numgames.txt 1, winnum.txt 0); undo those changes, or put back all five tables "
               "from one backup and remove quorel/stat/sortmove.txt\n"},
      {.What = "part of a line",
       .Moves = 2,
       .Missing = {},
       .Added = {1, 1, 1, 1, 1},
       .Partial = Pairs[4].Source,
       .Line = "resort: " + table4 + ": line 14 has no CR LF at its end\n"},
      {.What = "an edit inside a moved table",
       .Moves = 2,
       .Missing = {},
       .Added = {1, 1, 1, 1, 1},
       .Edited = {Pairs[0].Source},
       .Line = "resort: " + table0 +
               ": changed after an interrupted replacement moved its sorted copy there" + Mend +
               "\n"},
      {.What = "an edit inside a waiting table",
       .Moves = 2,
       .Missing = {},
       .Added = {1, 1, 1, 1, 1},
       .Edited = {Pairs[4].Source},
       .Line = "resort: " + table4 +
               ": changed after an interrupted replacement; its sorted copy is in "
               "quorel/stat/nnwin.txt" +
               Mend + "\n"},
      {.What = "edits inside a moved and a waiting table: each is named",
       .Moves = 2,
       .Missing = {},
       .Added = {0, 0, 0, 0, 0},
       .Edited = {Pairs[0].Source, Pairs[4].Source},
       .Line = "resort: " + table0 +
               ": changed after an interrupted replacement moved its sorted copy there" + Mend +
               "\nresort: " + table4 +
               ": changed after an interrupted replacement; its sorted copy is in "
               "quorel/stat/nnwin.txt" +
               Mend + "\n"},
  };
  const test::TFixture fixture = test::MakeFixture(12);
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    test::TTables old = fixture.Old;
    for (int i : c.Missing) test::TableOf(old, i).reset();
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
      for (const char* edited : c.Edited) {
        if (path != edited) continue;
        std::string bytes = *ReadFile(path);
        bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
        test::WriteFile(path, bytes);
      }
    }
    const TDirState unchanged = test::UnchangedStateWithMarker();
    const test::TRunResult run = test::RunInProcess();
    if (c.Line.empty()) {
      EXPECT_EQ(run.Status, ExitDone) << c.What << "\n" << run.Error;
      for (int i : c.Missing) test::TableOf(completed, i) = "";  // an empty table in its place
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
  const TDirState unchanged = test::UnchangedStateWithMarker();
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
  const TDirState unchanged = test::UnchangedStateWithMarker();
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
    const TDirState unchanged = test::UnchangedStateWithMarker();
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
    const test::TRunResult run = test::RunWithFaults(test::FailEvery(c.Call, c.Path, EIO));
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
  const TDirState unchanged = test::UnchangedStateWithMarker();
  const test::TRunResult run =
      test::RunWithFaults(test::FailEvery("PathStatus", Pairs[2].Target, EIO));
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, std::string("resort: ") + Pairs[2].Target + ": " + ErrorText(EIO) + "\n");
  EXPECT_TRUE(test::ReadStatDir() == unchanged);
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

const char* const Player[PairCount] = {"dan", "10", "d", "4", "w"};

// The game's next player, added to every table, and what the tables hold once it is sorted in.
test::TTables AddPlayer(const test::TFixture& fixture) {
  test::TTables with = fixture.New;
  for (int i = 0; i < PairCount; ++i) {
    test::AppendFile(Pairs[i].Source, test::Lines({Player[i]}));
    *test::TableOf(with, i) += test::Lines({Player[i]});
  }
  return test::SortedByScore(with);
}

// A call that fails while a run carries the game's lines over leaves every table and new table
// as the interrupted run and the game left them, the carried ones with the lines carried: the
// next run carries what is left and completes the replacement, the player sorted in. What may
// pass is tried again.
TEST(Recovery, AFailureWhileCarryingLeavesTheNextRunToCarry) {
  struct TCase {
    const char* What;
    test::TInjection Injection;
    int Status;
    std::string Line;
  };
  // The read that finds the end of winnum.txt, once its added line was read: reads of 64 bytes
  // at most, of a table of 2,000 players and one more.
  constexpr size_t ReadBytes = 64;
  test::TInjection once_at_the_end = test::FailEvery("Read", Pairs[4].Source, EIO);
  once_at_the_end.Target = [reads = size_t{0}](const char* name, const std::string& path) mutable {
    if (std::strcmp(name, "Read") != 0 || path != Pairs[4].Source) return false;
    const size_t size = ReadFile(Pairs[4].Source)->size();
    return ++reads == (size + ReadBytes - 1) / ReadBytes + 1;
  };
  auto once = [](test::TInjection injection) {
    injection.Mode = test::TFaultMode::FailOnce;
    return injection;
  };
  const std::string carry = CarryFile;
  const TCase cases[] = {
      {"a full disk under the carry", test::FailEvery("Write", carry, ENOSPC), ExitFailed,
       "resort: " + carry + ": " + ErrorText(ENOSPC) +
           "; the next run completes the replacement\n"},
      {"a read-only file system", test::FailEvery("CreateExclusive", carry, EROFS), ExitFailed,
       std::string("resort: quorel/stat: ") + ErrorText(EROFS) +
           "; once that is mended, the next run completes the replacement\n"},
      {"a carry's move that fails once",
       once(test::FailEvery("MoveOnto", carry + ">" + Pairs[2].Target, EIO)), ExitDone, ""},
      {"a read of a table that fails once, after its added line", once_at_the_end, ExitDone, ""},
      {"the record's open that fails once", once(test::FailEvery("OpenRead", CommitRecord, EIO)),
       ExitDone, ""},
      {"the record's read that fails once", once(test::FailEvery("Read", CommitRecord, EIO)),
       ExitDone, ""},
  };
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    const test::TFixture fixture = test::MakeFixture(2000);
    test::WriteTables(fixture.Old);
    InterruptAfter(2);
    if (testing::Test::HasFatalFailure()) return;
    const test::TTables sorted = AddPlayer(fixture);
    test::TInjection injection = c.Injection;
    injection.ReadChunk = ReadBytes;  // a table is read in many reads
    const test::TRunResult run = test::RunWithFaults(injection);
    EXPECT_EQ(run.Status, c.Status) << c.What << "\n" << run.Error;
    EXPECT_EQ(run.Error, c.Line) << c.What;
    if (c.Status != ExitDone) {
      // Nothing of the game's is lost, nothing more is moved.
      for (int i = 0; i < PairCount; ++i) {
        const std::string table = *ReadFile(Pairs[i].Source);
        EXPECT_EQ(table.substr(table.size() - test::Lines({Player[i]}).size()),
                  test::Lines({Player[i]}))
            << c.What << ": " << Pairs[i].Source;
        EXPECT_EQ(test::Exists(Pairs[i].Target), i >= 2) << c.What << ": " << Pairs[i].Target;
      }
      EXPECT_TRUE(test::Exists(CommitRecord)) << c.What;
      const test::TRunResult next = test::RunInProcess();
      EXPECT_EQ(next.Status, ExitDone) << c.What << "\n" << next.Error;
    }
    EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(sorted)) << c.What;
  }
}

// A waiting new table that changes while the lines are carried over to it: nothing is moved,
// and the next run finds it changed.
TEST(Recovery, ANewTableThatChangesWhileItIsCarriedToMovesNothing) {
  test::TScratchDir dir;
  const test::TFixture fixture = test::MakeFixture(12);
  test::WriteTables(fixture.Old);
  InterruptAfter(2);
  if (testing::Test::HasFatalFailure()) return;
  AddPlayer(fixture);
  const std::string table = *ReadFile(Pairs[2].Source);
  test::TInjection injection;
  bool changed = false;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    if (changed || std::strcmp(name, "CreateExclusive") != 0 || path != CarryFile) return;
    std::string bytes = *ReadFile(Pairs[2].Target);
    bytes[0] = bytes[0] == '1' ? '2' : '1';
    test::WriteFile(Pairs[2].Target, bytes);
    changed = true;
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/nmod.txt: changed while the lines added to its table were "
            "carried over to it; the next run judges it again\n");
  EXPECT_EQ(ReadFile(Pairs[2].Source), table);
  const test::TRunResult next = test::RunInProcess();
  EXPECT_EQ(next.Status, ExitRefused);
  EXPECT_EQ(
      next.Error,
      "resort: quorel/stat/nmod.txt: changed after an interrupted replacement wrote it as the "
      "sorted copy of quorel/stat/modscore.txt" +
          Mend + "\n");
}

// A waiting new table edited in place, its size kept, or cut short, is no longer the sorted copy
// that the record holds: whatever moves were made, nothing more is moved.
TEST(Recovery, ANewTableEditedInPlaceIsNeverMoved) {
  const test::TFixture fixture = test::MakeFixture(12);
  for (int moves = 1; moves < PairCount; ++moves) {
    for (bool cut : {false, true}) {
      const std::string context =
          std::to_string(moves) + " moves made, " + (cut ? "its last line cut" : "a byte changed");
      test::TScratchDir dir;
      test::WriteTables(fixture.Old);
      InterruptAfter(moves);
      if (testing::Test::HasFatalFailure()) return;
      const TTablePair& pair = Pairs[PairCount - 1];
      std::string bytes = *ReadFile(pair.Target);
      if (cut) {
        bytes.resize(bytes.rfind("\r\n", bytes.size() - 3) + 2);
      } else {
        bytes[0] = bytes[0] == '1' ? '2' : '1';
      }
      test::WriteFile(pair.Target, bytes);
      const TDirState unchanged = test::UnchangedStateWithMarker();
      const test::TRunResult run = test::RunInProcess();
      EXPECT_EQ(run.Status, ExitRefused) << context;
      EXPECT_EQ(run.Error, std::string("resort: ") + pair.Target +
                               ": changed after an interrupted replacement wrote it as the sorted "
                               "copy of " +
                               pair.Source + Mend + "\n")
          << context;
      EXPECT_TRUE(test::ReadStatDir() == unchanged) << context;
    }
  }
}

// Each file that is not as the interrupted run left it is named as what it is now.
TEST(Recovery, EachFileNotAsLeftIsNamedAsWhatItIs) {
  struct TCase {
    const char* What;
    bool PosixOnly;
    void (*Change)();
    std::string Line;
  };
  const TCase cases[] = {
      {"a moved table that became a link", true,
       [] {
         test::WriteFile("quorel/copy.txt", *ReadFile(Pairs[0].Source));
         test::RemoveTree(Pairs[0].Source);
         test::MakeSymlink("../copy.txt", Pairs[0].Source);
       },
       "resort: quorel/stat/winners.txt: is a symbolic link\n"},
      {"a waiting new table that became a link", true,
       [] {
         test::WriteFile("quorel/copy.txt", *ReadFile(Pairs[4].Target));
         test::RemoveTree(Pairs[4].Target);
         test::MakeSymlink("../copy.txt", Pairs[4].Target);
       },
       "resort: quorel/stat/nnwin.txt: is a symbolic link\n"},
      {"a waiting table that became a FIFO", true,
       [] {
         test::RemoveTree(Pairs[4].Source);
         test::MakeFifo(Pairs[4].Source);
       },
       "resort: quorel/stat/winnum.txt: is not a regular file\n"},
      {"a moved table removed", false, [] { test::RemoveTree(Pairs[0].Source); },
       "resort: quorel/stat/winners.txt: changed after an interrupted replacement moved its "
       "sorted copy there" +
           Mend + "\n"},
      {"a waiting table changed and its new table too", false,
       [] {
         std::string bytes = *ReadFile(Pairs[4].Source);
         bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
         test::WriteFile(Pairs[4].Source, bytes);
         test::AppendFile(Pairs[4].Target, test::Lines({"w"}));
       },
       "resort: quorel/stat/winnum.txt: changed after an interrupted replacement; its sorted "
       "copy is in quorel/stat/nnwin.txt" +
           Mend + "\n"},
  };
  const test::TFixture fixture = test::MakeFixture(12);
  for (const TCase& c : cases) {
#if defined(_WIN32)
    if (c.PosixOnly) continue;  // wine shows no link and no FIFO
#endif
    test::TScratchDir dir;
    test::WriteTables(fixture.Old);
    InterruptAfter(2);
    if (testing::Test::HasFatalFailure()) return;
    c.Change();
    const TDirState unchanged = test::UnchangedStateWithMarker();
    const test::TRunResult run = test::RunInProcess();
    EXPECT_EQ(run.Status, ExitRefused) << c.What;
    EXPECT_EQ(run.Error, c.Line) << c.What;
    EXPECT_TRUE(test::ReadStatDir() == unchanged) << c.What;
  }
}

// A record that holds nothing whole beside a table that was missing when the run loaded it, and
// is still: the replacement is completed as it stands.
TEST(Recovery, ARecordThatHoldsNothingWholeBesideAMissingTableIsCompleted) {
  test::TScratchDir dir;
  test::TTables tables = test::MakeFixture(12).Old;
  tables.Modscore = std::nullopt;
  test::WriteTables(tables);
  InterruptAfter(1);
  if (testing::Test::HasFatalFailure()) return;
  test::WriteFile(CommitRecord, "");
  const test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitDone) << run.Error;
  test::TTables sorted = test::SortedByScore(tables);
  sorted.Modscore = "";
  EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(sorted));
}

// The carries' moves are durable before the first new table is moved onto its table; a recovery
// with nothing to carry makes no carry; a carry's file that a crash left goes with the record,
// whether the replacement is completed or discarded.
TEST(Recovery, TheCarriesAreDurableBeforeAnyMoveAndLeaveNothingBehind) {
  const test::TFixture fixture = test::MakeFixture(12);
  const std::string carry = CarryFile;
  for (bool add : {true, false}) {
    test::TScratchDir dir;
    test::WriteTables(fixture.Old);
    InterruptAfter(2);
    if (testing::Test::HasFatalFailure()) return;
    if (add) AddPlayer(fixture);
    test::TFaultyPlatform files;
    EXPECT_EQ(test::RunInProcess().Status, ExitDone) << add;
    const std::vector<std::string>& log = files.Log();
    auto first = [&](const std::string& call) {
      return std::find(log.begin(), log.end(), call) - log.begin();
    };
    const auto last_carry = first("MoveOnto " + carry + ">" + Pairs[4].Target);
    const auto first_move =
        first("MoveOnto " + std::string(Pairs[2].Target) + ">" + Pairs[2].Source);
    ASSERT_LT(first_move, static_cast<ptrdiff_t>(log.size())) << add;
    if (!add) {
      for (const std::string& call : log) {
        if (call.find(carry) == std::string::npos) continue;
        EXPECT_EQ(call, "Remove " + carry) << "nothing to carry";
      }
      continue;
    }
    ASSERT_LT(last_carry, first_move);
    const auto sync = std::find(log.begin() + last_carry, log.end(),
                                std::string("MakeNamesDurable ") + StatDirectory) -
                      log.begin();
    EXPECT_LT(sync, first_move);
  }
  for (int moves : {0, 2}) {
    test::TScratchDir dir;
    test::WriteTables(fixture.Old);
    InterruptAfter(moves);
    if (testing::Test::HasFatalFailure()) return;
    test::WriteFile(carry, "what a crash of a carry left");
    EXPECT_EQ(test::RunInProcess().Status, ExitDone) << moves;
    EXPECT_FALSE(test::Exists(carry)) << moves;
    EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << moves;
  }
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A new table with the lines carried over is its new table still: its mode and owner are the
// new table's, which are its table's (always readable and writable by its owner).
TEST(Recovery, ACarriedNewTableKeepsItsMode) {
  RESORT_POSIX_ONLY("POSIX modes");
  test::TScratchDir dir;
  const test::TFixture fixture = test::MakeFixture(12);
  test::WriteTables(fixture.Old);
  for (const TTablePair& pair : Pairs) test::SetFileMode(pair.Source, 0664);
  InterruptAfter(1);
  if (testing::Test::HasFatalFailure()) return;
  test::SetFileMode(Pairs[4].Target, 0444);
  AddPlayer(fixture);
  ASSERT_EQ(test::RunInProcess().Status, ExitDone);
  for (int i = 0; i < PairCount - 1; ++i) {
    EXPECT_EQ(test::FileMode(Pairs[i].Source), 0664u) << Pairs[i].Source;
  }
  EXPECT_EQ(test::FileMode(Pairs[4].Source), 0644u);
}

// The record's removal that fails where nothing was moved, for a cause of the directory's: it
// is named, and nothing is discarded.
TEST(Recovery, ARecordThatCannotBeDiscardedNamesTheDirectory) {
  test::TScratchDir dir;
  const test::TFixture fixture = test::MakeFixture(12);
  test::WriteTables(fixture.Old);
  InterruptAfter(0);
  if (testing::Test::HasFatalFailure()) return;
  const test::TRunResult run = test::RunWithFaults(test::FailEvery("Remove", CommitRecord, EROFS));
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, std::string("resort: quorel/stat: ") + ErrorText(EROFS) +
                           "; a run must be able to search it and to create, rename and remove "
                           "files in it\n");
  EXPECT_TRUE(test::Exists(CommitRecord));
  EXPECT_TRUE(test::Exists(Pairs[0].Target));
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New));
}

}  // namespace
}  // namespace resort
