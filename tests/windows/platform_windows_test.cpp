// The Windows side of the seam where it differs from POSIX: the read-only attribute, files held
// open without sharing their deletion, the change time, and errors without an error number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit/layout.h"
#include "files/retry.h"
#include "platform/platform.h"
#include "support/scratch.h"
#include "windows/windows_support.h"

namespace resort {
namespace {

using test::Attributes;
using test::SetAttributes;
using test::THolder;

class WindowsSeam : public ::testing::Test {
 protected:
  void TearDown() override { test::ClearReadOnlyUnder(test::Wide(Dir.Path())); }
  test::TScratchDir Dir;
};

const char* const File = "quorel/stat/nwin.txt";
constexpr DWORD NoHolder = ~DWORD{0};  // a share mode that stands for no holder at all
const char* const Sibling = "quorel/stat/nscores.txt";

// Only the read-only attribute goes, only of that file, whoever else holds it open.
TEST_F(WindowsSeam, ClearReadOnlyClearsThatAttributeOfThatFileAlone) {
  struct TCase {
    const char* What;
    DWORD Before;
    DWORD Share;  // of a handle held while it clears
  };
  const TCase cases[] = {
      {"read-only", FILE_ATTRIBUTE_READONLY, NoHolder},
      {"read-only and hidden", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, NoHolder},
      {"read-only and system", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, NoHolder},
      {"hidden only", FILE_ATTRIBUTE_HIDDEN, NoHolder},
      {"no attribute", FILE_ATTRIBUTE_NORMAL, NoHolder},
      {"read-only, held open sharing nothing", FILE_ATTRIBUTE_READONLY, 0},
      {"read-only, held open sharing reading", FILE_ATTRIBUTE_READONLY, FILE_SHARE_READ},
  };
  for (const TCase& c : cases) {
    test::WriteFile(File, "new\r\n");
    test::WriteFile(Sibling, "other\r\n");
    SetAttributes(File, c.Before);
    SetAttributes(Sibling, FILE_ATTRIBUTE_READONLY);
    const DWORD before = Attributes(File);  // as the system keeps them (wine adds ARCHIVE)
    const DWORD rest = before & ~DWORD{FILE_ATTRIBUTE_READONLY};
    {
      std::optional<THolder> holder;
      if (c.Share != NoHolder) holder.emplace(File, GENERIC_READ, c.Share);
      ASSERT_TRUE(!holder || holder->IsOpen()) << c.What;
      EXPECT_EQ(SystemPlatform().ClearReadOnly(WorkingDirectory, File), 0) << c.What;
    }
    EXPECT_EQ(Attributes(File), rest ? rest : FILE_ATTRIBUTE_NORMAL) << c.What;
    EXPECT_NE(Attributes(Sibling) & FILE_ATTRIBUTE_READONLY, 0u) << c.What;
    EXPECT_EQ(test::ReadFile(File), "new\r\n") << c.What;
    SetAttributes(File, FILE_ATTRIBUTE_NORMAL);
    SetAttributes(Sibling, FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(WindowsSeam, ClearReadOnlyLeavesMissingNamesAndDirectoriesAlone) {
  for (const char* missing : {"quorel/stat/nothing.txt", "quorel/none/nothing.txt"}) {
    const int result = SystemPlatform().ClearReadOnly(WorkingDirectory, missing);
    EXPECT_TRUE(result == 0 || result == -ENOENT) << missing << ": " << result;
    EXPECT_FALSE(test::Exists(missing));
  }
  test::MakeDirectory("quorel/stat/nmod.txt");
  SetAttributes("quorel/stat/nmod.txt", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  const DWORD before = Attributes("quorel/stat/nmod.txt");
  EXPECT_EQ(SystemPlatform().ClearReadOnly(WorkingDirectory, "quorel/stat/nmod.txt"), 0);
  EXPECT_EQ(Attributes("quorel/stat/nmod.txt"), before);
  SetAttributes("quorel/stat/nmod.txt", FILE_ATTRIBUTE_DIRECTORY);
}

// Any handle open on the file bars the move onto its name, whatever it shares: the check tells
// each one, this process's own too, and a new table that nothing holds passes. The check
// changes nothing: the holder and the file go on as before.
TEST_F(WindowsSeam, CheckReplaceableTellsEveryHandleOpenOnTheFile) {
  struct TCase {
    const char* What;
    DWORD Access;
    DWORD Share;
    TReplaceBar Bar;
  };
  const DWORD read_write = GENERIC_READ | GENERIC_WRITE;
  const TCase cases[] = {
      {"nobody holds it", 0, NoHolder, TReplaceBar::None},
      {"held sharing nothing", read_write, 0, TReplaceBar::HeldOpen},
      {"held sharing reading", read_write, FILE_SHARE_READ, TReplaceBar::HeldOpen},
      {"held sharing writing", read_write, FILE_SHARE_WRITE, TReplaceBar::HeldOpen},
      {"held sharing deletion", read_write, FILE_SHARE_DELETE, TReplaceBar::HeldOpen},
      {"held sharing reading and writing", read_write, FILE_SHARE_READ | FILE_SHARE_WRITE,
       TReplaceBar::HeldOpen},
      {"held sharing reading and deletion", read_write, FILE_SHARE_READ | FILE_SHARE_DELETE,
       TReplaceBar::HeldOpen},
      {"held sharing writing and deletion", read_write, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       TReplaceBar::HeldOpen},
      {"held sharing everything", read_write,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, TReplaceBar::HeldOpen},
      {"read sharing everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, TReplaceBar::HeldOpen},
      {"held for its deletion, sharing everything", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, TReplaceBar::HeldOpen},
  };
  TFileHandle directory;
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  for (const TCase& c : cases) {
    test::WriteFile("quorel/stat/winners.txt", "ann\r\n");
    {
      std::optional<THolder> holder;
      if (c.Share != NoHolder) holder.emplace("quorel/stat/winners.txt", c.Access, c.Share);
      ASSERT_TRUE(!holder || holder->IsOpen()) << c.What;
      TReplaceBar bar = c.Bar == TReplaceBar::None ? TReplaceBar::HeldOpen : TReplaceBar::None;
      EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "winners.txt", &bar), 0) << c.What;
      EXPECT_EQ(bar, c.Bar) << c.What;
    }
    EXPECT_EQ(test::ReadFile("quorel/stat/winners.txt"), "ann\r\n") << c.What;
  }
  // A handle of this process's own, as the seam opens a table to read it.
  TFileHandle own;
  ASSERT_EQ(SystemPlatform().OpenRead(directory, "winners.txt", &own), 0);
  TReplaceBar bar = TReplaceBar::None;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "winners.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::HeldOpen);
  SystemPlatform().Close(own);
  // A new table just written and closed, as the run probes it before the commit.
  TFileHandle written;
  ASSERT_EQ(SystemPlatform().CreateExclusive(directory, "nwin.txt", &written), 0);
  EXPECT_EQ(SystemPlatform().Write(written, "bob\r\n", 5), 5);
  EXPECT_EQ(SystemPlatform().Sync(written), 0);
  EXPECT_EQ(SystemPlatform().Close(written), 0);
  bar = TReplaceBar::HeldOpen;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "nwin.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::None);
  bar = TReplaceBar::HeldOpen;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "nothing.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::None);
  // Another failure is its error, never a bar.
  test::MakeDirectory("quorel/stat/scores.txt");
  bar = TReplaceBar::HeldOpen;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "scores.txt", &bar), -EISDIR);
  EXPECT_EQ(bar, TReplaceBar::None);
  SystemPlatform().Close(directory);
}

// A directory path of `length` units below the working directory, in directories of at most
// 100 units, made with the \\?\ form of its full path.
std::string MakeDeepDirectory(size_t length) {
  std::string relative;
  for (int level = 0; relative.size() < length; ++level) {
    if (!relative.empty()) relative += '\\';
    const size_t left = length - relative.size();
    relative += std::string(left <= 100 ? left : std::min<size_t>(100, left - 2), 'a' + level);
  }
  wchar_t here[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, here);
  const std::wstring wide_here = here;
  test::MakeDirectories(std::string(wide_here.begin(), wide_here.end()) + "\\" + relative);
  return relative;
}

// Every call that names a file in a directory far past MAX_PATH, and past what wine resolves a
// directory handle's path at (about 264 units), reaches that file, through the path resolved
// when the directory was opened. One too deep for the room a path has here is refused when it
// is opened.
TEST_F(WindowsSeam, NamesInADirectoryPastMaxPathReachTheirFiles) {
  for (size_t length : {300, 900}) {
    const std::string path = MakeDeepDirectory(length);
    SCOPED_TRACE(std::to_string(length) + " units below the working directory");
    TFileHandle directory;
    ASSERT_EQ(SystemPlatform().OpenDirectory(path.c_str(), &directory), 0);
    TFileHandle file;
    ASSERT_EQ(SystemPlatform().CreateExclusive(directory, "nwin.txt", &file), 0);
    EXPECT_EQ(SystemPlatform().Write(file, "bob\r\n", 5), 5);
    EXPECT_EQ(SystemPlatform().Close(file), 0);
    TFileStatus status;
    EXPECT_EQ(SystemPlatform().PathStatus(directory, "nwin.txt", &status), 0);
    EXPECT_EQ(status.Size, 5);
    TReplaceBar bar = TReplaceBar::HeldOpen;
    EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "nwin.txt", &bar), 0);
    EXPECT_EQ(bar, TReplaceBar::None);
    EXPECT_EQ(SystemPlatform().MoveOnto(directory, "nwin.txt", "winners.txt"), 0);
    ASSERT_EQ(SystemPlatform().OpenRead(directory, "winners.txt", &file), 0);
    char bytes[8] = {};
    EXPECT_EQ(SystemPlatform().Read(file, bytes, sizeof bytes), 5);
    EXPECT_STREQ(bytes, "bob\r\n");
    SystemPlatform().Close(file);
    ASSERT_EQ(SystemPlatform().OpenExisting(directory, "winners.txt", &file), 0);
    SystemPlatform().Close(file);
    EXPECT_EQ(SystemPlatform().ClearReadOnly(directory, "winners.txt"), 0);
    EXPECT_EQ(SystemPlatform().Remove(directory, "winners.txt"), 0);
    EXPECT_EQ(SystemPlatform().PathStatus(directory, "winners.txt", &status), -ENOENT);
    // A directory that could be opened has room for a name as long as a file system takes.
    const std::string longest(255, 'n');
    ASSERT_EQ(SystemPlatform().CreateExclusive(directory, longest.c_str(), &file), 0);
    SystemPlatform().Close(file);
    EXPECT_EQ(SystemPlatform().Remove(directory, longest.c_str()), 0);
    SystemPlatform().Close(directory);
  }
  // One whose path leaves no such room is refused when it is opened, never at a later call.
  const std::string too_deep = MakeDeepDirectory(1100);
  TFileHandle directory;
  EXPECT_EQ(SystemPlatform().OpenDirectory(too_deep.c_str(), &directory), -ENAMETOOLONG);
}

// Nobody can rename or move a directory while it is open here, so the path resolved when it
// was opened stays its own; the files in it are created, renamed and removed as ever. Closed,
// it can be moved again.
TEST_F(WindowsSeam, AnOpenDirectoryCannotBeMovedAside) {
  TFileHandle directory;
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  EXPECT_FALSE(::MoveFileExW(L"quorel\\stat", L"quorel\\moved", 0));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(test::Exists("quorel/moved"));
  TFileHandle file;
  ASSERT_EQ(SystemPlatform().CreateExclusive(directory, "nwin.txt", &file), 0);
  EXPECT_EQ(SystemPlatform().Close(file), 0);
  EXPECT_EQ(SystemPlatform().MoveOnto(directory, "nwin.txt", "winners.txt"), 0);
  EXPECT_EQ(SystemPlatform().Remove(directory, "winners.txt"), 0);
  // A second run, or a reader that takes the lock, opens it as well.
  TFileHandle second;
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &second), 0);
  SystemPlatform().Close(second);
  SystemPlatform().Close(directory);
  EXPECT_TRUE(::MoveFileExW(L"quorel\\stat", L"quorel\\moved", 0));
  EXPECT_TRUE(::MoveFileExW(L"quorel\\moved", L"quorel\\stat", 0));
}

// The paths of open directories take storage of a fixed size: past it, one more is refused
// (EMFILE), and a closed one gives its room back, so that a run never runs out of it.
TEST_F(WindowsSeam, ADirectoryBeyondTheRoomForPathsIsRefusedUntilOneIsClosed) {
  std::vector<TFileHandle> open;
  int result = 0;
  for (TFileHandle directory; open.size() < 1000 && (result = SystemPlatform().OpenDirectory(
                                                         StatDirectory, &directory)) == 0;) {
    open.push_back(directory);
  }
  EXPECT_EQ(result, -EMFILE);
  ASSERT_GE(open.size(), 2u);
  SystemPlatform().Close(open.back());
  open.pop_back();
  TFileHandle directory;
  EXPECT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  open.push_back(directory);
  // Each open directory names its files through its own path.
  test::WriteFile("quorel/stat/winners.txt", "ann\r\n");
  for (TFileHandle each : {open.front(), open.back()}) {
    TFileStatus status;
    EXPECT_EQ(SystemPlatform().PathStatus(each, "winners.txt", &status), 0);
    EXPECT_EQ(status.Size, 5);
  }
  for (TFileHandle each : open) SystemPlatform().Close(each);
  for (int round = 0; round < 2 * static_cast<int>(open.size()); ++round) {
    ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0) << round;
    SystemPlatform().Close(directory);
  }
}

// The name of the lock of a directory, as docs/windows.md gives it to readers: Local\resort-,
// the volume serial number, -, the file index, in hexadecimal digits of either case.
std::wstring LockName(const std::string& path, bool upper) {
  THolder reader(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(reader.Get(), &info)) return L"";
  wchar_t name[64];
  std::swprintf(name, 64,
                upper ? L"Local\\resort-%08lX-%08lX%08lX" : L"Local\\resort-%08lx-%08lx%08lx",
                info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  return name;
}

// The lock is the mutex of that name in lower-case digits. Names are compared case by case:
// the name in upper-case digits is another mutex, which no run takes.
TEST_F(WindowsSeam, TheLockIsTheMutexNamedInLowerCaseDigits) {
  // A directory whose name has a digit above 9, so that the two cases differ.
  std::string path;
  for (int k = 0; k < 100 && path.empty(); ++k) {
    const std::string made = "quorel/lock-" + std::to_string(k);
    test::MakeDirectory(made);
    if (LockName(made, false) != LockName(made, true)) path = made;
  }
  ASSERT_FALSE(path.empty());
  const std::wstring lower = LockName(path, false);
  TFileHandle directory;
  TLockHandle lock;
  ASSERT_EQ(SystemPlatform().OpenDirectory(path.c_str(), &directory), 0);
  ASSERT_EQ(SystemPlatform().LockDirectory(directory, &lock), 0);
  // Taken by this thread: another thread finds it held.
  DWORD waited = WAIT_FAILED;
  std::thread([&] {
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, lower.c_str());
    if (!mutex) return;
    waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }).join();
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT)) << test::Narrow(lower);
  const std::wstring upper = LockName(path, true);
  EXPECT_EQ(::OpenMutexW(SYNCHRONIZE, FALSE, upper.c_str()), nullptr) << test::Narrow(upper);
  SystemPlatform().Unlock(lock);
  SystemPlatform().Close(directory);
}

// A file that this user may not open at all (its access list empty; under wine that is POSIX
// mode 000, which an ordinary user shows): clearing its read-only attribute is denied, and that
// is an error worth waiting for, as every denial of access is here. Wine lets nobody give such
// a file its access back, so this leaves it in the scratch directory there.
TEST(ReadOnly, ClearingTheAttributeOfAFileNobodyMayOpenIsWorthRetrying) {
  test::TScratchDir dir;
  const char* const path = "quorel/stat/winners.txt";
  test::WriteFile(path, "ann\r\n");
  SetAttributes(path, FILE_ATTRIBUTE_READONLY);
  SECURITY_DESCRIPTOR security;
  ACL empty;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&security, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&security, TRUE, &empty, FALSE));
  ASSERT_TRUE(
      ::SetFileSecurityW(L"quorel\\stat\\winners.txt", DACL_SECURITY_INFORMATION, &security));
  if (THolder(path, GENERIC_READ, FILE_SHARE_READ).IsOpen()) {
    if (std::getenv("RESORT_READ_ONLY_ENFORCED")) FAIL() << "the file may still be opened";
    GTEST_SKIP() << "wine as root opens every file";
  }
  const int result = SystemPlatform().ClearReadOnly(WorkingDirectory, path);
  EXPECT_EQ(result, -EACCES);
  EXPECT_FALSE(IsLasting(ErrorOf(result)));
  TFileHandle directory;
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  EXPECT_EQ(SystemPlatform().ClearReadOnly(directory, "winners.txt"), -EACCES);
  SystemPlatform().Close(directory);
  // Windows lets the owner give the file its access back.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&security, TRUE, nullptr, FALSE));
  ::SetFileSecurityW(L"quorel\\stat\\winners.txt", DACL_SECURITY_INFORMATION, &security);
}

TFileStatus StatusOf(const char* path) {
  TFileHandle file;
  TFileStatus status;
  EXPECT_EQ(SystemPlatform().OpenRead(WorkingDirectory, path, &file), 0) << path;
  EXPECT_EQ(SystemPlatform().Status(file, &status), 0) << path;
  SystemPlatform().Close(file);
  return status;
}

// Waits until the file clock has moved on, so that a change shows in the times.
void LetTheClockMove() {
  const int64_t start = SystemPlatform().FileTimeNow();
  while (SystemPlatform().FileTimeNow() <= start + 10000) ::Sleep(2);
}

// Changed moves with every change of the bytes or of the attributes, in the units of Modified,
// and no program can set it back as SetFileTime sets back the write time.
TEST_F(WindowsSeam, TheChangeTimeMovesWithEveryChangeAndCannotBeSetBack) {
  const char* path = "quorel/stat/winners.txt";
  test::WriteFile(path, "ann\r\n");
  const TFileStatus written = StatusOf(path);
  const int64_t now = SystemPlatform().FileTimeNow();
  EXPECT_LT(std::abs(written.Changed - now), 60 * FileTimeUnitsPerSecond());
  EXPECT_LT(std::abs(written.Changed - written.Modified), 60 * FileTimeUnitsPerSecond());

  LetTheClockMove();
  test::WriteFile(path, "bob\r\n");  // the same size
  const TFileStatus rewritten = StatusOf(path);
  EXPECT_GT(rewritten.Modified, written.Modified);
  EXPECT_GT(rewritten.Changed, written.Changed);

  LetTheClockMove();
  {
    HANDLE file = ::CreateFileW(L"quorel\\stat\\winners.txt", FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME old;
    old.dwLowDateTime = static_cast<DWORD>(written.Modified);
    old.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written.Modified) >> 32);
    EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &old));
    ::CloseHandle(file);
  }
  const TFileStatus set_back = StatusOf(path);
  EXPECT_EQ(set_back.Modified, written.Modified);
  EXPECT_GT(set_back.Changed, rewritten.Changed);

  LetTheClockMove();
  SetAttributes(path, FILE_ATTRIBUTE_READONLY);
  const TFileStatus read_only = StatusOf(path);
  EXPECT_GT(read_only.Changed, set_back.Changed);
  EXPECT_EQ(read_only.Modified, set_back.Modified);
}

// A pipe whose one instance is taken refuses another client with ERROR_PIPE_BUSY, which has no
// error number of <cerrno>: it is named by its code and is worth retrying.
TEST_F(WindowsSeam, AnErrorWithoutAnErrorNumberIsNamedByItsCode) {
  const std::string name = "\\\\.\\pipe\\resort-test-" + std::to_string(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(test::Wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                     1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  THolder client(name, GENERIC_READ, 0);
  ASSERT_TRUE(client.IsOpen());
  TFileHandle file;
  const int result = SystemPlatform().OpenRead(WorkingDirectory, name.c_str(), &file);
  EXPECT_EQ(result, -(SystemErrorBase + static_cast<int>(ERROR_PIPE_BUSY)));
  EXPECT_STREQ(ErrorText(-result), "Windows error 231");
  EXPECT_FALSE(IsLasting(ErrorOf(result)));
  if (result == 0) SystemPlatform().Close(file);
  client.Close();
  ::CloseHandle(server);
  // The errors that have a number keep it.
  EXPECT_EQ(SystemPlatform().OpenRead(WorkingDirectory, "quorel/stat/nothing.txt", &file), -ENOENT);
  EXPECT_EQ(SystemPlatform().OpenRead(WorkingDirectory, "quorel/none/nothing.txt", &file), -ENOENT);
}

}  // namespace
}  // namespace resort
