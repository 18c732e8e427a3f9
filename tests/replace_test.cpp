// Replacing the tables: crash and I/O-fault injection at every file operation, the order in
// which data is made durable, and what the run does with odd names in its directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "resort/report.h"
#include "resort/resort.h"
#include "support.h"

namespace resort {
namespace {

using test::Lines;
using test::ReadFile;
using test::TDirState;
using test::TTables;

// A few dozen players with many ties, and the same tables sorted by a plain stable sort.
struct TFixture {
  TTables Old, New;
};

TFixture MakeFixture(int players) {
  std::mt19937 random(7);
  struct TPlayer {
    double Value;
    std::vector<std::string> Texts;
  };
  std::vector<TPlayer> rows;
  for (int k = 0; k < players; ++k) {
    std::string score = std::to_string(static_cast<int>(random() % 12) - 3);
    if (k % 5 == 0) score += ".5";
    rows.push_back({std::strtod(score.c_str(), nullptr),
                    {"player " + std::to_string(k), score, std::to_string(random() % 999),
                     std::to_string(k), std::to_string(k % 7)}});
  }
  auto tables = [](const std::vector<TPlayer>& from) {
    std::vector<std::string> columns[PairCount];
    for (const TPlayer& row : from) {
      for (int i = 0; i < PairCount; ++i) columns[i].push_back(row.Texts[i]);
    }
    return TTables{Lines(columns[0]), Lines(columns[1]), Lines(columns[2]), Lines(columns[3]),
                   Lines(columns[4])};
  };
  TFixture fixture;
  fixture.Old = tables(rows);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TPlayer& a, const TPlayer& b) { return a.Value > b.Value; });
  fixture.New = tables(rows);
  return fixture;
}

const std::optional<std::string>& TableOf(const TTables& tables, int pair) {
  const std::optional<std::string>* all[] = {&tables.Winners, &tables.Scores, &tables.Modscore,
                                             &tables.Numgames, &tables.Winnum};
  return *all[pair];
}

std::string NameOf(const char* path) {
  return std::string(path).substr(sizeof "quorel/stat/" - 1);
}

// After any failure: every table whole, old or new, and the five lined up. Without a commit
// record they are all old or all new; with one, each table not yet new has its new table
// waiting under the new name.
void ExpectWholeAndAligned(const TFixture& fixture, const std::string& context) {
  const TDirState state = test::ReadStatDir();
  const bool committed = state.count("sortmove.txt") > 0;
  int old_tables = 0, new_tables = 0;
  for (int i = 0; i < PairCount; ++i) {
    auto found = state.find(NameOf(Pairs[i].Source));
    ASSERT_NE(found, state.end()) << context << ": " << Pairs[i].Source << " is missing";
    const std::string& table = found->second;
    const bool is_old = table == *TableOf(fixture.Old, i);
    const bool is_new = table == *TableOf(fixture.New, i);
    ASSERT_TRUE(is_old || is_new) << context << ": " << Pairs[i].Source << " is neither";
    if (is_new && !is_old) ++new_tables;
    if (is_old && !is_new) {
      ++old_tables;
      if (committed) {
        auto waiting = state.find(NameOf(Pairs[i].Target));
        ASSERT_NE(waiting, state.end()) << context << ": no new table for " << Pairs[i].Source;
        EXPECT_EQ(waiting->second, *TableOf(fixture.New, i)) << context;
      }
    }
  }
  if (!committed) {
    EXPECT_TRUE(old_tables == 0 || new_tables == 0)
        << context << ": " << old_tables << " old tables beside " << new_tables << " new ones";
  }
}

void ResetTables(const TFixture& fixture) {
  test::RemoveTree("quorel/stat");
  test::MakeDirectory("quorel/stat");
  test::WriteTables(fixture.Old);
}

int RunQuietly() {
  testing::internal::CaptureStderr();
  int status = RunEntry();
  testing::internal::GetCapturedStderr();
  return status;
}

int64_t CountCalls(const TFixture& fixture) {
  ResetTables(fixture);
  test::TFaultyPlatform files;
  EXPECT_EQ(RunQuietly(), ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New));
  return files.Calls();
}

// The failing run, then what it left, then one clean run that must finish the job.
void CheckRecovers(const TFixture& fixture, test::TFaultMode mode, int64_t call) {
  const std::string context =
      "mode " + std::to_string(static_cast<int>(mode)) + ", call " + std::to_string(call);
  ResetTables(fixture);
  test::TInjection injection;
  injection.Mode = mode;
  injection.Call = call;
  int status;
  if (mode == test::TFaultMode::Crash) {
    status = test::RunInChild([&] {
      test::TFaultyPlatform files(injection);
      return RunQuietly();
    });
    EXPECT_EQ(status, test::CrashStatus) << context;
  } else {
    test::TFaultyPlatform files(injection);
    status = RunQuietly();
  }
  ExpectWholeAndAligned(fixture, context);
  if (status == ExitDone) {
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New)) << context;
  }
  test::TFaultyPlatform files;
  EXPECT_EQ(RunQuietly(), ExitDone) << context;
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New)) << context;
}

class FaultInjection : public ::testing::TestWithParam<test::TFaultMode> {
 protected:
  test::TScratchDir Dir;
};

TEST_P(FaultInjection, AtEveryFileOperationNoTableIsLostOrMisaligned) {
  const TFixture fixture = MakeFixture(36);
  const int64_t calls = CountCalls(fixture);
  ASSERT_GT(calls, 40);
  for (int64_t call = 1; call <= calls; ++call) {
    CheckRecovers(fixture, GetParam(), call);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultInjection,
                         ::testing::Values(test::TFaultMode::FailOnce, test::TFaultMode::FailFrom,
                                           test::TFaultMode::Crash),
                         [](const auto& info) {
                           switch (info.param) {
                             case test::TFaultMode::FailOnce:
                               return "FailOnce";
                             case test::TFaultMode::FailFrom:
                               return "FailFromThereOn";
                             default:
                               return "Crash";
                           }
                         });

size_t IndexOf(const std::vector<std::string>& log, const std::string& call, size_t from = 0) {
  auto found = std::find(log.begin() + static_cast<long>(from), log.end(), call);
  EXPECT_NE(found, log.end()) << call;
  return static_cast<size_t>(found - log.begin());
}

TEST(Durability, EveryStepIsSyncedBeforeTheNextCounts) {
  test::TScratchDir dir;
  const TFixture fixture = MakeFixture(5);
  test::WriteTables(fixture.Old);
  test::TFaultyPlatform files;
  ASSERT_EQ(RunQuietly(), ExitDone);
  const std::vector<std::string>& log = files.Log();
  size_t last_close = 0, first_rename = log.size(), last_rename = 0;
  for (const TTablePair& pair : Pairs) {
    const std::string target = pair.Target;
    size_t rename = IndexOf(log, "Rename " + target + ">" + pair.Source);
    EXPECT_LT(IndexOf(log, "Sync " + target), rename) << target;
    last_close = std::max(last_close, IndexOf(log, "Close " + target));
    first_rename = std::min(first_rename, rename);
    last_rename = std::max(last_rename, rename);
  }
  const std::string record = CommitRecord, directory = StatDirectory;
  size_t create_record = IndexOf(log, "CreateExclusive " + record);
  EXPECT_LT(IndexOf(log, "Sync " + directory, last_close), create_record);
  size_t record_synced = IndexOf(log, "Sync " + record);
  EXPECT_LT(IndexOf(log, "Sync " + directory, record_synced), first_rename);
  size_t after_renames = IndexOf(log, "Sync " + directory, last_rename);
  size_t remove_record = IndexOf(log, "Remove " + record);
  EXPECT_LT(after_renames, remove_record);
  EXPECT_LT(IndexOf(log, "Sync " + directory, remove_record),
            IndexOf(log, "OpenTruncate " + std::string(CompletionMarker)));
}

struct TRunResult {
  int Status;
  std::string Error;
};

TRunResult RunOnce() {
  test::TFaultyPlatform files;
  testing::internal::CaptureStderr();
  int status = RunEntry();
  return {status, testing::internal::GetCapturedStderr()};
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteTables(Fixture.Old); }
  test::TScratchDir Dir;
  const TFixture Fixture = MakeFixture(4);
};

TEST_F(ReplaceTest, ACompleteRunLeavesTheMarkerAndNothingElse) {
  TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Fixture.New));
}

TEST_F(ReplaceTest, SymlinksUnderTheNewNamesAndTheMarkerAreNeverFollowed) {
  test::WriteFile("victim.txt", "keep");
  test::MakeSymlink("../../victim.txt", "quorel/stat/nwin.txt");
  test::MakeSymlink("../../victim.txt", "quorel/stat/nscores.txt");
  test::MakeSymlink("../../victim.txt", "quorel/stat/sortend.txt");
  EXPECT_EQ(RunOnce().Status, ExitDone);
  EXPECT_EQ(ReadFile("victim.txt"), "keep");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Fixture.New));
}

TEST_F(ReplaceTest, AStaleNewTableIsRewritten) {
  test::WriteFile("quorel/stat/nscores.txt", "stale\r\nstale\r\n");
  test::WriteFile("quorel/stat/sortend.txt", "an older marker");
  EXPECT_EQ(RunOnce().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Fixture.New));
}

TEST_F(ReplaceTest, ADirectoryInTheWayOfANewTableLeavesTheOldTables) {
  test::MakeDirectory("quorel/stat/nmod.txt");
  const TDirState expected = test::UnchangedStateWithMarker();
  TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/nmod.txt: Is a directory\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST_F(ReplaceTest, ADirectoryInTheWayOfTheMarker) {
  test::MakeDirectory("quorel/stat/sortend.txt");
  TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitMarkerFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/sortend.txt: Is a directory\n");
  TDirState expected = test::FinishedState(Fixture.New);
  expected["sortend.txt"] = "";  // still the directory
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST_F(ReplaceTest, ACutShortReplacementIsRefused) {
  test::RemoveTree("quorel/stat/winners.txt");
  test::WriteFile("quorel/stat/nwin.txt", *Fixture.New.Winners);
  const TDirState expected = test::UnchangedStateWithMarker();
  TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/nwin.txt: holds data while quorel/stat/winners.txt is missing; an "
            "earlier replacement was cut short\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST_F(ReplaceTest, ACommittedReplacementIsCompletedFirst) {
  // Two of five tables were moved before the earlier run ended.
  test::WriteTables({Fixture.New.Winners, Fixture.New.Scores, Fixture.Old.Modscore,
                     Fixture.Old.Numgames, Fixture.Old.Winnum});
  test::WriteFile("quorel/stat/nmod.txt", *Fixture.New.Modscore);
  test::WriteFile("quorel/stat/nnumg.txt", *Fixture.New.Numgames);
  test::WriteFile("quorel/stat/nnwin.txt", *Fixture.New.Winnum);
  test::WriteFile(CommitRecord, "");
  EXPECT_EQ(RunOnce().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Fixture.New));
}

TEST_F(ReplaceTest, ARecoveryThatFailsStopsBeforeLoading) {
  test::WriteFile(CommitRecord, "");
  test::WriteFile("quorel/stat/nwin.txt", *Fixture.New.Winners);
  test::TFaultyPlatform files(test::FailEvery("Rename", "", EIO));
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunEntry(), ExitFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "resort: quorel/stat/nwin.txt: Input/output error; the next run completes the "
            "replacement\n");
  EXPECT_FALSE(test::Exists(CompletionMarker));
  for (const std::string& call : files.Log())
    EXPECT_EQ(call.rfind("OpenRead", 0), std::string::npos);
}

TEST(Directory, NoStatisticsDirectoryCreatesNothing) {
  test::TScratchDir dir;
  test::RemoveTree("quorel/stat");
  test::TProgramResult run = test::RunProgram(RESORT_BINARY, dir.Path());
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat: No such file or directory\n");
  EXPECT_EQ(test::ListDirectory("quorel"), std::vector<std::string>{});
}

TEST(Directory, ASecondRunWaitsForTheFirst) {
  test::TScratchDir dir;
  const TFixture fixture = MakeFixture(6);
  test::WriteTables(fixture.Old);
  // The test holds the directory's lock as a first run does.
  int held = ::open("quorel/stat", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int second = test::StartProgram(RESORT_BINARY, dir.Path());
  ::usleep(300 * 1000);
  EXPECT_EQ(test::PollProgram(second), std::nullopt);
  EXPECT_FALSE(test::Exists(CompletionMarker));
  ::close(held);
  EXPECT_EQ(test::WaitProgram(second), ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New));
}

TEST(Directory, RunsStartedTogetherLeaveSortedTables) {
  test::TScratchDir dir;
  const TFixture fixture = MakeFixture(2000);
  for (int round = 0; round < 5; ++round) {
    ResetTables(fixture);
    std::vector<int> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(test::StartProgram(RESORT_BINARY, dir.Path()));
    for (int pid : runs) EXPECT_EQ(test::WaitProgram(pid), ExitDone);
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New));
  }
}

}  // namespace
}  // namespace resort
