// The seam's own contract, on the real system and on both systems: each call that the run
// relies on does what platform.h writes of it. A new file is never created over a name that
// exists, whatever has it, and never through a link.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

// Each row puts something different under the same name, then asks for an exclusive create there.
// The directory listing and the link target are recorded before the call and compared after it, so
// a create that fails but still leaves a change is caught too.
TEST(Seam, CreateExclusiveRefusesEveryNameThatExists) {
  struct TCase {
    const char* What;
    bool PosixOnly;
    // A plain function pointer, so the lambdas in the table can't capture: each works on fixed
    // relative paths and must run after the scratch directory exists.
    void (*Make)();
  };
  const TCase cases[] = {
      {"a file", false, [] { test::WriteFile("quorel/stat/nwin.txt", "stale"); }},
      {"an empty file", false, [] { test::WriteFile("quorel/stat/nwin.txt", ""); }},
      {"a directory", false, [] { test::MakeDirectory("quorel/stat/nwin.txt"); }},
      {"a link to a file", true,
       [] {
         // The link's text is resolved from the directory that holds the link, so "../target.txt"
         // in quorel/stat means quorel/target.txt.
         test::WriteFile("quorel/target.txt", "keep");
         test::MakeSymlink("../target.txt", "quorel/stat/nwin.txt");
       }},
      {"a dangling link", true, [] { test::MakeSymlink("../target.txt", "quorel/stat/nwin.txt"); }},
  };
  for (const TCase& c : cases) {
#if defined(_WIN32)
    if (c.PosixOnly) continue;  // wine hides links
#endif
    test::TScratchDir dir;
    c.Make();
    const test::TDirState before = test::ReadStatDir();
    // In the dangling case nothing is at the target, so a create that went through the link would
    // make a file here and the later comparison would fail.
    const std::optional<std::string> target = test::ReadFile("quorel/target.txt");
    TFileHandle directory, file;
    ASSERT_EQ(SystemPlatform().OpenDirectory("quorel/stat", &directory), 0) << c.What;
    // The calls return 0 or a negated errno value. A directory in the way gives -EEXIST like the
    // rest, not -EISDIR.
    EXPECT_EQ(SystemPlatform().CreateExclusive(directory, "nwin.txt", &file), -EEXIST) << c.What;
    // The refused create must leave the handle closed, because the same variable is passed to the
    // next create without a Close between.
    EXPECT_FALSE(file.IsOpen()) << c.What;
    EXPECT_EQ(test::ReadStatDir(), before) << c.What;
    EXPECT_EQ(test::ReadFile("quorel/target.txt"), target) << c.What;
    // A name that nothing has is created, empty.
    ASSERT_EQ(SystemPlatform().CreateExclusive(directory, "nmod.txt", &file), 0) << c.What;
    EXPECT_EQ(SystemPlatform().Close(file), 0);
    EXPECT_EQ(test::ReadFile("quorel/stat/nmod.txt"), "") << c.What;
    SystemPlatform().Close(directory);
  }
}

}  // namespace
}  // namespace resort

namespace resort {
namespace {

// The contract of each call of the seam that the run relies on, against the system's own table,
// on both systems: what platform.h writes of it.
class SeamContract : public ::testing::Test {
 protected:
  // Dir is a member, so it is built before SetUp runs. If this assertion fails, gtest skips the
  // test body but still calls TearDown.
  void SetUp() override { ASSERT_EQ(Seam().OpenDirectory("quorel/stat", &Directory), 0); }
  // Runs before the fixture's members are destroyed, so the directory handle is closed before Dir
  // goes away.
  void TearDown() override { Seam().Close(Directory); }
  static const TPlatform& Seam() { return SystemPlatform(); }
  test::TScratchDir Dir;
  TFileHandle Directory;
};

TEST_F(SeamContract, OpenReadNeverCreatesNorFollowsALink) {
  TFileHandle file;
  EXPECT_EQ(Seam().OpenRead(Directory, "missing.txt", &file), -ENOENT);
  EXPECT_FALSE(test::Exists("quorel/stat/missing.txt"));
  test::MakeDirectory("quorel/stat/folder");
  // Either answer to opening a directory is accepted: the open succeeds and Status then reports a
  // directory, or it fails with -EISDIR. A caller therefore can't take a successful OpenRead as
  // proof of a regular file.
  const int folder = Seam().OpenRead(Directory, "folder", &file);
  if (folder == 0) {
    TFileStatus status;
    EXPECT_EQ(Seam().Status(file, &status), 0);
    EXPECT_EQ(status.Kind, TFileKind::Directory);
    Seam().Close(file);
  } else {
    EXPECT_EQ(folder, -EISDIR);
  }
#if !defined(_WIN32)  // wine hides links
  test::WriteFile("quorel/target.txt", "bytes");
  test::MakeSymlink("../target.txt", "quorel/stat/link.txt");
  EXPECT_EQ(Seam().OpenRead(Directory, "link.txt", &file), -ELOOP);
  test::MakeSymlink("../gone.txt", "quorel/stat/dangling.txt");
  // -ELOOP rather than -ENOENT: the link itself is refused, whether or not its target exists.
  EXPECT_EQ(Seam().OpenRead(Directory, "dangling.txt", &file), -ELOOP);
#endif
}

TEST_F(SeamContract, ReadsAndWritesMoveBytesAndSayWhereTheFileEnds) {
  TFileHandle file;
  ASSERT_EQ(Seam().CreateExclusive(Directory, "bytes.txt", &file), 0);
  EXPECT_EQ(Seam().Write(file, "abcdef", 6), 6);
  // Overwrites offsets 2 and 3 in place, so "abcdef" becomes "abXYef" and the length stays 6.
  EXPECT_EQ(Seam().WriteAt(file, 2, "XY", 2), 2);
  EXPECT_EQ(Seam().Write(file, "", 0), 0);
  EXPECT_EQ(Seam().Close(file), 0);
  EXPECT_EQ(test::ReadFile("quorel/stat/bytes.txt"), "abXYef");
  ASSERT_EQ(Seam().OpenRead(Directory, "bytes.txt", &file), 0);
  char buffer[16] = {};
  // Asks for 16 bytes of a 6-byte file: a short count is a success, and only the 0 from the next
  // Read marks the end.
  EXPECT_EQ(Seam().Read(file, buffer, sizeof buffer), 6);
  EXPECT_EQ(Seam().Read(file, buffer, sizeof buffer), 0);
  // Where Read goes next after a ReadAt is left open: the reads at offsets come last.
  EXPECT_EQ(Seam().ReadAt(file, 4, buffer, sizeof buffer), 2);
  // ReadAt at offset 4 had 2 bytes left to give. The buffer's later bytes are still those of the
  // earlier Read, so only the counted 2 are compared.
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(Seam().ReadAt(file, 6, buffer, sizeof buffer), 0);    // at the end
  EXPECT_EQ(Seam().ReadAt(file, 100, buffer, sizeof buffer), 0);  // past it
  TFileStatus status;
  ASSERT_EQ(Seam().Status(file, &status), 0);
  EXPECT_EQ(status.Kind, TFileKind::Regular);
  EXPECT_EQ(status.Size, 6);
  EXPECT_EQ(status.Links, 1u);
  EXPECT_EQ(Seam().Close(file), 0);
}

TEST_F(SeamContract, OpenExistingNeitherCreatesNorTruncatesNorFollowsALink) {
  TFileHandle file;
  EXPECT_EQ(Seam().OpenExisting(Directory, "missing.txt", &file), -ENOENT);
  EXPECT_FALSE(test::Exists("quorel/stat/missing.txt"));
  test::MakeDirectory("quorel/stat/folder");
  // Stricter than OpenRead, which may open a directory: here -EISDIR is the only accepted answer.
  EXPECT_EQ(Seam().OpenExisting(Directory, "folder", &file), -EISDIR);
  test::WriteFile("quorel/stat/kept.txt", "kept bytes");
  ASSERT_EQ(Seam().OpenExisting(Directory, "kept.txt", &file), 0);
  // Read while the handle is still open and before Truncate, so it shows that opening alone left
  // the contents as they were.
  EXPECT_EQ(test::ReadFile("quorel/stat/kept.txt"), "kept bytes");
  // Without this step the 3-byte write would replace only the start of the old contents and leave
  // "newt bytes".
  EXPECT_EQ(Seam().Truncate(file), 0);
  EXPECT_EQ(Seam().Write(file, "new", 3), 3);
  EXPECT_EQ(Seam().Close(file), 0);
  EXPECT_EQ(test::ReadFile("quorel/stat/kept.txt"), "new");
#if !defined(_WIN32)
  test::WriteFile("quorel/target.txt", "keep");
  test::MakeSymlink("../target.txt", "quorel/stat/link.txt");
  EXPECT_EQ(Seam().OpenExisting(Directory, "link.txt", &file), -ELOOP);
  EXPECT_EQ(test::ReadFile("quorel/target.txt"), "keep");
#endif
}

TEST_F(SeamContract, PathStatusTellsTheNameItself) {
  TFileStatus status;
  EXPECT_EQ(Seam().PathStatus(Directory, "missing.txt", &status), -ENOENT);
  test::WriteFile("quorel/stat/file.txt", "12345");
  ASSERT_EQ(Seam().PathStatus(Directory, "file.txt", &status), 0);
  EXPECT_EQ(status.Kind, TFileKind::Regular);
  EXPECT_EQ(status.Size, 5);
  // The same file by its name and by an open handle: one identity.
  TFileHandle file;
  ASSERT_EQ(Seam().OpenRead(Directory, "file.txt", &file), 0);
  TFileStatus open;
  ASSERT_EQ(Seam().Status(file, &open), 0);
  Seam().Close(file);
  EXPECT_EQ(open.Identity, status.Identity);
  EXPECT_EQ(open.Modified, status.Modified);
  // Written just now: its time is about the wall clock's, in the same units.
  const int64_t now = Seam().FileTimeNow();
  // The difference is taken in file time units, so the tolerance of 5 seconds is scaled to them.
  // The absolute value allows the file's time to be on either side of the clock's.
  EXPECT_LE(std::abs(now - status.Modified), 5 * FileTimeUnitsPerSecond());
  test::MakeDirectory("quorel/stat/folder");
  ASSERT_EQ(Seam().PathStatus(Directory, "folder", &status), 0);
  EXPECT_EQ(status.Kind, TFileKind::Directory);
#if !defined(_WIN32)
  test::MakeSymlink("file.txt", "quorel/stat/link.txt");
  // The link points to a regular file that exists, so a PathStatus that followed it would report
  // Regular here.
  ASSERT_EQ(Seam().PathStatus(Directory, "link.txt", &status), 0);
  EXPECT_EQ(status.Kind, TFileKind::Symlink);
#endif
}

TEST_F(SeamContract, RemoveTakesTheNameAloneAndMoveOntoReplacesAtOnce) {
  EXPECT_EQ(Seam().Remove(Directory, "missing.txt"), -ENOENT);
  test::MakeDirectory("quorel/stat/folder");
  EXPECT_EQ(Seam().Remove(Directory, "folder"), -EISDIR);
  test::WriteFile("quorel/stat/old.txt", "old");
  test::WriteFile("quorel/stat/new.txt", "new");
  EXPECT_EQ(Seam().MoveOnto(Directory, "new.txt", "old.txt"), 0);
  EXPECT_EQ(test::ReadFile("quorel/stat/old.txt"), "new");
  EXPECT_FALSE(test::Exists("quorel/stat/new.txt"));
  // The move above used up new.txt, so it is written again for the move that must fail.
  test::WriteFile("quorel/stat/new.txt", "new");
  EXPECT_EQ(Seam().MoveOnto(Directory, "new.txt", "folder"), -EISDIR);
  // A refused move must leave its source whole, or the new contents would be lost.
  EXPECT_EQ(test::ReadFile("quorel/stat/new.txt"), "new");
  EXPECT_EQ(Seam().Remove(Directory, "new.txt"), 0);
  EXPECT_FALSE(test::Exists("quorel/stat/new.txt"));
#if !defined(_WIN32)
  test::WriteFile("quorel/target.txt", "keep");
  test::MakeSymlink("../target.txt", "quorel/stat/link.txt");
  EXPECT_EQ(Seam().Remove(Directory, "link.txt"), 0);
  EXPECT_FALSE(test::Exists("quorel/stat/link.txt"));
  EXPECT_EQ(test::ReadFile("quorel/target.txt"), "keep");
#endif
}

TEST_F(SeamContract, AFileAndAMissingNameCanBeReplacedAndClearedAsTheyAre) {
  // Starts at a value other than the expected one, so the check passes only if the call itself
  // writes None.
  TReplaceBar bar = TReplaceBar::Flagged;
  EXPECT_EQ(Seam().CheckReplaceable(Directory, "missing.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::None);
  test::WriteFile("quorel/stat/file.txt", "bytes");
  bar = TReplaceBar::Flagged;
  EXPECT_EQ(Seam().CheckReplaceable(Directory, "file.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::None);
  // A missing name counts as success here, whereas Remove reports -ENOENT for one.
  EXPECT_EQ(Seam().ClearReadOnly(Directory, "missing.txt"), 0);
  EXPECT_EQ(Seam().ClearReadOnly(Directory, "file.txt"), 0);
  EXPECT_EQ(test::ReadFile("quorel/stat/file.txt"), "bytes");
}

TEST_F(SeamContract, PermissionsAreGivenExactlyWhateverTheMask) {
  RESORT_POSIX_ONLY("POSIX permission bits");
  // This mask strips every permission bit from a newly created file, so the 0640 seen later can
  // come only from SetPermissions.
  const unsigned mask = test::SetCreationMask(0777);
  TFileHandle file;
  ASSERT_EQ(Seam().CreateExclusive(Directory, "mode.txt", &file), 0);
  EXPECT_EQ(Seam().SetPermissions(file, 0640), 0);
  TFileStatus status;
  ASSERT_EQ(Seam().Status(file, &status), 0);
  EXPECT_EQ(status.Permissions, 0640u);
  Seam().Close(file);
  // The creation mask belongs to the whole process, so the old one is put back for the tests that
  // follow.
  test::SetCreationMask(mask);
  EXPECT_EQ(test::FileMode("quorel/stat/mode.txt"), 0640u);
}

TEST_F(SeamContract, SyncsSucceedOnFilesAndTheDirectoryAndReportEachOne) {
  TFileHandle files[3];
  const char* names[3] = {"a.txt", "b.txt", "c.txt"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Seam().CreateExclusive(Directory, names[i], &files[i]), 0);
    ASSERT_EQ(Seam().Write(files[i], "x", 1), 1);
  }
  EXPECT_EQ(Seam().Sync(files[0]), 0);
  EXPECT_EQ(Seam().MakeNamesDurable(Directory), 0);
  // One slot for each of the 3 files, then one for the directory. Starting at -1 shows up any slot
  // that the call leaves unwritten.
  int results[4] = {-1, -1, -1, -1};
  EXPECT_EQ(Seam().SyncTogether(files, 3, Directory, results), 0);
  for (int result : results) EXPECT_EQ(result, 0);
  // Without a directory, its result is 0.
  results[1] = -1;
  // WorkingDirectory stands for no directory here. With one file, the directory's slot is
  // results[1], which was reset to -1 so that the 0 must be written anew.
  EXPECT_EQ(Seam().SyncTogether(files, 1, WorkingDirectory, results), 0);
  EXPECT_EQ(results[1], 0);
  for (TFileHandle file : files) EXPECT_EQ(Seam().Close(file), 0);
}

// The clock that the retry budget reads counts milliseconds: about 100 of them over a pause of
// 100, not 100,000 nor 0.1.
TEST_F(SeamContract, TheClockCountsMillisecondsThatPausesSpend) {
  const int64_t before = Seam().NowMilliseconds();
  Seam().Pause(100);
  const int64_t spent = Seam().NowMilliseconds() - before;
  // Slightly under the 100 asked for, to allow for clock granularity; the upper limit is wide
  // because a busy machine may wake the thread late.
  EXPECT_GE(spent, 95);
  EXPECT_LT(spent, 2000);
  EXPECT_GE(Seam().NowMilliseconds(), before + spent);  // never goes back
}

TEST_F(SeamContract, TheLockIsTakenAndGivenBack) {
  TLockHandle lock;
  ASSERT_EQ(Seam().LockDirectory(Directory, &lock), 0);
  EXPECT_TRUE(lock.IsHeld());
#if !defined(_WIN32)  // the tests look at the lock from outside on POSIX alone
  EXPECT_FALSE(test::IsStatLockFree());
#endif
  Seam().Unlock(lock);
#if !defined(_WIN32)
  EXPECT_TRUE(test::IsStatLockFree());
#endif
  // Taken again once it was given back.
  ASSERT_EQ(Seam().LockDirectory(Directory, &lock), 0);
  // The same handle variable served both locks, so one that was unlocked can be used to lock
  // again.
  Seam().Unlock(lock);
}

TEST(Seam, ErrorTextsAreTheSameOnEverySystemAndNeverEmpty) {
  // The exact wording is compared because the system's own error texts can differ between
  // platforms. ErrorText takes the positive number, while the seam's calls return it negated.
  EXPECT_STREQ(ErrorText(ENOENT), "No such file or directory");
  EXPECT_STREQ(ErrorText(EACCES), "Permission denied");
  EXPECT_STREQ(ErrorText(EROFS), "Read-only file system");
  // The last entry lies above SystemErrorBase, so numbers outside the errno names must have a text
  // as well.
  for (int error : {EIO, ENOSPC, EBUSY, EEXIST, EISDIR, ELOOP, EAGAIN, SystemErrorBase + 1450}) {
    // Must stop the test on null, since the next line builds a std::string from the pointer.
    ASSERT_NE(ErrorText(error), nullptr);
    EXPECT_GT(std::string(ErrorText(error)).size(), 3u) << error;
  }
}

}  // namespace
}  // namespace resort
