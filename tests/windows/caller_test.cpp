// resort.exe as the game starts it on Windows: with tables the game holds open, files that are
// read-only, a marker that cannot be written, and a console interruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/report.h"
#include "commit/layout.h"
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

// A game directory of one case under the scratch directory, its quorel\stat made and its files
// reached through the \\?\ form of its full path, so that one past MAX_PATH serves as a short
// one does. `relative` may be several directories deep; all of them go with the object.
class TGameDir {
 public:
  TGameDir(const std::string& under, const std::string& relative)
      : Path(under + "\\" + relative), Top(under + "\\" + relative.substr(0, relative.find('\\'))) {
    test::MakeDirectories(Path + "\\quorel\\stat");
  }
  ~TGameDir() { test::RemoveTreeUnder(test::LongForm(Top)); }
  TGameDir(const TGameDir&) = delete;
  TGameDir& operator=(const TGameDir&) = delete;

  const std::string& GetPath() const { return Path; }
  std::wstring InStat(const std::string& name) const {
    return test::LongForm(Path + "\\quorel\\stat\\" + name);
  }
  void WriteTables(const test::TTables& tables) const {
    const std::optional<std::string>* const bytes[PairCount] = {
        &tables.Winners, &tables.Scores, &tables.Modscore, &tables.Numgames, &tables.Winnum};
    for (int i = 0; i < PairCount; ++i) {
      const std::string name = std::string(Pairs[i].Source).substr(sizeof "quorel/stat/" - 1);
      if (*bytes[i]) {
        EXPECT_TRUE(test::WriteWideFile(InStat(name), **bytes[i])) << name;
      }
    }
  }
  // What its quorel\stat holds, name by name, as test::ReadStatDir gives it.
  TDirState State() const {
    TDirState state;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(InStat("*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return state;
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring wide = found.cFileName;
      const std::string name(wide.begin(), wide.end());  // the run's names are ASCII
      state[name] = test::ReadWideFile(InStat(name)).value_or("<unreadable>");
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return state;
  }

 private:
  std::string Path;
  std::string Top;
};

// How the game holds winners.txt open while resort.exe runs.
struct THold {
  DWORD Access;
  DWORD Share;
  bool Inherited;  // resort.exe holds it itself, through a handle inherited from the game
};

const DWORD EveryShareMode[] = {
    0,
    FILE_SHARE_READ,
    FILE_SHARE_WRITE,
    FILE_SHARE_DELETE,
    FILE_SHARE_READ | FILE_SHARE_WRITE,
    FILE_SHARE_READ | FILE_SHARE_DELETE,
    FILE_SHARE_WRITE | FILE_SHARE_DELETE,
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
};

std::string Describe(const THold& hold) {
  std::string text = hold.Inherited ? "inherited, " : "held by the game, ";
  text += hold.Access & GENERIC_WRITE ? "reading and writing, sharing" : "reading, sharing";
  if (hold.Share & FILE_SHARE_READ) text += " reading";
  if (hold.Share & FILE_SHARE_WRITE) text += " writing";
  if (hold.Share & FILE_SHARE_DELETE) text += " deletion";
  if (hold.Share == 0) text += " nothing";
  return text;
}

// A run of resort.exe in a game directory of its own.
struct TGameRun {
  std::unique_ptr<TGameDir> Game;
  test::TProgramResult Result;
};

// Runs resort.exe once for each hold, all at once (a run may wait out its budget), each in a
// game directory of its own that holds the unsorted tables, with winners.txt held so from
// before its run starts. A hold that the game itself keeps ends `release` milliseconds after
// the runs have started, or with -1 once they have ended.
std::vector<TGameRun> RunHeld(const std::string& under, const std::vector<THold>& holds,
                              int release) {
  std::vector<TGameRun> runs(holds.size());
  std::vector<std::optional<test::THolder>> holders(holds.size());
  std::vector<std::unique_ptr<test::TChild>> children(holds.size());
  for (size_t i = 0; i < holds.size(); ++i) {
    runs[i].Game = std::make_unique<TGameDir>(under, "case-" + std::to_string(i));
    runs[i].Game->WriteTables(Unsorted);
  }
  for (size_t i = 0; i < holds.size(); ++i) {
    const THold& hold = holds[i];
    holders[i].emplace(runs[i].Game->InStat("winners.txt"), hold.Access, hold.Share,
                       hold.Inherited);
    EXPECT_TRUE(holders[i]->IsOpen()) << Describe(hold);
    children[i] = std::make_unique<test::TChild>(Binary(), std::vector<std::string>{},
                                                 runs[i].Game->GetPath());
    // Open only while its own run starts, so that no other run inherits it.
    if (hold.Inherited) holders[i]->Close();
  }
  if (release >= 0) {
    ::Sleep(static_cast<DWORD>(release));
    for (auto& holder : holders) holder->Close();
  }
  for (size_t i = 0; i < holds.size(); ++i) {
    runs[i].Result.Status = children[i]->Wait();
    runs[i].Result.Error = test::AsTestLines(children[i]->Error());
  }
  return runs;
}

// The game holds winners.txt open for longer than the run's budget, or resort.exe holds it
// itself through an inherited handle, in each way there is: the move onto it would fail
// whatever the holder shares, so the run ends before the commit, every table as it was, no
// new file left, the marker written, and the line names the holder. A holder that does not
// share reading keeps the run from loading the table at all.
TEST_F(Caller, ATableHeldOpenPastTheBudgetEndsTheRunBeforeTheCommit) {
  const char* const held =
      "resort: quorel/stat/winners.txt: another program holds it open, or the one that started "
      "resort, through an inherited handle\n";
  const char* const unreadable = "resort: quorel/stat/winners.txt: Device or resource busy\n";
  std::vector<THold> holds;
  for (bool inherited : {false, true}) {
    for (DWORD share : EveryShareMode) {
      holds.push_back({GENERIC_READ | GENERIC_WRITE, share, inherited});
    }
    // A reader, a scanner, an indexer.
    holds.push_back({GENERIC_READ, EveryShareMode[7], inherited});
  }
  const std::vector<TGameRun> runs = RunHeld(Dir.Path(), holds, -1);
  for (size_t i = 0; i < holds.size(); ++i) {
    const std::string what = Describe(holds[i]);
    EXPECT_EQ(runs[i].Result.Status, ExitFailed) << what;
    EXPECT_EQ(runs[i].Result.Error, holds[i].Share & FILE_SHARE_READ ? held : unreadable) << what;
    EXPECT_EQ(runs[i].Game->State(), test::FinishedState(Unsorted)) << what;
  }
}

// A holder that lets go within the budget, however it shared the table, is waited for, and the
// run sorts.
TEST_F(Caller, AHolderThatLetsGoWithinTheBudgetIsWaitedFor) {
  std::vector<THold> holds;
  for (DWORD share : EveryShareMode) holds.push_back({GENERIC_READ | GENERIC_WRITE, share, false});
  const std::vector<TGameRun> runs = RunHeld(Dir.Path(), holds, 1500);
  for (size_t i = 0; i < holds.size(); ++i) {
    const std::string what = Describe(holds[i]);
    EXPECT_EQ(runs[i].Result.Status, ExitDone) << what;
    EXPECT_EQ(runs[i].Result.Error, "") << what;
    EXPECT_EQ(runs[i].Game->State(), test::FinishedState(Sorted)) << what;
  }
}

// A path of exactly `length` units: `under` (a full path) and directories below it of at most
// 100 units each; gives the part below `under`.
std::string RelativeOfLength(const std::string& under, size_t length) {
  std::string relative;
  size_t left = length - under.size() - 1;  // after the separator
  for (int level = 0;; ++level) {
    const size_t part = left <= 100 ? left : std::min<size_t>(100, left - 2);
    relative += std::string(part, static_cast<char>('a' + level));
    if (part == left) return relative;
    relative += '\\';
    left -= part + 1;
  }
}

// A game directory as deep as Windows starts a program in (its current directory at most 258
// units; wine itself breaks at 259): every file in quorel\stat is past MAX_PATH, and past what
// wine can resolve a directory handle's path at (about 264 units), so each is reached through
// the path resolved when the directory was opened. The run sorts, and a held table still ends
// it before the commit.
TEST_F(Caller, AGameDirectoryAsDeepAsAProgramStartsInSorts) {
  struct TCase {
    size_t Length;
    bool Held;  // winners.txt held by the game, sharing everything
  };
  std::vector<TCase> cases;
  for (size_t length = 252; length <= 258; ++length) cases.push_back({length, false});
  cases.push_back({258, true});
  wchar_t full[MAX_PATH];
  ASSERT_NE(::GetFullPathNameW(test::Wide(Dir.Path()).c_str(), MAX_PATH, full, nullptr), 0u);
  const std::wstring wide_under = full;
  const std::string under(wide_under.begin(), wide_under.end());
  ASSERT_LT(under.size() + 20, cases[0].Length) << under;
  for (const TCase& c : cases) {
    const std::string what = std::to_string(c.Length) + (c.Held ? " units, held" : " units");
    const TGameDir game(under, RelativeOfLength(under, c.Length));
    ASSERT_EQ(game.GetPath().size(), c.Length);
    game.WriteTables(Unsorted);
    std::optional<test::THolder> holder;
    if (c.Held) holder.emplace(game.InStat("winners.txt"), GENERIC_READ, EveryShareMode[7]);
    ASSERT_TRUE(!holder || holder->IsOpen()) << what;
    const test::TProgramResult run = test::RunProgram(Binary(), game.GetPath());
    holder.reset();
    if (c.Held) {
      EXPECT_EQ(run.Status, ExitFailed) << what;
      EXPECT_EQ(run.Error,
                "resort: quorel/stat/winners.txt: another program holds it open, or the one that "
                "started resort, through an inherited handle\n")
          << what;
      EXPECT_EQ(game.State(), test::FinishedState(Unsorted)) << what;
    } else {
      EXPECT_EQ(run.Status, ExitDone) << what;
      EXPECT_EQ(run.Error, "") << what;
      EXPECT_EQ(game.State(), test::FinishedState(Sorted)) << what;
    }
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
