// The run as a whole, in a scratch working directory: what it writes and what it refuses.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/report.h"
#include "platform/platform.h"
#include "resort/resort.h"
#include "support/child.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

using test::Lines;
using test::ReadFile;
using test::TDirState;

using test::RunInProcess;

// Dir is declared before Files, so the scratch directory is already the working directory when the
// file layer goes in, and the layer is taken out again before the directory is removed.
class RunTest : public ::testing::Test {
 protected:
  test::TScratchDir Dir;
  test::TFaultyPlatform Files;
};

TEST_F(RunTest, OrdersEveryTableByScore) {
  // Score 7 puts bob first, while ann and cid tie at 5 and must keep their input order. That gives
  // the row order 1, 0, 2, and the other tables must follow it: 1, 2, 3 in numgames becomes 2, 1,
  // 3.
  test::WriteTables({Lines({"ann", "bob", "cid"}), Lines({"5", "7", "5"}), Lines({"a", "b", "c"}),
                     Lines({"1", "2", "3"}), Lines({"x", "y", "z"})});
  test::TRunResult run = RunInProcess();
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({Lines({"bob", "ann", "cid"}), Lines({"7", "5", "5"}),
                                 Lines({"b", "a", "c"}), Lines({"2", "1", "3"}),
                                 Lines({"y", "x", "z"})}));
}

TEST_F(RunTest, LongLinesPassIntact) {
  const std::string name(5000, 'n');
  // Score 2 beats 1, so both rows swap. The 5000-character name moves to the front, and so does
  // the empty modscore text, which must come out as a line with nothing before its CR LF.
  test::WriteTables({Lines({"short", name}), Lines({"1", "2"}), Lines({std::string(51, 'm'), ""}),
                     std::nullopt, std::nullopt});
  EXPECT_EQ(RunInProcess().Status, ExitDone);
  EXPECT_EQ(ReadFile("quorel/stat/winners.txt"), Lines({name, "short"}));
  EXPECT_EQ(ReadFile("quorel/stat/modscore.txt"), Lines({"", std::string(51, 'm')}));
}

TEST_F(RunTest, MissingAndEmptyTablesYieldEmptyTables) {
  // More players than the copy fetches ahead, so that it looks ahead in the tables without lines.
  std::vector<std::string> names, scores, sorted_names, sorted_scores;
  // The scores 0 to 39 are all different, so the expected result is the exact reverse of the
  // input. They also tell a numeric comparison from one by text, which would put 9 ahead of 39.
  for (int k = 0; k < 40; ++k) {
    scores.push_back(std::to_string(k));
    names.push_back(scores.back() + "p");
  }
  for (int k = 39; k >= 0; --k) {
    sorted_scores.push_back(scores[static_cast<size_t>(k)]);
    sorted_names.push_back(names[static_cast<size_t>(k)]);
  }
  // Modscore and winnum are missing while numgames exists with no bytes. Neither counts as a
  // mismatch with the 40 lines of the other two, and all three must exist and be empty afterwards.
  test::WriteTables({Lines(names), Lines(scores), std::nullopt, "", std::nullopt});
  EXPECT_EQ(RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({Lines(sorted_names), Lines(sorted_scores), "", "", ""}));
}

TEST_F(RunTest, NoTablesAtAllYieldFiveEmptyTablesAndTheMarker) {
  // The fixture has made an empty quorel/stat and nothing else, so the absence of all tables is a
  // normal end and not a refusal.
  EXPECT_EQ(RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState({"", "", "", "", ""}));
}

// A new table takes the permission bits of the table it replaces, never read-only for its
// owner and never set-id or sticky; a table that did not exist, and a marker that did not,
// become the owner's alone, whatever the umask. An existing marker keeps its mode.
TEST_F(RunTest, NewTablesKeepTheModeOfTheTablesTheyReplace) {
  RESORT_POSIX_ONLY("POSIX modes");
  struct TCase {
    const char* Name;
    std::optional<unsigned> Before;  // nullopt: missing
    // For a file that existed this is Before without its set-id and sticky bits and with owner
    // write added: 0444 gives 0644, 06755 gives 0755. A missing file gives 0600.
    unsigned After;
  };
  const TCase cases[] = {
      {"winners.txt", 0664, 0664},    // shared with the game's group
      {"scores.txt", 0444, 0644},     // read-only: its owner may write it again
      {"modscore.txt", 06755, 0755},  // no set-id bits
      {"numgames.txt", 01600, 0600},  // no sticky bit
      {"winnum.txt", std::nullopt, 0600}, {"sortend.txt", 0640, 0640},
  };
  for (const TCase& c : cases) {
    const std::string path = std::string("quorel/stat/") + c.Name;
    if (!c.Before) continue;
    // One line in each table keeps them lined up, and the line in scores.txt is a number because
    // the run sorts by it.
    test::WriteFile(path, c.Name == std::string("scores.txt") ? "1\r\n" : "x\r\n");
    test::SetFileMode(path, *c.Before);
  }
  // This mask strips all permission bits from a file at creation, so the expected modes can come
  // about only if the run sets them explicitly.
  unsigned old_mask = test::SetCreationMask(0777);
  int status = RunInProcess().Status;
  // The mask belongs to the whole process, so it is put back before any check and before the
  // second run.
  test::SetCreationMask(old_mask);
  EXPECT_EQ(status, ExitDone);
  for (const TCase& c : cases) {
    EXPECT_EQ(test::FileMode(std::string("quorel/stat/") + c.Name), c.After) << c.Name;
  }
  // The first run kept the marker's mode 0640. With the marker gone, the second run has to create
  // it, and 0600 shows that the earlier mode plays no part.
  test::RemoveTree("quorel/stat/sortend.txt");
  EXPECT_EQ(RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::FileMode(CompletionMarker), 0600u);
}

// One set of tables and the outcome it must give. Error is compared with all the run printed, so
// an extra or missing message fails the case too.
struct TRefusal {
  const char* What;
  test::TTables Tables;
  int Status;
  const char* Error;
};

// A well-formed table of three lines that serves for any of the five, because the cases end in a
// refusal before its order could matter.
const std::string Three = Lines({"3", "1", "2"});

TEST_F(RunTest, RefusesTablesThatDoNotLineUp) {
  const TRefusal refusals[] = {
      {"bare LF",
       {"a\r\nb\r\nc\n", Three, Three, Three, Three},
       ExitRefused,
       "resort: quorel/stat/winners.txt: line 3 ends with LF alone\n"},
      {"short companion",
       {Three, Three, Three, Lines({"1", "2"}), Three},
       ExitRefused,
       "resort: quorel/stat/numgames.txt: holds 2 lines, the other tables hold 3\n"},
      {"long companion",
       {Three, Three, Three, Three, Lines({"1", "2", "3", "4"})},
       ExitRefused,
       "resort: quorel/stat/winnum.txt: holds 4 lines, the other tables hold 3\n"},
      {"long scores: the table that stands alone is named",
       {Three, Lines({"1", "2", "3", "4"}), Three, Three, Three},
       ExitRefused,
       "resort: quorel/stat/scores.txt: holds 4 lines, the other tables hold 3\n"},
      {"one line",
       {Three, Three, Lines({"1"}), Three, Three},
       ExitRefused,
       "resort: quorel/stat/modscore.txt: holds 1 line, the other tables hold 3\n"},
      {"two tables stand alone",
       {Lines({"a"}), Three, Three, Three, Lines({"1", "2", "3", "4"})},
       ExitRefused,
       "resort: quorel/stat/winners.txt: holds 1 line, the other tables hold 3\n"
       "resort: quorel/stat/winnum.txt: holds 4 lines, the other tables hold 3\n"},
      {"two tables that hold lines, each its own count",
       {Lines({"a", "b"}), Lines({"1"}), std::nullopt, std::nullopt, std::nullopt},
       ExitRefused,
       "resort: quorel/stat: the tables hold different numbers of lines (winners.txt 2, "
       "scores.txt 1, modscore.txt missing, numgames.txt missing, winnum.txt missing)\n"},
      {"no count held by most tables",
       {Three, Three, Lines({"1", "2"}), Lines({"1", "2"}), Lines({"1", "2", "3", "4"})},
       ExitRefused,
       "resort: quorel/stat: the tables hold different numbers of lines (winners.txt 3, "
       "scores.txt 3, modscore.txt 2, numgames.txt 2, winnum.txt 4)\n"},
      {"no scores",
       {Three, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       ExitRefused,
       "resort: quorel/stat/scores.txt: is missing while the other tables hold 3 lines\n"},
      {"empty scores",
       {std::nullopt, "", Three, std::nullopt, std::nullopt},
       ExitRefused,
       "resort: quorel/stat/scores.txt: holds 0 lines, the other tables hold 3\n"},
      {"partial last line",
       {Three, Three + "4", Three, Three, Three},
       ExitRefused,
       "resort: quorel/stat/scores.txt: line 4 has no CR LF at its end\n"},
      {"CR in a text",
       {Three, Three, "1\r\n2\r2\r\n3\r\n", Three, Three},
       ExitRefused,
       "resort: quorel/stat/modscore.txt: line 2 holds a CR inside its text\n"},
      {"NUL in a text",
       {Three, Three, Three, std::string("1\r\n\0\r\n3\r\n", 8), Three},
       ExitRefused,
       "resort: quorel/stat/numgames.txt: line 2 holds a NUL byte\n"},
      {"each ill-formed table, its first fault",
       {"a\nb\n", "1\n2\n", Three, Three, "x\r\ny\n"},
       ExitRefused,
       "resort: quorel/stat/winners.txt: line 1 ends with LF alone\n"
       "resort: quorel/stat/scores.txt: line 1 ends with LF alone\n"
       "resort: quorel/stat/winnum.txt: line 2 ends with LF alone\n"},
  };
  for (const TRefusal& refusal : refusals) {
    test::RemoveTree("quorel/stat");
    test::MakeDirectory("quorel/stat");
    test::WriteTables(refusal.Tables);
    // The game still learns that the run ended.
    const TDirState expected = test::UnchangedStateWithMarker();
    test::TRunResult run = RunInProcess();
    EXPECT_EQ(run.Status, refusal.Status) << refusal.What;
    EXPECT_EQ(run.Error, refusal.Error) << refusal.What;
    EXPECT_EQ(test::ReadStatDir(), expected) << refusal.What;
  }
}

// A name that holds no table the run could read and replace is refused before anything is
// written: the line says what holds it, and a table too large is not even read.
TEST_F(RunTest, RefusesANameThatHoldsNoTable) {
  struct TCase {
    const char* What;
    bool PosixOnly;
    const char* Path;
    void (*Make)(const char* path);
    const char* Reason;
  };
  const TCase cases[] = {
      {"a directory", false, "quorel/stat/winners.txt",
       [](const char* path) { test::MakeDirectory(path); }, "is a directory, not a table"},
      {"a FIFO", true, "quorel/stat/winners.txt", [](const char* path) { test::MakeFifo(path); },
       "is not a regular file"},
      {"a socket", true, "quorel/stat/numgames.txt",
       [](const char* path) { test::MakeSocket(path); }, "is not a regular file"},
      {"a symbolic link", true, "quorel/stat/winnum.txt",
       [](const char* path) { test::MakeSymlink("winners.txt", path); }, "is a symbolic link"},
      {"a table of 2 GiB", false, "quorel/stat/modscore.txt",
       [](const char* path) {
         test::WriteFile(path, "");
         test::ResizeFile(path, uint64_t{1} << 31);
       },
       "is larger than 2147483647 bytes"},
  };
  for (const TCase& c : cases) {
#if defined(_WIN32)
    if (c.PosixOnly) continue;  // wine shows no FIFO, socket or link
#endif
    test::RemoveTree("quorel/stat");
    test::MakeDirectory("quorel/stat");
    test::WriteTables({std::nullopt, Three, std::nullopt, std::nullopt, std::nullopt});
    c.Make(c.Path);
    const size_t calls = Files.Log().size();
    test::TRunResult run = RunInProcess();
    EXPECT_EQ(run.Status, ExitRefused) << c.What;
    EXPECT_EQ(run.Error, std::string("resort: ") + c.Path + ": " + c.Reason + "\n") << c.What;
    for (size_t i = calls; i < Files.Log().size(); ++i) {
      const std::string& call = Files.Log()[i];
      EXPECT_NE(call.rfind("CreateExclusive quorel/stat/n", 0), 0u) << c.What << ": " << call;
      EXPECT_NE(call, std::string("Read ") + c.Path) << c.What;
    }
  }
}

TEST(RunFaults, AnUnreadableTableStopsTheRun) {
  test::TScratchDir dir;
  test::WriteTables({Three, Three, Three, Three, Three});
  // The expected state is taken before the run, while the tables are still as written. The helpers
  // use system calls directly, so injected faults do not touch them.
  const TDirState expected = test::UnchangedStateWithMarker();
  // The error is injected instead of being provoked with mode bits, which would not stop a run as
  // root. It hits every attempt, so retrying cannot get past it.
  test::TFaultyPlatform files(test::FailEvery("OpenRead", "quorel/stat/winners.txt", EACCES));
  test::TRunResult run = RunInProcess();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/winners.txt: Permission denied\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST(RunFaults, ASaveThatKeepsFailingLeavesTheOldTables) {
  test::TScratchDir dir;
  test::WriteTables({Three, Three, Three, Three, Three});
  const TDirState expected = test::UnchangedStateWithMarker();
  // The failure strikes one of the new tables, and again on each retry, so the save must give up
  // and undo what it has done.
  test::TFaultyPlatform files(test::FailEvery("Write", "quorel/stat/nnumg.txt", ENOSPC));
  test::TRunResult run = RunInProcess();
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error, "resort: quorel/stat/nnumg.txt: No space left on device\n");
  EXPECT_EQ(test::ReadStatDir(), expected);  // the new tables written so far are gone again
}

TEST(RunFaults, AnUnexpectedExceptionEndsWithItsOwnStatus) {
  test::TScratchDir dir;
  test::WriteTables({Three, Three, Three, Three, Three});
  test::TInjection injection;
  injection.Observe = [](int64_t, const char* name, const std::string&) {
    if (std::string(name) == "CreateExclusive") throw std::logic_error("a fault of the program");
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  EXPECT_EQ(run.Status, ExitInternalError);
  EXPECT_EQ(run.Error, "resort: quorel/stat: the run stopped on an internal error\n");
  // The lock was released: a second run goes through.
  EXPECT_EQ(test::RunProgram(RESORT_BINARY, dir.Path()).Status, ExitDone);
}

// A crash must never look like a status the run gives: the C runtime of Windows ends an
// aborted process with 3, which is memory exhaustion's.
const test::TScenarioRegistration AbortScenario("abort", [](const std::vector<std::string>&) {
  PrepareProcess();
  std::abort();
  // abort does not return; this line gives the lambda its int result type.
  return 0;
});

TEST(RunFaults, AnAbortIsNoExpectedStatus) {
  test::TScratchDir dir;
  // 134 is 128 plus 6, the number of SIGABRT, which is how a death by signal is turned into a
  // status.
  EXPECT_EQ(test::RunScenario("abort", {}), 134);
}

}  // namespace
}  // namespace resort
