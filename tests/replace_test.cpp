// Replacing the tables: crash and I/O-fault injection at every file operation, the order in
// which data is made durable, and what the run does with odd names in its directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/report.h"
#include "commit/layout.h"
#include "platform/platform.h"
#include "resort/resort.h"
#include "support/child.h"
#include "support/faulty_platform.h"
#include "support/players.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

using test::Lines;
using test::ReadFile;
using test::TDirState;
using test::TTables;

using test::MakeFixture;
using test::TableOf;
using test::TFixture;

using test::ExpectWholeAndAligned;

int RunQuietly() {
  return test::RunInProcess().Status;
}

std::vector<std::string> LogOfARun(const TFixture& fixture) {
  test::ResetStatDir(fixture.Old);
  test::TFaultyPlatform files;
  EXPECT_EQ(RunQuietly(), ExitDone);
  EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New));
  return files.Log();
}

int64_t CountCalls(const TFixture& fixture) {
  return static_cast<int64_t>(LogOfARun(fixture).size());
}

// A run in a child process of the tests that the fault layer ends at a call, as a power cut
// would, with what the disk keeps of the names that no directory sync had made durable and of
// the bytes that no sync had: the call, the loss of names, a call that fails before (0: none),
// and the tear of bytes.
const test::TScenarioRegistration CrashScenario(
    "crash", [](const std::vector<std::string>& arguments) {
      test::TInjection injection;
      injection.Mode = test::TFaultMode::Crash;
      injection.Call = std::stoll(arguments.at(0));
      injection.Loss = static_cast<test::TEntryLoss>(std::stoi(arguments.at(1)));
      if (arguments.size() > 2) injection.AlsoFails = std::stoll(arguments.at(2));
      if (arguments.size() > 3)
        injection.Tear = static_cast<test::TTear>(std::stoi(arguments.at(3)));
      test::TFaultyPlatform files(injection);
      return RunQuietly();
    });

struct TFault {
  test::TFaultMode Mode;
  test::TEntryLoss Loss = test::TEntryLoss::KeepAll;
  test::TTear Tear = test::TTear::DropWhole;
};

std::string NameOf(const TFault& fault) {
  std::string name = test::NameOf(fault.Mode);
  if (fault.Mode == test::TFaultMode::Crash) {
    name += std::string(test::NameOf(fault.Loss)) + test::NameOf(fault.Tear);
  }
  return name;
}

void PrintTo(const TFault& fault, std::ostream* out) {
  *out << NameOf(fault);
}

// The failing run, then what it left, then one clean run that must finish the job. States are
// compared whole but not printed: a large fixture's tables would fill the log.
void CheckRecovers(const TFixture& fixture, const TFault& fault, int64_t call) {
  const std::string context = NameOf(fault) + ", call " + std::to_string(call);
  test::ResetStatDir(fixture.Old);
  int64_t status;
  if (fault.Mode == test::TFaultMode::Crash) {
    status = test::RunScenario(
        "crash", {std::to_string(call), std::to_string(static_cast<int>(fault.Loss)), "0",
                  std::to_string(static_cast<int>(fault.Tear))});
    // A run may make fewer calls than the one counted (a table loaded more than a tick after
    // it was written is not compared byte for byte): then it ended before the call.
    EXPECT_TRUE(status == test::CrashStatus || status == ExitDone) << context << ": " << status;
  } else {
    test::TInjection injection;
    injection.Mode = fault.Mode;
    injection.Call = call;
    test::TFaultyPlatform files(injection);
    status = RunQuietly();
  }
  ExpectWholeAndAligned(fixture, context);
  if (status == ExitDone) {
    EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
  }
  test::TFaultyPlatform files;
  EXPECT_EQ(RunQuietly(), ExitDone) << context;
  EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
}

class FaultInjection : public ::testing::TestWithParam<TFault> {
 protected:
  test::TScratchDir Dir;
};

void CheckEveryFileOperation(const TFixture& fixture, const TFault& fault, int64_t fewest) {
  const int64_t calls = CountCalls(fixture);
  ASSERT_GT(calls, fewest);
  for (int64_t call = 1; call <= calls; ++call) {
    CheckRecovers(fixture, fault, call);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST_P(FaultInjection, AtEveryFileOperationNoTableIsLostOrMisaligned) {
  CheckEveryFileOperation(MakeFixture(36), GetParam(), 40);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FaultInjection,
    ::testing::Values(
        TFault{test::TFaultMode::FailOnce}, TFault{test::TFaultMode::FailFrom},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::KeepAll},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::LoseAll},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::LoseOddOnes},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::LoseEvenOnes},
        // A torn record, a torn new table, a torn marker: part of what no sync
        // made durable kept, or its last sector garbled.
        TFault{test::TFaultMode::Crash, test::TEntryLoss::KeepAll, test::TTear::KeepPart},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::LoseOddOnes, test::TTear::GarbleLast},
        TFault{test::TFaultMode::Crash, test::TEntryLoss::KeepAll, test::TTear::GarbleLast}),
    [](const auto& info) { return NameOf(info.param); });

// Enough players that the workers fill the new tables in several chunks each while the run's
// thread writes them. The streamed save adds only writes to the calls, so the crash model that
// loses some of the names not yet made durable stands for the others here.
class StreamedSaveFaultInjection : public FaultInjection {};

TEST_P(StreamedSaveFaultInjection, AtEveryFileOperationNoTableIsLostOrMisaligned) {
  const TFixture fixture = MakeFixture(45000);
  if (AvailableProcessors() >= 3) {
    // The tables are read and the new ones written at once, in streams of calls that the walk
    // reaches too.
    const std::vector<std::string> log = LogOfARun(fixture);
    EXPECT_NE(std::find(log.begin(), log.end(), "ReadAt quorel/stat/winners.txt"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "WriteAt quorel/stat/nwin.txt"), log.end());
  }
  CheckEveryFileOperation(fixture, GetParam(), 60);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamedSaveFaultInjection,
    ::testing::Values(TFault{test::TFaultMode::FailOnce}, TFault{test::TFaultMode::FailFrom},
                      TFault{test::TFaultMode::Crash, test::TEntryLoss::LoseOddOnes}),
    [](const auto& info) { return NameOf(info.param); });

// A power cut that keeps part of what no sync made durable, or garbles its last sector: a torn
// record holds nothing whole and is discarded beside the waiting new tables, a torn new table is
// a stale file, a torn marker is written anew; the next run finishes.
TEST(Durability, TornBytesAreNeverTakenForWholeOnes) {
  const TFixture fixture = MakeFixture(36);
  test::TScratchDir dir;
  const std::vector<std::string> log = LogOfARun(fixture);
  struct TCase {
    std::string Call;  // the crash comes at this call, before it is made
    std::string File;  // the file it leaves torn
    std::string Whole;
  };
  const std::string marker = CompletionMarker;
  const TCase cases[] = {
      {std::string("Sync ") + CommitRecord, CommitRecord, ""},
      {std::string("Sync ") + Pairs[0].Target, Pairs[0].Target, *fixture.New.Winners},
      {"Close " + marker, marker, test::MarkerBytes},
  };
  for (const TCase& c : cases) {
    const auto found = std::find(log.begin(), log.end(), c.Call);
    ASSERT_NE(found, log.end()) << c.Call;
    const std::string call = std::to_string(found - log.begin() + 1);
    for (test::TTear tear : {test::TTear::KeepPart, test::TTear::GarbleLast}) {
      const std::string context = c.Call + ", " + test::NameOf(tear);
      test::ResetStatDir(fixture.Old);
      ASSERT_EQ(
          test::RunScenario("crash", {call, "0", "0", std::to_string(static_cast<int>(tear))}),
          test::CrashStatus)
          << context;
      const std::optional<std::string> torn = ReadFile(c.File);
      ASSERT_TRUE(torn) << context;
      EXPECT_FALSE(torn->empty()) << context;
      if (!c.Whole.empty()) {
        EXPECT_NE(*torn, c.Whole) << context;
        EXPECT_EQ(torn->size() == c.Whole.size(), tear == test::TTear::GarbleLast) << context;
      }
      ExpectWholeAndAligned(fixture, context);
      test::TFaultyPlatform files;
      EXPECT_EQ(RunQuietly(), ExitDone) << context;
      EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
    }
  }
}

// More than one fault in a run: the sync of a new table fails, so that it is written again from
// its creation, and then the run is ended at every later call as a power cut would end it. The
// table written again must be durable by name before the record that commits it.
class AFailedSyncThenACrash : public ::testing::TestWithParam<test::TEntryLoss> {
 protected:
  test::TScratchDir Dir;
};

TEST_P(AFailedSyncThenACrash, LeavesWhatTheNextRunFinishes) {
  const TFixture fixture = MakeFixture(24);
  const std::vector<std::string> log = LogOfARun(fixture);
  const auto sync = std::find(log.begin(), log.end(), "Sync " + std::string(Pairs[1].Target));
  ASSERT_NE(sync, log.end());
  const int64_t failing = sync - log.begin() + 1;
  int64_t calls = 0;
  {
    test::ResetStatDir(fixture.Old);
    test::TInjection injection;
    injection.Mode = test::TFaultMode::FailOnce;
    injection.Call = failing;
    test::TFaultyPlatform files(injection);
    ASSERT_EQ(RunQuietly(), ExitDone);
    ASSERT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New));
    calls = files.Calls();
  }
  const std::string loss = std::to_string(static_cast<int>(GetParam()));
  for (int64_t call = failing + 1; call <= calls; ++call) {
    const std::string context = "crash at call " + std::to_string(call);
    test::ResetStatDir(fixture.Old);
    const int64_t status =
        test::RunScenario("crash", {std::to_string(call), loss, std::to_string(failing)});
    // Fewer calls than counted: the run ended before the call (see CheckRecovers).
    ASSERT_TRUE(status == test::CrashStatus || status == ExitDone) << context << ": " << status;
    ExpectWholeAndAligned(fixture, context);
    test::TFaultyPlatform files;
    ASSERT_EQ(RunQuietly(), ExitDone) << context;
    ASSERT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, AFailedSyncThenACrash,
                         ::testing::Values(test::TEntryLoss::KeepAll, test::TEntryLoss::LoseAll,
                                           test::TEntryLoss::LoseOddOnes,
                                           test::TEntryLoss::LoseEvenOnes),
                         [](const auto& info) { return std::string(test::NameOf(info.param)); });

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
  const std::string record = CommitRecord, directory = StatDirectory;
  const size_t create_record = IndexOf(log, "CreateExclusive " + record);
  size_t last_create = 0, first_rename = log.size(), last_rename = 0;
  for (const TTablePair& pair : Pairs) {
    const std::string target = pair.Target;
    size_t rename = IndexOf(log, "MoveOnto " + target + ">" + pair.Source);
    // The new table's bytes before the record that commits it.
    EXPECT_LT(IndexOf(log, "Sync " + target), create_record) << target;
    last_create = std::max(last_create, IndexOf(log, "CreateExclusive " + target));
    first_rename = std::min(first_rename, rename);
    last_rename = std::max(last_rename, rename);
  }
  // The new tables' names before the record; the record's bytes and name before the renames.
  EXPECT_LT(IndexOf(log, "MakeNamesDurable " + directory, last_create), create_record);
  EXPECT_LT(IndexOf(log, "Sync " + record), first_rename);
  EXPECT_LT(IndexOf(log, "MakeNamesDurable " + directory, create_record), first_rename);
  size_t after_renames = IndexOf(log, "MakeNamesDurable " + directory, last_rename);
  size_t remove_record = IndexOf(log, "Remove " + record);
  EXPECT_LT(after_renames, remove_record);
  EXPECT_LT(IndexOf(log, "MakeNamesDurable " + directory, remove_record),
            IndexOf(log, "CreateExclusive " + std::string(CompletionMarker)));
}

// A run creates each new table once, and syncs it once: a new table that its save closed at
// once, instead of handing it on unsynced, would be created again and synced twice. Small tables
// and large ones alike, whose saves go different ways.
TEST(Durability, EachNewTableIsCreatedAndSyncedOnce) {
  for (int players : {5, 40000}) {
    test::TScratchDir dir;
    test::WriteTables(MakeFixture(players).Old);
    test::TFaultyPlatform files;
    ASSERT_EQ(RunQuietly(), ExitDone) << players;
    const std::vector<std::string>& log = files.Log();
    for (const TTablePair& pair : Pairs) {
      const std::string target = pair.Target;
      EXPECT_EQ(std::count(log.begin(), log.end(), "CreateExclusive " + target), 1)
          << players << ", " << target;
      EXPECT_EQ(std::count(log.begin(), log.end(), "Sync " + target), 1)
          << players << ", " << target;
    }
  }
}

// Where an open file can be replaced, the run holds the tables it loaded open until it is over:
// the replaced tables are freed after the marker and the release, off the game's path. Where it
// cannot, each is closed before the moves.
TEST(Durability, TheOldTablesAreClosedOnceTheRunIsOver) {
  test::TScratchDir dir;
  test::WriteTables(MakeFixture(5).Old);
  test::TFaultyPlatform files;
  ASSERT_EQ(RunQuietly(), ExitDone);
  const std::vector<std::string>& log = files.Log();
  const size_t first_move =
      IndexOf(log, "MoveOnto " + std::string(Pairs[0].Target) + ">" + Pairs[0].Source);
  const size_t unlock = IndexOf(log, "Unlock ");
  for (const TTablePair& pair : Pairs) {
    const auto last_close =
        std::find(log.rbegin(), log.rend(), "Close " + std::string(pair.Source));
    ASSERT_NE(last_close, log.rend()) << pair.Source;
    const size_t at = static_cast<size_t>(log.rend() - last_close) - 1;
    if (OpenFilesCanBeReplaced()) {
      EXPECT_GT(at, unlock) << pair.Source;
    } else {
      EXPECT_LT(at, first_move) << pair.Source;
    }
  }
}

// The syncs of SyncTogether overlap, and each reports on its own: a file whose sync fails is
// named by its result, the others still become durable.
std::atomic<int> SyncsInFlight{0}, MostSyncsInFlight{0};
intptr_t FailingHandle = -1;

int SlowSync(TFileHandle file) {
  const int now = ++SyncsInFlight;
  for (int most = MostSyncsInFlight;
       now > most && !MostSyncsInFlight.compare_exchange_weak(most, now);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  --SyncsInFlight;
  return file.Value == FailingHandle ? -EIO : 0;  // the waits alone: files open for reading
}

TEST(Durability, SyncsTogetherOverlapAndReportEachFile) {
  test::TScratchDir dir;
  test::WriteTables(MakeFixture(5).Old);
  TPlatform slow = SystemPlatform();
  slow.Sync = SlowSync;
  slow.MakeNamesDurable = SlowSync;
  TFileHandle files[3], directory;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SystemPlatform().OpenRead(WorkingDirectory, Pairs[i].Source, &files[i]), 0);
  }
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  FailingHandle = files[1].Value;
  int results[4] = {1, 1, 1, 1};
  EXPECT_EQ(SyncTogetherOn(slow, files, 3, directory, results), -EIO);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], -EIO);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(results[3], 0);
  EXPECT_EQ(MostSyncsInFlight, 4);
  // Without a directory, its slot says 0.
  FailingHandle = -1;
  EXPECT_EQ(SyncTogetherOn(slow, files, 3, WorkingDirectory, results), 0);
  EXPECT_EQ(results[3], 0);
  for (TFileHandle file : files) SystemPlatform().Close(file);
  SystemPlatform().Close(directory);
}

// One operation that keeps failing on one path before the commit: the run stops with its line,
// removes every new file it made and leaves the old tables with the marker. So on both save
// paths: tables written one after the other, and large ones written at once. A new table whose
// owner or mode cannot be set would be one the game cannot write; a record that cannot be
// written or synced commits nothing.
TEST(PersistentFailures, BeforeTheCommitLeaveTheOldTablesAndTheMarker) {
  struct TCase {
    const char* Call;
    const char* Path;
    int Error;
  };
  std::vector<TCase> cases;
  for (const TTablePair& pair : Pairs) {
    for (const char* call : {"Write", "Sync", "Close", "TakeOwner", "SetPermissions"}) {
      cases.push_back({call, pair.Target, EIO});
    }
    cases.push_back({"CheckReplaceable", pair.Source, EIO});
  }
  cases.push_back({"MakeNamesDurable", StatDirectory, EIO});
  for (const char* call : {"CreateExclusive", "Write", "Sync", "Close"}) {
    cases.push_back({call, CommitRecord, EIO});
  }
  cases.push_back({"TakeOwner", CommitRecord, EIO});
  // Only a record that exists may stay the process's own; one that may not be made is not.
  cases.push_back({"CreateExclusive", CommitRecord, EPERM});
  cases.push_back({"Write", CommitRecord, ENOSPC});
  cases.push_back({"Write", Pairs[1].Target, ENOSPC});
  for (int players : {5, 45000}) {
    const TFixture fixture = MakeFixture(players);
    test::TScratchDir dir;
    for (const TCase& c : cases) {
      const std::string context =
          std::to_string(players) + " players, " + std::string(c.Call) + " " + c.Path;
      test::ResetStatDir(fixture.Old);
      const TDirState expected = test::UnchangedStateWithMarker();
      test::TRunResult run;
      {
        // Write stands for WriteAt too: large tables are written at their offsets.
        test::TInjection injection = test::FailEvery(c.Call, c.Path, c.Error);
        injection.Target = [&](const char* call, const std::string& path) {
          return std::strncmp(call, c.Call, std::strlen(c.Call)) == 0 && path == c.Path;
        };
        test::TFaultyPlatform files(injection);
        run = test::RunInProcess();
      }
      EXPECT_EQ(run.Status, ExitFailed) << context;
      EXPECT_EQ(run.Error, "resort: " + std::string(c.Path) + ": " + ErrorText(c.Error) + "\n")
          << context;
      EXPECT_TRUE(test::ReadStatDir() == expected) << context;
    }
  }
}

// The record's name made durable with it decides the replacement: a failed sync of the directory
// then decides nothing, and is named as the directory's.
TEST(PersistentFailures, AFailedSyncOfTheRecordsNameDecidesNothing) {
  test::TScratchDir dir;
  test::WriteTables(MakeFixture(5).Old);
  const TDirState expected = test::UnchangedStateWithMarker();
  bool created = false;
  test::TInjection injection;
  injection.Mode = test::TFaultMode::FailOnce;
  injection.Call = 1;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    created = created || (std::strcmp(name, "CreateExclusive") == 0 && path == CommitRecord);
  };
  injection.Target = [&](const char* name, const std::string&) {
    return created && std::strcmp(name, "MakeNamesDurable") == 0;
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  ASSERT_TRUE(created);
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, std::string("resort: ") + StatDirectory + ": " + ErrorText(EIO) + "\n");
  EXPECT_TRUE(test::ReadStatDir() == expected);
}

// A write that takes no byte is a full disk, never a reason to write again for ever.
TEST(PersistentFailures, AWriteThatTakesNothingIsAFullDisk) {
  test::TScratchDir dir;
  test::WriteTables(MakeFixture(5).Old);
  const TDirState expected = test::UnchangedStateWithMarker();
  const test::TRunResult run =
      test::RunWithFaults(test::FailEvery("Write", Pairs[1].Target, 0));  // returns 0
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, std::string("resort: ") + Pairs[1].Target + ": " + ErrorText(ENOSPC) + "\n");
  EXPECT_TRUE(test::ReadStatDir() == expected);
}

// What no wait cures ends the run at the first attempt, so that the game waits no longer than
// it must; what may pass is tried again within the budget.
TEST(PersistentFailures, OnlyWhatMayPassIsTriedAgain) {
  struct TCase {
    int Error;
    bool Again;
  };
  for (const TCase c :
       {TCase{EROFS, false}, TCase{EFBIG, false}, TCase{EIO, true}, TCase{ENOSPC, true}}) {
    test::TScratchDir dir;
    test::WriteTables(MakeFixture(5).Old);
    int attempts = 0;
    test::TInjection injection = test::FailEvery("CreateExclusive", Pairs[0].Target, c.Error);
    injection.Observe = [&](int64_t, const char* name, const std::string& path) {
      if (std::strcmp(name, "CreateExclusive") == 0 && path == Pairs[0].Target) ++attempts;
    };
    const test::TRunResult run = test::RunWithFaults(injection);
    EXPECT_EQ(run.Status, ExitFailed) << ErrorText(c.Error);
    // A read-only file system is the directory's, not the new table's.
    const std::string line =
        c.Error == EROFS ? std::string(StatDirectory) + ": " + ErrorText(c.Error) +
                               "; a run must be able to search it and to create, rename and "
                               "remove files in it"
                         : std::string(Pairs[0].Target) + ": " + ErrorText(c.Error);
    EXPECT_EQ(run.Error, "resort: " + line + "\n");
    EXPECT_EQ(attempts > 1, c.Again) << ErrorText(c.Error) << ": " << attempts << " attempts";
  }
}

// A marker that could not be written at the first attempt is written again: the game waits for
// it.
TEST(Marker, AFailureThatMayPassIsTriedAgain) {
  for (const char* call : {"CreateExclusive", "Write"}) {
    test::TScratchDir dir;
    const TFixture fixture = MakeFixture(5);
    test::WriteTables(fixture.Old);
    test::TInjection injection = test::FailEvery(call, CompletionMarker, EIO);
    injection.Mode = test::TFaultMode::FailOnce;
    const test::TRunResult run = test::RunWithFaults(injection);
    EXPECT_EQ(run.Status, ExitDone) << call << "\n" << run.Error;
    EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << call;
  }
}

// A read that failed never stands for a table's bytes, even where the tables are old enough to
// be checked by their status alone before the commit: the table is read again.
TEST(PersistentFailures, AFailedReadIsNeverTakenForATablesBytes) {
  for (int players : {5, 45000}) {
    const TFixture fixture = MakeFixture(players);
    for (const TTablePair& pair : Pairs) {
      const std::string context = std::to_string(players) + " players, " + pair.Source;
      test::TScratchDir dir;
      test::WriteTables(fixture.Old);
      test::TInjection injection;
      injection.Mode = test::TFaultMode::FailOnce;
      injection.Call = 1;
      injection.Target = [&](const char* name, const std::string& path) {
        return std::strncmp(name, "Read", 4) == 0 && path == pair.Source;
      };
      const int64_t later = SystemPlatform().FileTimeNow() + 3600 * FileTimeUnitsPerSecond();
      injection.FileTimeNow = [later] { return later; };
      const test::TRunResult run = test::RunWithFaults(injection);
      EXPECT_EQ(run.Status, ExitDone) << context << "\n" << run.Error;
      EXPECT_TRUE(test::ReadStatDir() == test::FinishedState(fixture.New)) << context;
    }
  }
}

test::TRunResult RunOnce() {
  test::TFaultyPlatform files;
  return test::RunInProcess();
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteTables(Fixture.Old); }
  test::TScratchDir Dir;
  const TFixture Fixture = MakeFixture(4);
};

TEST_F(ReplaceTest, ACompleteRunLeavesTheMarkerAndNothingElse) {
  test::TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Fixture.New));
}

TEST_F(ReplaceTest, SymlinksUnderTheNewNamesAndTheMarkerAreNeverFollowed) {
  RESORT_POSIX_ONLY("symlinks, which wine hides");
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
  test::TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/nmod.txt: Is a directory\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST_F(ReplaceTest, ADirectoryInTheWayOfTheMarker) {
  test::MakeDirectory("quorel/stat/sortend.txt");
  test::TRunResult run = RunOnce();
  EXPECT_EQ(run.Status, ExitMarkerFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/sortend.txt: Is a directory\n");
  TDirState expected = test::FinishedState(Fixture.New);
  expected["sortend.txt"] = "";  // still the directory
  EXPECT_EQ(test::ReadStatDir(), expected);
}

// A FIFO opens for writing only while it has a reader, and a socket never does: each is
// reported as what it is, whether the open succeeds or not, and left in place.
TEST(Marker, ANameThatIsNoRegularFileIsReported) {
  RESORT_POSIX_ONLY("FIFOs and sockets");
  enum class TNode { FifoWithAReader, FifoWithoutAReader, Socket };
  const struct {
    const char* Name;
    TNode Node;
  } cases[] = {{"a FIFO with a reader", TNode::FifoWithAReader},
               {"a FIFO without a reader", TNode::FifoWithoutAReader},
               {"a socket", TNode::Socket}};
  const TFixture fixture = MakeFixture(4);
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      const std::string context = std::string(c.Name) + (binary ? ", the binary" : ", in process");
      test::TScratchDir dir;
      test::WriteTables(fixture.Old);
      std::optional<test::THeldFifo> reader;
      if (c.Node == TNode::Socket) {
        test::MakeSocket(CompletionMarker);
      } else {
        test::MakeFifo(CompletionMarker);
      }
      if (c.Node == TNode::FifoWithAReader) reader.emplace(CompletionMarker);
      test::TProgramResult run;
      if (binary) {
        run = test::RunProgram(RESORT_BINARY, dir.Path());
      } else {
        const test::TRunResult in_process = RunOnce();
        run = {in_process.Status, in_process.Error};
      }
      EXPECT_EQ(run.Status, ExitMarkerFailed) << context;
      EXPECT_EQ(run.Error, "resort: quorel/stat/sortend.txt: is not a regular file\n") << context;
      TDirState expected = test::FinishedState(fixture.New);
      expected["sortend.txt"] = "<unreadable>";  // still the FIFO or the socket
      EXPECT_EQ(test::ReadStatDir(), expected) << context;
    }
  }
}

// An empty new table beside a missing table is what a run over missing tables leaves when it
// is stopped before its renames: no data of a cut-short replacement, so the run goes on.
TEST_F(ReplaceTest, AnEmptyNewTableBesideAMissingTableIsNoCutShortReplacement) {
  test::RemoveTree("quorel/stat/modscore.txt");
  test::WriteFile("quorel/stat/nmod.txt", "");
  EXPECT_EQ(RunOnce().Status, ExitDone);
  TTables sorted = Fixture.New;
  sorted.Modscore = "";
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(sorted));
}

TEST_F(ReplaceTest, ACutShortReplacementIsRefused) {
  test::RemoveTree("quorel/stat/winners.txt");
  test::WriteFile("quorel/stat/nwin.txt", *Fixture.New.Winners);
  const TDirState expected = test::UnchangedStateWithMarker();
  test::TRunResult run = RunOnce();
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
  test::TFaultyPlatform files(test::FailEvery("MoveOnto", "", EIO));
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/nwin.txt: Input/output error; the next run completes the "
            "replacement\n");
  EXPECT_FALSE(test::Exists(CompletionMarker));
  for (const std::string& call : files.Log()) {
    EXPECT_TRUE(call.rfind("OpenRead", 0) == std::string::npos ||
                call == std::string("OpenRead ") + CommitRecord)
        << call;
  }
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
  std::optional<test::THeldStatLock> held(std::in_place, false);  // as a first run holds it
  test::TChild second(RESORT_BINARY, {}, dir.Path());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second.Poll(), std::nullopt);
  EXPECT_FALSE(test::Exists(CompletionMarker));
  held.reset();
  EXPECT_EQ(second.Wait(), ExitDone);
  EXPECT_EQ(second.Error(), "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New));
}

TEST(Directory, RunsStartedTogetherLeaveSortedTables) {
  test::TScratchDir dir;
  const TFixture fixture = MakeFixture(2000);
  for (int round = 0; round < 5; ++round) {
    test::ResetStatDir(fixture.Old);
    std::vector<std::unique_ptr<test::TChild>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(
          std::make_unique<test::TChild>(RESORT_BINARY, std::vector<std::string>{}, dir.Path()));
    }
    for (auto& run : runs) EXPECT_EQ(run->Wait(), ExitDone);
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(fixture.New));
  }
}

}  // namespace
}  // namespace resort
