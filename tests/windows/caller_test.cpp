// resort.exe as the game starts it on Windows: with tables the game holds open, files that are
// read-only, a marker that cannot be written, and a console interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/report.h"
#include "files/layout.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/faulty_platform.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/system.h"
#include "windows/windows_support.h"

namespace resort {
namespace {

using test::Lines;
using test::TDirState;

const test::TTables& Unsorted = test::ThreeUnsorted;
const test::TTables& Sorted = test::ThreeSorted;

// resort.exe: the build tree's, or the copy that cmake/wine-run-as.sh staged where an ordinary
// user can run it.
const char* Binary() {
  const char* staged = std::getenv("RESORT_STAGED_BINARY");
  return staged ? staged : RESORT_BINARY;
}

// The full 32-bit exit code, as GetExitCodeProcess gives it to the game.
int64_t ExitCodeOf(int status) {
  return int64_t{static_cast<uint32_t>(status)};
}

class Caller : public ::testing::Test {
 protected:
  void TearDown() override { test::ClearReadOnlyUnder(test::Wide(Dir.Path())); }
  test::TScratchDir Dir;
};

// The game holds winners.txt open while it starts the run, in each way that bars the move onto
// it: the run changes nothing, says who holds the table, and still writes the marker. A holder
// that shares nothing keeps the run from reading the table at all.
TEST_F(Caller, ATableHeldOpenWithoutSharingDeletionIsLeftAsItWas) {
  const char* const held =
      "resort: quorel/stat/winners.txt: another program holds it open, or the one that started "
      "resort, through an inherited handle\n";
  const char* const unreadable = "resort: quorel/stat/winners.txt: Device or resource busy\n";
  struct TCase {
    const char* What;
    DWORD Share;
    bool Inherited;  // resort.exe holds it itself, through a handle inherited from the game
    const char* Line;
  };
  const TCase cases[] = {
      {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, false, held},
      {"shared for nothing", 0, false, unreadable},
      {"shared for reading", FILE_SHARE_READ, false, held},
      {"inherited, shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, true, held},
  };
  for (const TCase& c : cases) {
    test::ResetStatDir(Unsorted);
    const TDirState expected = test::UnchangedStateWithMarker();
    std::optional<test::TChild> run;
    {
      test::THolder game("quorel/stat/winners.txt", GENERIC_READ | GENERIC_WRITE, c.Share,
                         c.Inherited);
      ASSERT_TRUE(game.IsOpen()) << c.What;
      run.emplace(Binary(), std::vector<std::string>{}, Dir.Path());
      if (c.Inherited) game.Close();  // only resort.exe holds it now
      if (!c.Inherited) run->Wait();
    }
    EXPECT_EQ(run->Wait(), ExitFailed) << c.What;
    EXPECT_EQ(test::AsTestLines(run->Error()), c.Line) << c.What;
    EXPECT_EQ(test::ReadStatDir(), expected) << c.What;
  }
}

TEST_F(Caller, AMarkerThatCannotBeWrittenExitsWithMinusOne) {
  test::WriteTables(Unsorted);
  test::MakeDirectory(CompletionMarker);
  const test::TProgramResult run = test::RunProgram(Binary(), Dir.Path());
  EXPECT_EQ(run.Status, 0xFFFFFFFF);
  EXPECT_EQ(run.Status, ExitCodeOf(ExitMarkerFailed));
  EXPECT_EQ(run.Error, "resort: quorel/stat/sortend.txt: Is a directory\n");
}

// Whether a file with the read-only attribute refuses to be opened for writing here: wine run
// by root lets it be written (not removed), so only a run as an ordinary user shows it all.
bool ReadOnlyBarsWriting() {
  test::WriteFile("quorel/probe.txt", "");
  test::SetAttributes("quorel/probe.txt", FILE_ATTRIBUTE_READONLY);
  HANDLE file =
      ::CreateFileW(L"quorel\\probe.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool barred = file == INVALID_HANDLE_VALUE;
  if (!barred) ::CloseHandle(file);
  test::SetAttributes("quorel/probe.txt", FILE_ATTRIBUTE_NORMAL);
  test::RemoveTree("quorel/probe.txt");
  return barred;
}

// Each file that the run removes, rewrites or replaces, left read-only (by a copy from a CD, an
// archive, a cautious user): the run ends as it ends on POSIX.
TEST(ReadOnly, EveryFileTheRunRemovesRewritesOrReplacesMayBeReadOnly) {
  struct TCase {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Files;  // written after the tables
    const char* ReadOnly;
  };
  const TCase cases[] = {
      {"a stale new table", {{"quorel/stat/nwin.txt", "stale\r\n"}}, "quorel/stat/nwin.txt"},
      {"the marker", {{CompletionMarker, "an older marker"}}, CompletionMarker},
      {"a table", {}, "quorel/stat/winners.txt"},
      {"the commit record",
       {{"quorel/stat/nwin.txt", *Sorted.Winners},
        {"quorel/stat/nscores.txt", *Sorted.Scores},
        {"quorel/stat/nmod.txt", *Sorted.Modscore},
        {"quorel/stat/nnumg.txt", *Sorted.Numgames},
        {"quorel/stat/nnwin.txt", *Sorted.Winnum},
        {CommitRecord, ""}},
       CommitRecord},
  };
  test::TScratchDir dir;
  if (!ReadOnlyBarsWriting()) {
    if (std::getenv("RESORT_READ_ONLY_ENFORCED")) {
      FAIL() << "this run was to show the read-only attribute enforced, and it is not";
    }
    std::printf("wine as root writes read-only files: only removals are barred in this run\n");
  }
  for (const TCase& c : cases) {
    test::ClearReadOnlyUnder(test::Wide(dir.Path()));
    test::ResetStatDir(Unsorted);
    for (const auto& [path, bytes] : c.Files) test::WriteFile(path, bytes);
    test::SetAttributes(c.ReadOnly, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(test::Attributes(c.ReadOnly) & FILE_ATTRIBUTE_READONLY, 0u) << c.What;
    const test::TProgramResult run = test::RunProgram(Binary(), dir.Path());
    EXPECT_EQ(run.Status, ExitDone) << c.What;
    EXPECT_EQ(run.Error, "") << c.What;
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted)) << c.What;
  }
  test::ClearReadOnlyUnder(test::Wide(dir.Path()));
}

// Windows refuses to move a file onto a read-only one (wine moves it): the fault layer refuses
// as Windows does, and the run must clear the attribute in its check, before the commit.
TEST(ReadOnly, ATableIsClearedBeforeTheCommitSoThatTheMoveOntoItGoesThrough) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::WriteFile("quorel/stat/nwin.txt", *Sorted.Winners);
  test::SetAttributes("quorel/stat/winners.txt", FILE_ATTRIBUTE_READONLY);
  test::TInjection injection;
  injection.MovesOntoReadOnlyFail = true;
  test::TRunResult run;
  std::vector<std::string> log;
  {
    test::TFaultyPlatform files(injection);
    // The layer refuses as Windows would.
    ASSERT_EQ(
        Platform().MoveOnto(WorkingDirectory, "quorel/stat/nwin.txt", "quorel/stat/winners.txt"),
        -EBUSY);
    run = test::RunInProcess();
    log = files.Log();
  }
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
  auto find = [&](const std::string& call) {
    return std::find(log.begin(), log.end(), call) - log.begin();
  };
  const auto cleared = find("ClearReadOnly quorel/stat/winners.txt");
  const auto committed = find("CreateExclusive " + std::string(CommitRecord));
  EXPECT_LT(cleared, static_cast<long>(log.size()));
  EXPECT_LT(cleared, committed);
  test::ClearReadOnlyUnder(test::Wide(dir.Path()));
}

// The interruption itself comes from outside (tests/windows/interrupt.sh): no Windows program
// can send a console event without a console. This scenario holds the statistics directory's
// lock, so that the run it starts waits; once the run has the directory open (and its handler
// is in place), it writes a name of the run's own program to the file `ready` names, waits for
// the run to end and checks what it left. Its status is 0 when all is as it must be.
bool RunHoldsTheDirectory() {
  HANDLE probe = ::CreateFileW(L"quorel\\stat", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

int Fails(const char* what) {
  std::fprintf(stderr, "interrupted run: %s\n", what);
  return 1;
}

const test::TScenarioRegistration InterruptedRun(
    "interrupted-run", [](const std::vector<std::string>& arguments) {
      test::TScratchDir dir;
      test::WriteTables(Unsorted);
      const TDirState before = test::ReadStatDir();
      // A copy of its own, which the script finds by the scratch directory in its command line.
      const std::string leaf = dir.Path().substr(dir.Path().find_last_of("\\/") + 1);
      const std::string program = dir.Path() + "\\resort.exe";
      if (!::CopyFileW(test::Wide(Binary()).c_str(), test::Wide(program).c_str(), TRUE)) {
        return Fails("cannot copy resort.exe");
      }
      TFileHandle directory;
      TLockHandle lock;
      if (SystemPlatform().OpenDirectory(StatDirectory, &directory) != 0 ||
          SystemPlatform().LockDirectory(directory, &lock) != 0) {
        return Fails("cannot lock quorel/stat");
      }
      SystemPlatform().Close(directory);  // the lock stays; the probe needs the directory free
      std::optional<int64_t> status;
      {
        test::TChild run(program, {}, dir.Path());
        while (!RunHoldsTheDirectory()) {
          if (run.Poll()) return Fails("the run ended instead of waiting for the lock");
          ::Sleep(5);
        }
        test::WriteFile(arguments.at(0), leaf);
        for (int wait = 0; wait < 6000 && !status; ++wait) {
          ::Sleep(10);
          status = run.Poll();
        }
        if (!status) return Fails("the run was never interrupted");
      }
      SystemPlatform().Unlock(lock);
      int failures = 0;
      if (*status != 0xC000013A) {
        std::fprintf(stderr, "interrupted run: exit code 0x%llX, not 0xC000013A\n",
                     static_cast<unsigned long long>(*status));
        ++failures;
      }
      TDirState after = test::ReadStatDir();
      if (after != before) failures += Fails("quorel/stat changed");
      // Nothing of the interrupted run stands in the next one's way.
      if (test::RunProgram(program, dir.Path()).Status != ExitDone ||
          test::ReadStatDir() != test::FinishedState(Sorted)) {
        failures += Fails("the next run did not re-sort the tables");
      }
      return failures == 0 ? 0 : 1;
    });

}  // namespace
}  // namespace resort
