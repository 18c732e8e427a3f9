// The run in a hostile environment: a standard error that is broken or blocked, a file-size
// limit, links under the marker's name, tables that change under the run, a run as root, file
// systems without locks, and readers that want a consistent set of tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/report.h"
#include "commit/layout.h"
#include "resort/resort.h"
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

const test::TTables& Unsorted = test::ThreeUnsorted;
const test::TTables& Sorted = test::ThreeSorted;
// scores.txt one line short of the others: refused with status 4.
const test::TTables Misaligned = {Lines({"ann", "bob", "cid"}), Lines({"5", "7"}),
                                  Lines({"1", "2", "3"}), std::nullopt, std::nullopt};
const char* const MisalignedLine =
    "resort: quorel/stat/scores.txt: holds 2 lines, the other tables hold 3\n";

// A standard error whose reader is gone fails the write and nothing else; one that nobody
// reads holds the process only after the disk is settled and the lock released.
TEST(StandardError, ABrokenPipeNeitherEndsTheRunNorLosesTheMarker) {
  RESORT_POSIX_ONLY("POSIX pipes and signals");
  test::TScratchDir dir;
  test::WriteTables(Misaligned);
  const TDirState expected = test::UnchangedStateWithMarker();
  test::TProgramOptions options;
  options.StandardError = test::TStandardError::BrokenPipe;
  EXPECT_EQ(test::RunProgram(RESORT_BINARY, dir.Path(), options).Status, ExitRefused);
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST(StandardError, AFullPipeHoldsNeitherTheTablesNorTheMarkerNorTheLock) {
  RESORT_POSIX_ONLY("POSIX pipes");
  test::TScratchDir dir;
  test::WriteTables(Misaligned);
  const TDirState expected = test::UnchangedStateWithMarker();
  test::TProgramOptions options;
  options.StandardError = test::TStandardError::FullPipe;
  test::TChild run(RESORT_BINARY, {}, dir.Path(), options);
  for (int wait = 0; wait < 200 && !(test::Exists(CompletionMarker) && test::IsStatLockFree());
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(run.Poll(), std::nullopt) << "the run did not wait for its standard error";
  EXPECT_EQ(test::ReadStatDir(), expected);
  EXPECT_TRUE(test::IsStatLockFree());
  EXPECT_EQ(run.Wait(), ExitRefused);
  EXPECT_NE(run.Error().find(MisalignedLine), std::string::npos);
}

TEST(StandardError, AFileSizeLimitFailsTheSaveAndChangesNothing) {
  RESORT_POSIX_ONLY("a POSIX file-size limit");
  test::TScratchDir dir;
  const std::string name(5000, 'n');
  test::WriteTables(
      {Lines({"short", name}), Lines({"1", "2"}), std::nullopt, std::nullopt, std::nullopt});
  const TDirState expected = test::UnchangedStateWithMarker();
  test::TProgramOptions options;
  options.FileSizeLimit = 4096;
  test::TProgramResult run = test::RunProgram(RESORT_BINARY, dir.Path(), options);
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/nwin.txt: File too large\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

// A wait for another run's lock spends none of the retry budget.
TEST(RetryBudget, StartsWhenTheLockIsHeld) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::TInjection injection;
  injection.LockWaitMilliseconds = 60 * 1000;
  injection.Mode = test::TFaultMode::FailOnce;
  injection.Call = 1;
  injection.Error = EBUSY;
  injection.Target = [](const char* name, const std::string& path) {
    return std::strcmp(name, "CreateExclusive") == 0 && path == "quorel/stat/nwin.txt";
  };
  test::TFaultyPlatform files(injection);
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

TEST(Marker, AFileWithAnotherNameIsNeverWrittenThrough) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::WriteFile("other.txt", "keep");
  test::MakeHardLink("other.txt", CompletionMarker);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(ReadFile("other.txt"), "keep");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

TEST(Marker, AFailureAfterARefusalIsReportedOnASecondLine) {
  test::TScratchDir dir;
  test::WriteTables(Misaligned);
  test::MakeDirectory(CompletionMarker);
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error,
            std::string(MisalignedLine) + "resort: quorel/stat/sortend.txt: Is a directory\n");
}

// Another process adds a player to the five tables while the run sorts (after they were
// loaded): the run must not lose that player.
void AddPlayer(int k) {
  const std::string n = std::to_string(k);
  test::AppendFile("quorel/stat/winners.txt", Lines({"new" + n}));
  test::AppendFile("quorel/stat/scores.txt", Lines({"6" + n}));
  test::AppendFile("quorel/stat/modscore.txt", Lines({"m" + n}));
  test::AppendFile("quorel/stat/numgames.txt", Lines({"g" + n}));
  test::AppendFile("quorel/stat/winnum.txt", Lines({"w" + n}));
}

test::TInjection AddingPlayersWhileSaving(int* added, int most) {
  test::TInjection injection;
  injection.Observe = [added, most](int64_t, const char* name, const std::string& path) {
    if (std::strcmp(name, "CreateExclusive") == 0 && path == "quorel/stat/nwin.txt" &&
        *added < most) {
      AddPlayer((*added)++);
    }
  };
  return injection;
}

TEST(ChangedTables, ALineAddedDuringTheRunIsSortedIn) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  int added = 0;
  test::TFaultyPlatform files(AddingPlayersWhileSaving(&added, 1));
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({Lines({"new0", "bob", "cid", "ann"}), Lines({"60", "7", "6", "5"}),
                                 Lines({"m0", "b", "c", "a"}), Lines({"g0", "2", "3", "1"}),
                                 Lines({"w0", "y", "z", "x"})}));
}

TEST(ChangedTables, TablesThatKeepChangingAreLeftAsTheOtherProcessLeftThem) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  int added = 0;
  test::TFaultyPlatform files(AddingPlayersWhileSaving(&added, 1000000));
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/winners.txt: changed while it was being sorted\n");
  EXPECT_GT(added, 2);  // it tried again
  test::TDirState expected;
  {
    test::TScratchDir model;
    test::WriteTables(Unsorted);
    for (int k = 0; k < added; ++k) AddPlayer(k);
    expected = test::UnchangedStateWithMarker();
  }
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST(ChangedTables, AMissingTableThatAppearsIsAChange) {
  test::TScratchDir dir;
  test::WriteTables({Unsorted.Winners, Unsorted.Scores, std::nullopt, std::nullopt, std::nullopt});
  bool written = false;
  test::TInjection injection;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    if (!written && std::strcmp(name, "CreateExclusive") == 0 && path == "quorel/stat/nwin.txt") {
      test::WriteFile("quorel/stat/winnum.txt", *Unsorted.Winnum);
      written = true;
    }
  };
  test::TFaultyPlatform files(injection);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(ReadFile("quorel/stat/winnum.txt"), Sorted.Winnum);
}

// The game rewrites a table by removing it and writing it again: a run that looks at it while it
// is gone, as it checks the table's status or opens it to compare its bytes (where the loaded
// file was closed, as on Windows), takes that for a change, loads the tables again and sorts in
// what the game added.
TEST(ChangedTables, ATableThatIsGoneForAMomentIsAChange) {
  for (const char* call : {"PathStatus", "OpenRead"}) {
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    const std::string aside = "quorel/stat/scores.txt.aside";
    bool saved = false;
    int step = 0;  // 1: scores.txt is gone; 2: it is back, with a player added to every table
    test::TInjection injection;
    injection.Observe = [&](int64_t, const char* name, const std::string& path) {
      if (step == 1) {
        std::filesystem::rename(aside, "quorel/stat/scores.txt");
        AddPlayer(0);
        step = 2;
      }
      saved = saved || (std::strcmp(name, "Sync") == 0 && path == "quorel/stat/nnwin.txt");
      if (saved && step == 0 && std::strcmp(name, call) == 0 && path == "quorel/stat/scores.txt") {
        std::filesystem::rename("quorel/stat/scores.txt", aside);
        step = 1;
      }
    };
    const test::TRunResult run = test::RunWithFaults(injection);
    EXPECT_EQ(run.Status, ExitDone) << call << "\n" << run.Error;
    if (step == 0 && std::strcmp(call, "OpenRead") == 0) {
      // The table is compared through the file that was loaded, which is still open (POSIX).
      EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
      continue;
    }
    EXPECT_EQ(step, 2) << call;
    EXPECT_EQ(test::ReadStatDir(),
              test::FinishedState({Lines({"new0", "bob", "cid", "ann"}),
                                   Lines({"60", "7", "6", "5"}), Lines({"m0", "b", "c", "a"}),
                                   Lines({"g0", "2", "3", "1"}), Lines({"w0", "y", "z", "x"})}))
        << call;
  }
}

// quorel/stat moved aside while a run writes its new tables, and a copy put where it stood: the
// run holds the directory it opened and locked, so it finishes there, and the copy, which it
// never loaded, is left as it was.
TEST(MovedDirectory, TheRunFinishesInTheDirectoryItLocked) {
  if (test::RunsUnderWine()) {
    GTEST_SKIP() << "wine resolves a directory's handle to the path it was opened by";
  }
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  const TDirState copy = test::ReadStatDir();
  bool moved = false;
  test::TInjection injection;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    if (!moved && std::strcmp(name, "CreateExclusive") == 0 && path.ends_with("nwin.txt")) {
      std::filesystem::rename("quorel/stat", "quorel/moved");
      test::MakeDirectory("quorel/stat");
      test::WriteTables(Unsorted);
      moved = true;
    }
  };
  {
    test::TFaultyPlatform files(injection);
    EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(test::ReadStatDir(), copy);
  std::filesystem::rename("quorel/stat", "quorel/copy");
  std::filesystem::rename("quorel/moved", "quorel/stat");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

// Run by root in a game directory that belongs to the game's user, the run must leave every
// file the game's own: its next run, as that user, must succeed. A table that did not exist
// (a fresh game directory, or a table the game never writes) is created as the directory's
// owner's, as the marker is.
TEST(Owners, ARunAsRootLeavesTheGamesFilesTheGames) {
  RESORT_POSIX_ONLY("POSIX owners");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to give files away";
  struct TCase {
    const char* What;
    test::TTables Tables;
    test::TTables Sorted;
  };
  const TCase cases[] = {
      {"every table", Unsorted, Sorted},
      {"modscore.txt missing",
       {Unsorted.Winners, Unsorted.Scores, std::nullopt, Unsorted.Numgames, Unsorted.Winnum},
       {Sorted.Winners, Sorted.Scores, "", Sorted.Numgames, Sorted.Winnum}},
      {"a fresh game directory", {}, {"", "", "", "", ""}},
  };
  const test::TOwnerIds game = {4321, 4321};
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    test::WriteTables(c.Tables);
    // The game's user may not reach the build tree (a clone in root's own 0700 directory): it
    // runs a copy in the scratch directory.
    const std::string binary = test::StageProgram(RESORT_BINARY, dir.Path());
    test::SetFileOwner("quorel/stat", game);
    for (int i = 0; i < PairCount; ++i) {
      if (test::TableOf(c.Tables, i)) test::SetFileOwner(Pairs[i].Source, game);
    }
    test::TProgramResult run = test::RunProgram(binary, dir.Path());
    ASSERT_EQ(run.Status, ExitDone) << c.What << "\n" << run.Error;
    for (int i = 0; i < PairCount; ++i) {
      EXPECT_EQ(test::FileOwner(Pairs[i].Source), game) << c.What << ": " << Pairs[i].Source;
      EXPECT_EQ(test::FileMode(Pairs[i].Source), test::TableOf(c.Tables, i) ? 0644u : 0600u)
          << c.What << ": " << Pairs[i].Source;
    }
    EXPECT_EQ(test::FileOwner(CompletionMarker), game) << c.What;
    test::WriteTables(c.Tables);  // the game plays on
    test::TProgramOptions as_game;
    as_game.User = game.User;
    run = test::RunProgram(binary, dir.Path(), as_game);
    if (run.Status == 127) {
      GTEST_SKIP() << "the game's user cannot enter the scratch directory " << dir.Path()
                   << " (a private TMPDIR)";
    }
    EXPECT_EQ(run.Status, ExitDone) << c.What << "\n" << run.Error;
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(c.Sorted)) << c.What;
  }
}

// The record of a run as root that was interrupted after its commit is the game's too: the
// game's own next run reads it and completes the replacement.
TEST(Owners, ARecordLeftByRootIsTheGames) {
  RESORT_POSIX_ONLY("POSIX owners");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to give files away";
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  const std::string binary = test::StageProgram(RESORT_BINARY, dir.Path());
  const test::TOwnerIds game = {4321, 4321};
  test::SetFileOwner("quorel/stat", game);
  for (const TTablePair& pair : Pairs) test::SetFileOwner(pair.Source, game);
  ASSERT_EQ(test::RunWithFaults(test::FailEvery("MoveOnto", "", EIO)).Status, ExitFailed);
  ASSERT_TRUE(test::Exists(CommitRecord));
  EXPECT_EQ(test::FileOwner(CommitRecord), game);
  test::TProgramOptions as_game;
  as_game.User = game.User;
  const test::TProgramResult run = test::RunProgram(binary, dir.Path(), as_game);
  if (run.Status == 127) GTEST_SKIP() << "the game's user cannot enter " << dir.Path();
  EXPECT_EQ(run.Status, ExitDone) << run.Error;
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

// After an interrupted run, the game adds a player; a run as root carries the player's lines over
// and completes the replacement, every table still the game's, and the game's own next run
// succeeds.
TEST(Owners, ACarryAsRootLeavesTheGamesTablesTheGames) {
  RESORT_POSIX_ONLY("POSIX owners");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to give files away";
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  const std::string binary = test::StageProgram(RESORT_BINARY, dir.Path());
  const test::TOwnerIds game = {4321, 4321};
  test::SetFileOwner("quorel/stat", game);
  for (const TTablePair& pair : Pairs) test::SetFileOwner(pair.Source, game);
  {
    test::TInjection injection = test::FailEvery("MoveOnto", "", EIO);
    injection.Target = [made = 0](const char* name, const std::string&) mutable {
      return std::strcmp(name, "MoveOnto") == 0 && ++made > 1;
    };
    ASSERT_EQ(test::RunWithFaults(injection).Status, ExitFailed);
  }
  const char* player[PairCount] = {"dan", "1", "d", "4", "w"};
  for (int i = 0; i < PairCount; ++i) test::AppendFile(Pairs[i].Source, Lines({player[i]}));
  test::TProgramResult run = test::RunProgram(binary, dir.Path());
  ASSERT_EQ(run.Status, ExitDone) << run.Error;
  for (const TTablePair& pair : Pairs) {
    EXPECT_EQ(test::FileOwner(pair.Source), game) << pair.Source;
    EXPECT_EQ(test::FileMode(pair.Source), 0644u) << pair.Source;
  }
  test::TProgramOptions as_game;
  as_game.User = game.User;
  test::WriteTables(Unsorted);
  run = test::RunProgram(binary, dir.Path(), as_game);
  if (run.Status == 127) GTEST_SKIP() << "the game's user cannot enter " << dir.Path();
  EXPECT_EQ(run.Status, ExitDone) << run.Error;
}

// A directory that the game's user cannot search or write, or a read-only mount, is named as
// the directory, by the real program: nothing changes, and the marker cannot be written
// either.
TEST(Directory, OneThatTheRunCannotUseIsNamedAsTheDirectory) {
  RESORT_POSIX_ONLY("POSIX permissions and mounts");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to run as the game's user and to mount";
  struct TCase {
    const char* What;
    unsigned Mode;  // of quorel/stat; 0: mounted read-only, the run as root
    const char* Error;
  };
  const TCase cases[] = {
      {"not searchable", 0644, ErrorText(EACCES)},
      {"not writable", 0555, ErrorText(EACCES)},
      {"a read-only mount", 0, ErrorText(EROFS)},
  };
  const test::TOwnerIds game = {4321, 4321};
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    const std::string binary = test::StageProgram(RESORT_BINARY, dir.Path());
    test::SetFileOwner("quorel/stat", game);
    for (const TTablePair& pair : Pairs) test::SetFileOwner(pair.Source, game);
    const TDirState before = test::ReadStatDir();
    test::TProgramOptions options;
    if (c.Mode) {
      test::SetFileMode("quorel/stat", c.Mode);
      options.User = game.User;
    } else if (!test::MountReadOnly(dir.Path() + "/quorel/stat")) {
      GTEST_SKIP() << "this process may not mount";
    }
    const test::TProgramResult run = test::RunProgram(binary, dir.Path(), options);
    if (c.Mode) test::SetFileMode("quorel/stat", 0755);
    if (!c.Mode) test::Unmount(dir.Path() + "/quorel/stat");
    if (run.Status == 127) GTEST_SKIP() << "the game's user cannot enter " << dir.Path();
    EXPECT_EQ(run.Status, ExitFailed) << c.What;
    EXPECT_EQ(run.Error, std::string("resort: quorel/stat: ") + c.Error +
                             "; a run must be able to search it and to create, rename and remove "
                             "files in it\nresort: quorel/stat/sortend.txt: " +
                             c.Error + "\n")
        << c.What;
    EXPECT_EQ(test::ReadStatDir(), before) << c.What;
  }
}

TEST(Owners, WhereTheOwnerCannotBeChangedTheFileStaysOurs) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::TFaultyPlatform files(test::FailEvery("TakeOwner", "", EPERM));
  test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

TEST(Lock, AFileSystemWithoutLocksRunsUnlockedAndOtherFailuresStop) {
  struct TCase {
    int Error;
    int Status;
    const char* Line;
  };
  const TCase cases[] = {
      {ENOLCK, ExitDone, ""},
      {EOPNOTSUPP, ExitDone, ""},
      {ENOSYS, ExitDone, ""},
      {EINVAL, ExitDone, ""},
      {EIO, ExitFailed, "resort: quorel/stat: Input/output error\n"},
  };
  for (const TCase& c : cases) {
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    const TDirState before = test::ReadStatDir();
    test::TFaultyPlatform files(test::FailEvery("LockDirectory", "", c.Error));
    test::TRunResult run = test::RunInProcess();
    EXPECT_EQ(run.Status, c.Status) << c.Error;
    EXPECT_EQ(run.Error, c.Line) << c.Error;
    EXPECT_EQ(test::ReadStatDir(), c.Status == ExitDone ? test::FinishedState(Sorted) : before)
        << c.Error;
  }
}

// A reader that holds the directory's shared lock while it reads sees the five tables all
// old or all new, never some of each.
TEST(Lock, AReaderHoldingTheSharedLockSeesAConsistentSet) {
  test::TScratchDir dir;
  std::vector<std::string> names, scores;
  for (int k = 0; k < 3000; ++k) {
    names.push_back("player" + std::to_string(k));
    scores.push_back(std::to_string(k % 17));
  }
  const test::TTables old_tables = {Lines(names), Lines(scores), Lines(names), Lines(names),
                                    Lines(names)};
  int reads = 0;
  for (int round = 0; round < 10; ++round) {
    test::ResetStatDir(old_tables);
    test::TChild run(RESORT_BINARY, {}, dir.Path());
    while (!run.Poll()) {
      test::THeldStatLock reading(true);
      const TDirState state = test::ReadStatDir();
      const bool old_winners = state.at("winners.txt") == *old_tables.Winners;
      for (const char* table : {"modscore.txt", "numgames.txt", "winnum.txt"}) {
        ASSERT_EQ(state.at(table) == *old_tables.Winners, old_winners) << table;
      }
      ++reads;
    }
    EXPECT_EQ(run.Wait(), ExitDone);
  }
  EXPECT_GT(reads, 10);
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A table larger than a run may hold (2 GiB) is refused before anything is written, and without
// its bytes being read.
TEST(LargeTables, ATableOfTwoGibibytesIsRefusedUnread) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::ResizeFile("quorel/stat/numgames.txt", uint64_t{1} << 31);  // sparse
  int64_t read = 0;
  test::TInjection injection;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    read += std::strncmp(name, "Read", 4) == 0 && path == "quorel/stat/numgames.txt";
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error, "resort: quorel/stat/numgames.txt: is larger than 2147483647 bytes\n");
  EXPECT_EQ(read, 0);
  EXPECT_EQ(test::ListDirectory(StatDirectory),
            (std::vector<std::string>{"modscore.txt", "numgames.txt", "scores.txt", "sortend.txt",
                                      "winners.txt", "winnum.txt"}));
  EXPECT_EQ(std::filesystem::file_size("quorel/stat/numgames.txt"), uint64_t{1} << 31);
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Unsorted.Scores);
}

}  // namespace
}  // namespace resort
