// The run on a game operator's machine: tables that are links, flagged, mounted on, held open
// or shared in a sticky directory; a run interrupted after its commit while the game plays on;
// an editor's byte-order mark; edits that put the times back; permissions that do not pass.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/report.h"
#include "commit/commit_record.h"
#include "commit/layout.h"
#include "platform/platform.h"
#include "support/errors.h"
#include "support/faulty_platform.h"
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

// A refused or failed run before the commit: every table as it was, no new file, the marker.
void ExpectUnchangedWithMarker(const TDirState& before, const test::TRunResult& run, int status,
                               const std::string& line) {
  EXPECT_EQ(run.Status, status);
  EXPECT_EQ(run.Error, line);
  TDirState expected = before;
  expected["sortend.txt"] = test::MarkerBytes;
  EXPECT_EQ(test::ReadStatDir(), expected);
}

TEST(SymbolicLinks, ATableThatIsALinkIsRefusedBeforeAnythingIsWritten) {
  RESORT_POSIX_ONLY("symbolic links that wine shows");
  for (const char* target : {"../elsewhere.txt", "missing.txt"}) {
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    test::WriteFile("quorel/elsewhere.txt", *Unsorted.Scores);
    test::RemoveTree("quorel/stat/scores.txt");
    test::MakeSymlink(target, "quorel/stat/scores.txt");
    const TDirState before = test::ReadStatDir();
    test::TFaultyPlatform files;
    const test::TRunResult run = test::RunInProcess();
    ExpectUnchangedWithMarker(before, run, ExitRefused,
                              "resort: quorel/stat/scores.txt: is a symbolic link\n");
    EXPECT_TRUE(test::Exists("quorel/stat/scores.txt")) << target;
    for (const std::string& call : files.Log()) {
      EXPECT_NE(call.rfind("CreateExclusive quorel/stat/n", 0), 0u) << call;
    }
  }
}

TEST(SymbolicLinks, TheStatisticsDirectoryMayBeALink) {
  RESORT_POSIX_ONLY("symbolic links that wine shows");
  test::TScratchDir dir;
  test::RemoveTree("quorel/stat");
  test::MakeDirectory("quorel/real");
  test::MakeSymlink("real", "quorel/stat");
  test::WriteTables(Unsorted);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

TEST(CommitRecord, OnlyARegularFileIsARecord) {
  for (const char* kind : {"directory", "symlink", "fifo"}) {
    if (std::strcmp(kind, "directory") != 0) {
#if defined(_WIN32)
      continue;  // wine has neither
#endif
    }
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    if (std::strcmp(kind, "directory") == 0) test::MakeDirectory(CommitRecord);
    if (std::strcmp(kind, "symlink") == 0) test::MakeSymlink("winners.txt", CommitRecord);
    if (std::strcmp(kind, "fifo") == 0) test::MakeFifo(CommitRecord);
    const TDirState before = test::ReadStatDir();
    const test::TRunResult run = test::RunInProcess();
    SCOPED_TRACE(kind);
    EXPECT_EQ(run.Status, ExitRefused);
    EXPECT_EQ(run.Error, "resort: quorel/stat/sortmove.txt: is not a regular file\n");
    EXPECT_EQ(ReadFile(CompletionMarker), test::MarkerBytes);
    EXPECT_EQ(ReadFile("quorel/stat/winners.txt"), Unsorted.Winners);
  }
}

TEST(CommitRecord, ReadsBackWhatItWroteAndNothingElse) {
  TCommitRecord record;
  record.Tables[0] = {{false, 300, 0x0123456789ABCDEFu}, {false, 300, 0xFEDCBA9876543210u}};
  record.Tables[1] = {{}, {false, 0, 42}};  // a table that was missing
  record.Tables[2] = {{false, 0, 7}, {false, 0, 7}};
  record.Tables[3] = {{false, 1, 1}, {false, 1, 1}};
  record.Tables[4] = {{false, 2147483647, ~uint64_t{0}}, {false, 2147483647, 0}};
  char text[CommitRecordRoom];
  const size_t length = FormatCommitRecord(record, text, sizeof text);
  ASSERT_GT(length, 0u);
  TCommitRecord read;
  ASSERT_TRUE(ParseCommitRecord(text, length, &read));
  for (int i = 0; i < PairCount; ++i) {
    EXPECT_EQ(read.Tables[i].Loaded, record.Tables[i].Loaded) << i;
    EXPECT_EQ(read.Tables[i].New, record.Tables[i].New) << i;
  }
  // Anything short of every byte holds nothing whole, and so does a record with any byte
  // changed: a disk that kept only some of it, or bytes that another program wrote.
  const std::string whole(text, length);
  for (size_t cut = 0; cut < length; ++cut) {
    EXPECT_FALSE(ParseCommitRecord(text, cut, &read)) << "cut at " << cut;
  }
  for (size_t at = 0; at < length; ++at) {
    for (char by : {'\x01', '\x10'}) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ by);
      EXPECT_FALSE(ParseCommitRecord(changed.data(), changed.size(), &read)) << "byte " << at;
    }
  }
  for (const std::string& other :
       {std::string(length, '\0'), whole + "\n", std::string("resort commit record 1\nend\n"),
        whole.substr(0, whole.rfind("end ")) + "end\n"}) {
    EXPECT_FALSE(ParseCommitRecord(other.data(), other.size(), &read)) << other;
  }
  EXPECT_EQ(FormatCommitRecord(record, text, 40), 0u);
  // A room one byte short of the record leaves it unwritten; one byte more than it needs is
  // enough.
  EXPECT_EQ(FormatCommitRecord(record, text, length), 0u);
  EXPECT_EQ(FormatCommitRecord(record, text, length + 1), length);
}

// The record of a known interrupted run, byte for byte as docs/design.md lays it out: a stored
// file that every later build must read, its table names whole and its digests the same.
TEST(CommitRecord, ARecordLeftOnDiskHasItsLayoutByteForByte) {
  test::TScratchDir dir;
  test::WriteTables({Lines({"ann", "bob", "cid"}), Lines({"5", "7", "6"}), std::nullopt,
                     std::nullopt, Lines({"x", "y", "z"})});
  ASSERT_EQ(test::RunWithFaults(test::FailEvery("MoveOnto", "", EIO)).Status, ExitFailed);
  const std::string stored =
      "resort commit record 2\n"
      "winners.txt 15 a84acd94f2f9cf86 15 c3b92331dc44800d\n"
      "scores.txt 9 fcb8b5ad901e8906 9 385ec07d4f2cefab\n"
      "modscore.txt missing 0 f5904f05c9828dd6\n"
      "numgames.txt missing 0 f5904f05c9828dd6\n"
      "winnum.txt 9 05aaf8c526c79864 9 159654dddc186ddd\n"
      "end 904df0326b610b6e\n";
  EXPECT_EQ(ReadFile(CommitRecord), stored);
  TCommitRecord read;
  ASSERT_TRUE(ParseCommitRecord(stored.data(), stored.size(), &read));
  EXPECT_EQ(read.Tables[0].Loaded, (TFileContent{false, 15, 0xa84acd94f2f9cf86u}));
  EXPECT_EQ(read.Tables[0].New, (TFileContent{false, 15, 0xc3b92331dc44800du}));
  EXPECT_TRUE(read.Tables[2].Loaded.Missing);
  EXPECT_EQ(read.Tables[4].New, (TFileContent{false, 9, 0x159654dddc186dddu}));
  // And the next run completes it.
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(ReadFile("quorel/stat/winners.txt"), Lines({"bob", "cid", "ann"}));
}

// A text whose last line is the right digest of what it follows, and which is still no record of
// this format: the digest guards against a disk's damage, the format against everything else.
TEST(CommitRecord, OnlyItsOwnFormatIsARecord) {
  TCommitRecord record;
  for (int i = 0; i < PairCount; ++i) record.Tables[i] = {{false, 10, 11}, {false, 10, 12}};
  char text[CommitRecordRoom];
  const size_t length = FormatCommitRecord(record, text, sizeof text);
  ASSERT_GT(length, 0u);
  const std::string whole(text, length);
  const std::string body = whole.substr(0, whole.rfind("end "));
  auto ended = [](const std::string& body) {
    char end[32];
    std::snprintf(end, sizeof end, "end %016" PRIx64 "\n", DigestOf(body.data(), body.size()));
    return body + end;
  };
  ASSERT_EQ(ended(body), whole);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = body;
    changed.replace(changed.find(from), from.size(), to);
    return ended(changed);
  };
  const std::string digest = "000000000000000b";  // a table's as loaded, then its new one's
  const std::string last = "000000000000000c";
  const std::string cases[] = {
      replaced("record 2\n", "record 3\n"),
      replaced("record 2\n", "record 2 \n"),
      replaced("record 2\n", "record\n"),
      replaced(last, last + " x"),
      replaced(digest, digest.substr(1)),
      replaced(digest, digest + "0"),
      // A line exactly as long as the room that a line is read into.
      replaced(digest, digest + std::string(256 - body.find('\n', body.find(digest)) +
                                                body.rfind('\n', body.find(digest)) + 1,
                                            ' ')),
  };
  TCommitRecord read;
  for (const std::string& other : cases) {
    EXPECT_FALSE(ParseCommitRecord(other.data(), other.size(), &read)) << other;
  }
}

// A run stopped after its commit: one table moved, four new tables waiting, the record.
void InterruptAfterTheFirstMove() {
  test::TInjection injection = test::FailEvery("MoveOnto", "", EIO);
  injection.Target = [moves = 0](const char* name, const std::string&) mutable {
    return std::strcmp(name, "MoveOnto") == 0 && ++moves > 1;
  };
  test::TFaultyPlatform files(injection);
  ASSERT_EQ(test::RunInProcess().Status, ExitFailed);
  ASSERT_TRUE(test::Exists(CommitRecord));
  ASSERT_FALSE(test::Exists("quorel/stat/nwin.txt"));
}

// The game adds a player to every table, the moved one and the four waiting ones: the
// player's lines are carried over to the waiting new tables, the replacement is completed, and
// the player is sorted in.
TEST(Recovery, CompletesWithThePlayersTheGameAddedSince) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  InterruptAfterTheFirstMove();
  const char* player[PairCount] = {"dan", "9", "d", "4", "w"};
  for (int i = 0; i < PairCount; ++i) test::AppendFile(Pairs[i].Source, Lines({player[i]}));
  const test::TRunResult run = test::RunInProcess();
  EXPECT_EQ(run.Status, ExitDone) << run.Error;
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({Lines({"dan", "bob", "cid", "ann"}), Lines({"9", "7", "6", "5"}),
                                 Lines({"d", "b", "c", "a"}), Lines({"4", "2", "3", "1"}),
                                 Lines({"w", "y", "z", "x"})}));
}

TEST(Recovery, NeverMovesANewTableThatIsNotTheOneWritten) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  InterruptAfterTheFirstMove();
  test::AppendFile("quorel/stat/nnumg.txt", "4\r\n");
  const TDirState before = test::ReadStatDir();
  const test::TRunResult run = test::RunInProcess();
  ExpectUnchangedWithMarker(
      before, run, ExitRefused,
      "resort: quorel/stat/nnumg.txt: changed after an interrupted replacement wrote it as the "
      "sorted copy of quorel/stat/numgames.txt; undo that change, or put back all five tables "
      "from one backup and remove quorel/stat/sortmove.txt\n");
}

TEST(Recovery, CompletesOverTheTablesItLoaded) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  InterruptAfterTheFirstMove();
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

// What stands in the way of replacing a table is found before the commit, and the run then
// changes nothing but the marker.
TEST(Replaceable, ATableThatARenameCannotReplaceEndsTheRunBeforeTheCommit) {
  RESORT_POSIX_ONLY("file flags and bind mounts");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to set file flags and to mount";
  struct TCase {
    const char* What;
    const char* Path;
    bool Immutable, AppendOnly, Mount;
    const char* Line;
  };
  const TCase cases[] = {
      {"immutable table", "quorel/stat/winnum.txt", true, false, false,
       "resort: quorel/stat/winnum.txt: is immutable or append-only (chattr -i -a removes "
       "that)\n"},
      {"append-only table", "quorel/stat/scores.txt", false, true, false,
       "resort: quorel/stat/scores.txt: is immutable or append-only (chattr -i -a removes "
       "that)\n"},
      {"append-only directory", "quorel/stat", false, true, false,
       "resort: quorel/stat: is immutable or append-only (chattr -i -a removes that)\n"},
      {"mount point", "quorel/stat/modscore.txt", false, false, true,
       "resort: quorel/stat/modscore.txt: is a mount point\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    if (c.Mount) {
      test::WriteFile("mounted.txt", *Unsorted.Modscore);
      if (!test::BindMount("mounted.txt", c.Path)) {
        GTEST_SKIP() << "this process may not mount";
      }
    } else if (!test::SetFileFlags(c.Path, c.Immutable, c.AppendOnly)) {
      GTEST_SKIP() << "the file system keeps no flags";
    }
    const TDirState before = test::ReadStatDir();
    const test::TRunResult run = test::RunInProcess();
    if (c.Mount) {
      test::Unmount(c.Path);
    } else {
      test::SetFileFlags(c.Path, false, false);
    }
    ExpectUnchangedWithMarker(before, run, ExitFailed, c.Line);
  }
}

// A shared games directory (mode 1777): an ordinary user may not rename onto another user's
// table, and the run says so before the commit.
TEST(Replaceable, AnotherUsersTableInAStickyDirectoryIsFoundBeforeTheCommit) {
  RESORT_POSIX_ONLY("POSIX owners");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to run as two users";
  test::TScratchDir dir;
  const std::string binary = test::StageProgram(RESORT_BINARY, dir.Path());
  test::WriteTables(Unsorted);
  test::SetFileMode("quorel", 0755);
  test::SetFileMode("quorel/stat", 01777);
  for (const TTablePair& pair : Pairs) test::SetFileOwner(pair.Source, {4321, 4321});
  test::SetFileOwner("quorel/stat", {4321, 4321});  // the game's, not root's
  const TDirState before = test::ReadStatDir();
  test::TProgramOptions other_user;
  other_user.User = 4322;
  const test::TProgramResult run = test::RunProgram(binary, dir.Path(), other_user);
  if (run.Status == 127) GTEST_SKIP() << "the other user cannot enter " << dir.Path();
  ExpectUnchangedWithMarker(before, {static_cast<int>(run.Status), run.Error}, ExitFailed,
                            "resort: quorel/stat/winners.txt: belongs to another user, and "
                            "quorel/stat has the sticky bit\n");
  // Root may rename onto any user's table: the same tables are sorted.
  const test::TProgramResult as_root = test::RunProgram(binary, dir.Path(), {});
  EXPECT_EQ(as_root.Status, ExitDone) << as_root.Error;
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Sorted.Scores);
  // So may the directory's owner, onto a table of another user's in it.
  test::WriteTables(Unsorted);
  for (const TTablePair& pair : Pairs) test::SetFileOwner(pair.Source, {4322, 4322});
  test::TProgramOptions owner;
  owner.User = 4321;
  const test::TProgramResult as_owner = test::RunProgram(binary, dir.Path(), owner);
  EXPECT_EQ(as_owner.Status, ExitDone) << as_owner.Error;
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Sorted.Scores);
}

TEST(Replaceable, ATableHeldOpenIsWaitedForWithinTheBudget) {
  struct TCase {
    int HeldChecks;
    int Status;
    const char* Line;
  };
  const TCase cases[] = {
      {3, ExitDone, ""},
      {1000000, ExitFailed,
       "resort: quorel/stat/winners.txt: another program holds it open, or the one that started "
       "resort, through an inherited handle\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.HeldChecks);
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    const TDirState before = test::ReadStatDir();
    test::TInjection injection;
    int checks = 0;
    injection.ReplaceBar = [&](const std::string& path) {
      return path == Pairs[0].Source && checks++ < c.HeldChecks ? TReplaceBar::HeldOpen
                                                                : TReplaceBar::None;
    };
    test::TFaultyPlatform files(injection);
    const test::TRunResult run = test::RunInProcess();
    if (c.Status == ExitDone) {
      EXPECT_EQ(run.Status, ExitDone);
      EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
    } else {
      ExpectUnchangedWithMarker(before, run, c.Status, c.Line);
      EXPECT_GT(checks, 5);  // it waited
    }
  }
}

// The game may open a table while the new tables are written: the check just before the commit
// sees it, and the new tables are removed again.
TEST(Replaceable, ATableOpenedWhileTheNewTablesAreWrittenIsFoundBeforeTheCommit) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  const TDirState before = test::ReadStatDir();
  bool opened = false;
  test::TInjection injection;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    opened = opened || (std::strcmp(name, "CreateExclusive") == 0 && path == Pairs[4].Target);
  };
  injection.ReplaceBar = [&](const std::string& path) {
    return opened && path == Pairs[3].Source ? TReplaceBar::HeldOpen : TReplaceBar::None;
  };
  test::TFaultyPlatform files(injection);
  const test::TRunResult run = test::RunInProcess();
  ExpectUnchangedWithMarker(before, run, ExitFailed,
                            "resort: quorel/stat/numgames.txt: another program holds it open, or "
                            "the one that started resort, through an inherited handle\n");
}

// After the commit, a failure that no wait cures promises nothing of the next run: it says what
// a person must remove, and where the sorted copy waits.
TEST(Replaceable, ALastingFailureAfterTheCommitNamesWhatAPersonMustMend) {
  RESORT_POSIX_ONLY("file flags");
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to set file flags";
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  bool flagged = false;
  test::TInjection injection;
  // Flagged between the check and the moves, as by another process.
  injection.Observe = [&](int64_t, const char* name, const std::string&) {
    if (!flagged && std::strcmp(name, "MoveOnto") == 0) {
      flagged = test::SetFileFlags("quorel/stat/winnum.txt", true, false);
    }
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  test::SetFileFlags("quorel/stat/winnum.txt", false, false);
  if (!flagged) GTEST_SKIP() << "the file system keeps no flags";
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/winnum.txt: is immutable or append-only (chattr -i -a removes "
            "that); once that is mended, the next run completes the replacement\n");
  EXPECT_TRUE(test::Exists(CommitRecord));
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);  // once the flag is gone
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

// The other moves are made all the same, and the first failure is the one named.
TEST(Replaceable, AFailedMoveNamesTheTableThatIsHeld) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::TInjection injection =
      test::FailEvery("MoveOnto", "quorel/stat/nwin.txt>quorel/stat/winners.txt", EBUSY);
  injection.Target = [](const char* name, const std::string& path) {
    return std::strcmp(name, "MoveOnto") == 0 &&
           (path == "quorel/stat/nwin.txt>quorel/stat/winners.txt" ||
            path == "quorel/stat/nnwin.txt>quorel/stat/winnum.txt");
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/winners.txt: Device or resource busy; the next run completes the "
            "replacement\n");
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Sorted.Scores);
  EXPECT_EQ(ReadFile("quorel/stat/numgames.txt"), Sorted.Numgames);
  EXPECT_TRUE(test::Exists("quorel/stat/nwin.txt"));
  EXPECT_TRUE(test::Exists("quorel/stat/nnwin.txt"));
  EXPECT_FALSE(test::Exists("quorel/stat/nscores.txt"));
  EXPECT_TRUE(test::Exists(CommitRecord));
}

TEST(ByteOrderMark, BelongsToTheFileAndStaysAtItsStart) {
  test::TScratchDir dir;
  const std::string mark = "\xEF\xBB\xBF";
  test::WriteTables({mark + *Unsorted.Winners, mark + Lines({"9", "7", "6"}), Unsorted.Modscore,
                     Unsorted.Numgames, Unsorted.Winnum});
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({mark + *Unsorted.Winners, mark + Lines({"9", "7", "6"}),
                                 Unsorted.Modscore, Unsorted.Numgames, Unsorted.Winnum}));
  test::WriteTables({mark + *Unsorted.Winners, mark + *Unsorted.Scores, Unsorted.Modscore,
                     Unsorted.Numgames, mark + *Unsorted.Winnum});
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(),
            test::FinishedState({mark + *Sorted.Winners, mark + *Sorted.Scores, Sorted.Modscore,
                                 Sorted.Numgames, mark + *Sorted.Winnum}));
  // Tables that hold the mark and no line keep it.
  test::ResetStatDir({mark, mark, "", std::nullopt, mark});
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState({mark, mark, "", "", mark}));
}

// An edit of the same size is seen by whichever time shows it: the modification time (on a
// file system without change times), the change time (when a tool puts the modification time
// back), or the bytes (within one tick of whole-second times). It is sorted in, never undone.
TEST(ChangedTables, AnEditThatKeepsTheSizeIsSeen) {
  enum TKind { NoChangeTimes, TimesPutBack, Coarse };
  for (TKind kind : {NoChangeTimes, TimesPutBack, Coarse}) {
    SCOPED_TRACE(kind);
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    if (kind != Coarse) {
      // Written an hour ago: its bytes are not compared.
      std::filesystem::last_write_time(
          Pairs[1].Source, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    bool edited = false;
    test::TInjection injection;
    injection.CoarseTimes = kind == Coarse;
    injection.NoChangeTimes = kind == NoChangeTimes;
    injection.Observe = [&](int64_t, const char* name, const std::string& path) {
      if (edited || std::strcmp(name, "CreateExclusive") != 0 || path != Pairs[1].Target) return;
      const auto modified = std::filesystem::last_write_time(Pairs[1].Source);
      test::WriteFile(Pairs[1].Source, Lines({"5", "7", "8"}));
      if (kind == TimesPutBack) std::filesystem::last_write_time(Pairs[1].Source, modified);
      edited = true;
    };
    test::TFaultyPlatform files(injection);
    EXPECT_EQ(test::RunInProcess().Status, ExitDone);
    EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Lines({"8", "7", "5"}));
    EXPECT_EQ(ReadFile("quorel/stat/winners.txt"), Lines({"cid", "bob", "ann"}));
  }
}

// A file system whose times tick every 2 seconds (FAT): a table written at 0.3 s into a tick,
// loaded at 1.2 s and edited in place at 1.8 s keeps its times, so the run compares its bytes.
TEST(ChangedTables, AnEditWithinATickOfTwoSecondsIsSeen) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  namespace fs = std::filesystem;
  const int64_t second = FileTimeUnitsPerSecond();
  TFileStatus status;
  ASSERT_EQ(SystemPlatform().PathStatus(WorkingDirectory, Pairs[1].Source, &status), 0);
  // Where the table's tick begins, in file times; and the table written 0.3 s into it.
  const int64_t tick = status.Modified - status.Modified % (2 * second);
  auto at = [&, written = fs::last_write_time(Pairs[1].Source)](double seconds) {
    const int64_t units = tick + static_cast<int64_t>(seconds * static_cast<double>(second));
    return written +
           std::chrono::duration_cast<fs::file_time_type::duration>(
               std::chrono::nanoseconds((units - status.Modified) * (1000000000 / second)));
  };
  fs::last_write_time(Pairs[1].Source, at(0.3));
  bool edited = false;
  test::TInjection injection;
  injection.CoarseTimes = true;
  injection.CoarseSeconds = 2;
  injection.NoChangeTimes = true;
  injection.FileTimeNow = [&] { return tick + 12 * second / 10; };
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    if (edited || std::strcmp(name, "CreateExclusive") != 0 || path != Pairs[1].Target) return;
    test::WriteFile(Pairs[1].Source, Lines({"5", "7", "8"}));
    fs::last_write_time(Pairs[1].Source, at(1.8));
    edited = true;
  };
  test::TFaultyPlatform files(injection);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  ASSERT_TRUE(edited);
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"), Lines({"8", "7", "5"}));
  EXPECT_EQ(ReadFile("quorel/stat/winners.txt"), Lines({"cid", "bob", "ann"}));
}

// Tables of a megabyte and more, which are checked at once: an edit that keeps the size and
// the times is still seen, and the run sorts the edited table.
TEST(ChangedTables, AnEditThatKeepsTheSizeIsSeenInLargeTables) {
  test::TScratchDir dir;
  constexpr int Players = 80000;
  std::vector<std::string> names, scores, edited;
  for (int k = 0; k < Players; ++k) {
    names.push_back("player" + std::to_string(100000 + k));
    scores.push_back(std::to_string(k % 10));
    edited.push_back(std::to_string(9 - k % 10));
  }
  test::WriteTables({Lines(names), Lines(scores), std::nullopt, std::nullopt, std::nullopt});
  bool edited_once = false;
  test::TInjection injection;
  injection.CoarseTimes = true;
  injection.Observe = [&](int64_t, const char* name, const std::string& path) {
    if (edited_once || std::strcmp(name, "CreateExclusive") != 0 || path != Pairs[1].Target) return;
    test::WriteFile(Pairs[1].Source, Lines(edited));
    edited_once = true;
  };
  test::TFaultyPlatform files(injection);
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  ASSERT_TRUE(edited_once);
  std::vector<std::string> sorted_names, sorted_scores;
  for (int score = 9; score >= 0; --score) {
    for (int k = 0; k < Players; ++k) {
      if (9 - k % 10 != score) continue;
      sorted_names.push_back(names[static_cast<size_t>(k)]);
      sorted_scores.push_back(edited[static_cast<size_t>(k)]);
    }
  }
  EXPECT_TRUE(ReadFile(Pairs[1].Source) == Lines(sorted_scores));
  EXPECT_TRUE(ReadFile(Pairs[0].Source) == Lines(sorted_names));
}

// A table that grows while its bytes are compared, after its status was taken: the run must see
// the bytes added, never read past the bytes it loaded (a sanitizer build would see that), and
// leave every table as the other program left it. Small tables are compared one after the other,
// large ones in ranges at once; the growth is a line, or far more than a line's slack.
TEST(ChangedTables, ATableThatGrowsWhileItIsComparedIsSeen) {
  for (int players : {3, 80000}) {
    for (size_t growth : {size_t{3}, size_t{64} << 10}) {
      const std::string context =
          std::to_string(players) + " players, " + std::to_string(growth) + " bytes more";
      test::TScratchDir dir;
      std::vector<std::string> names, scores;
      for (int k = 0; k < players; ++k) {
        names.push_back("player" + std::to_string(100000 + k));
        scores.push_back(std::to_string(k % 10));
      }
      test::WriteTables({Lines(names), Lines(scores), std::nullopt, std::nullopt, std::nullopt});
      std::string added;
      while (added.size() < growth) added += "9\r\n";
      bool written = false, grown = false;
      test::TInjection injection;
      injection.CoarseTimes = true;
      injection.Observe = [&](int64_t, const char* name, const std::string& path) {
        written = written || std::strncmp(name, "Write", 5) == 0;
        if (!written || grown || std::strncmp(name, "Read", 4) != 0 || path != Pairs[1].Source) {
          return;
        }
        std::ofstream(Pairs[1].Source, std::ios::binary | std::ios::app) << added;
        grown = true;
      };
      test::TFaultyPlatform files(injection);
      const test::TRunResult run = test::RunInProcess();
      ASSERT_TRUE(grown) << context;
      EXPECT_EQ(run.Status, ExitRefused) << context;
      EXPECT_TRUE(ReadFile(Pairs[1].Source) == Lines(scores) + added) << context;
      EXPECT_TRUE(ReadFile(Pairs[0].Source) == Lines(names)) << context;
    }
  }
}

// Permission denied does not pass by waiting on POSIX; on Windows sharing and pending deletes
// deny access for a while, so it is waited for there.
TEST(Permissions, DeniedAccessEndsTheRunAtOnceOnPosix) {
  for (int error : {EACCES, EPERM}) {
    SCOPED_TRACE(error);
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    const TDirState before = test::ReadStatDir();
    test::TFaultyPlatform files(test::FailEvery("OpenRead", Pairs[1].Source, error));
    const test::TRunResult run = test::RunInProcess();
    ExpectUnchangedWithMarker(
        before, run, ExitFailed,
        std::string("resort: quorel/stat/scores.txt: ") + ErrorText(error) + "\n");
    int opens = 0;
    for (const std::string& call : files.Log()) {
      opens += call == std::string("OpenRead ") + Pairs[1].Source;
    }
#if defined(_WIN32)
    EXPECT_GT(opens, 5);
#else
    EXPECT_EQ(opens, 1);
#endif
  }
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// A cause of the directory or its file system (it cannot be searched or written, it is mounted
// read-only) is named as the directory, with what a run needs of it, whichever of its files
// the run met it on; a lookup of the record that fails is tried again where the failure may
// pass, and decides nothing: no record is taken to wait.
TEST(Directory, ACauseOfTheDirectoryNamesTheDirectory) {
  struct TCase {
    const char* Call;
    const char* Path;
    int Error;
    bool Once;
    int Status;
    std::string Line;  // empty: none
    bool Marker;
  };
  const std::string needs =
      "; a run must be able to search it and to create, rename and "
      "remove files in it\n";
  const TCase cases[] = {
      {"PathStatus", CommitRecord, EACCES, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EACCES)) + needs, true},
      {"PathStatus", CommitRecord, EIO, false, ExitFailed,
       "resort: quorel/stat/sortmove.txt: " + std::string(ErrorText(EIO)) + "\n", true},
      {"PathStatus", CommitRecord, EIO, true, ExitDone, "", true},
      {"CreateExclusive", Pairs[2].Target, EACCES, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EACCES)) + needs, true},
      {"CreateExclusive", Pairs[0].Target, EROFS, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EROFS)) + needs, true},
      {"CreateExclusive", CommitRecord, EROFS, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EROFS)) + needs, true},
      {"MoveOnto", "quorel/stat/nmod.txt>quorel/stat/modscore.txt", EROFS, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EROFS)) +
           "; once that is mended, the next run completes the replacement\n",
       false},
      {"Remove", CommitRecord, EROFS, false, ExitFailed,
       "resort: quorel/stat: " + std::string(ErrorText(EROFS)) +
           "; once that is mended, the next run completes the replacement\n",
       false},
  };
  for (const TCase& c : cases) {
    const std::string context =
        std::string(c.Call) + " " + c.Path + ": " + ErrorText(c.Error) + (c.Once ? " once" : "");
#if defined(_WIN32)
    // Access denied passes by waiting there: it names the file.
    if (c.Error == EACCES) continue;
#endif
    test::TScratchDir dir;
    test::WriteTables(Unsorted);
    test::TInjection injection = test::FailEvery(c.Call, c.Path, c.Error);
    if (c.Once) injection.Mode = test::TFaultMode::FailOnce;
    const test::TRunResult run = test::RunWithFaults(injection);
    EXPECT_EQ(run.Status, c.Status) << context;
    EXPECT_EQ(run.Error, c.Line) << context;
    EXPECT_EQ(test::Exists(CompletionMarker), c.Marker) << context;
    // Once mended, the next run finishes.
    EXPECT_EQ(test::RunInProcess().Status, ExitDone) << context;
    EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted)) << context;
  }
}

// Where a new table is held open after the commit (a scanner, Windows), the line names the new
// table, not its table.
TEST(Replaceable, AFailedMoveNamesTheNewTableThatIsHeld) {
  test::TScratchDir dir;
  test::WriteTables(Unsorted);
  test::TInjection injection =
      test::FailEvery("MoveOnto", "quorel/stat/nmod.txt>quorel/stat/modscore.txt", EBUSY);
  bool committed = false;
  injection.Observe = [&](int64_t, const char* name, const std::string&) {
    committed = committed || std::strcmp(name, "MoveOnto") == 0;
  };
  // Held only once the moves have begun, so that the checks before the commit find nothing.
  injection.ReplaceBar = [&](const std::string& path) {
    return committed && path == "quorel/stat/nmod.txt" ? TReplaceBar::HeldOpen : TReplaceBar::None;
  };
  const test::TRunResult run = test::RunWithFaults(injection);
  EXPECT_EQ(run.Status, ExitFailed);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/nmod.txt: another program holds it open, or the one that started "
            "resort, through an inherited handle; the next run completes the replacement\n");
  EXPECT_EQ(test::RunInProcess().Status, ExitDone);
  EXPECT_EQ(test::ReadStatDir(), test::FinishedState(Sorted));
}

}  // namespace
}  // namespace resort
