// Recovery judges each table of an interrupted replacement on its own terms, by its bytes: one
// whose bytes changed is refused whatever its size and times say, one that is as the
// interrupted run left it is completed, and before any move the tables are sorted as they are.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/report.h"
#include "files/layout.h"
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

// A run ended after `moves` of its five moves, the record left for the next run.
void InterruptAfter(int moves) {
  test::TInjection injection = test::FailEvery("MoveOnto", "", EIO);
  injection.Target = [moves, made = 0](const char* name, const std::string&) mutable {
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
                                            "sorted copy there\n"
                                          : std::string("changed after an interrupted "
                                                        "replacement; its sorted copy is in ") +
                                                Pairs[table].Target + "\n"))
              << context;
          EXPECT_TRUE(test::ReadStatDir() == unchanged) << context;
        }
      }
    }
  }
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A directory or a link put where a table that was missing waits for its sorted copy is no
// missing table.
TEST(Recovery, ADirectoryOrALinkWhereAMissingTableWaitsIsAChange) {
  for (bool link : {false, true}) {
#if defined(_WIN32)
    if (link) continue;  // wine hides links
#endif
    test::TScratchDir dir;
    test::TTables tables = test::MakeFixture(6).Old;
    tables.Modscore = std::nullopt;
    test::WriteTables(tables);
    InterruptAfter(2);
    if (link) {
      test::MakeSymlink("numgames.txt", Pairs[2].Source);
    } else {
      test::MakeDirectory(Pairs[2].Source);
    }
    TDirState unchanged = test::ReadStatDir();
    unchanged["sortend.txt"] = test::MarkerBytes;
    const test::TRunResult run = test::RunInProcess();
    EXPECT_EQ(run.Status, ExitRefused) << link;
    EXPECT_EQ(run.Error,
              "resort: quorel/stat/modscore.txt: changed after an interrupted replacement; its "
              "sorted copy is in quorel/stat/nmod.txt\n")
        << link;
    EXPECT_TRUE(test::ReadStatDir() == unchanged) << link;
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
      {2, "PathStatus", CommitRecord, false, true},    {2, "OpenRead", CommitRecord, false, true},
      {2, "Read", CommitRecord, false, true},          {0, "Read", CommitRecord, false, true},
      {2, "PathStatus", Pairs[3].Target, false, true}, {2, "Read", Pairs[0].Source, false, true},
      {2, "Read", Pairs[3].Source, false, true},       {2, "Read", Pairs[3].Target, false, true},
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
