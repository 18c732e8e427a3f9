// The Windows side of the seam where it differs from POSIX: the read-only attribute, files held
// open without sharing their deletion, the change time, and errors without an error number.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "files/layout.h"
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

// A handle without FILE_SHARE_DELETE bars the move onto the name; one that shares its deletion
// does not. The check changes nothing: the holder and the file go on as before.
TEST_F(WindowsSeam, CheckReplaceableTellsAHolderThatDoesNotShareDeletion) {
  struct TCase {
    const char* What;
    DWORD Share;
    TReplaceBar Bar;
  };
  const TCase cases[] = {
      {"nobody holds it", NoHolder, TReplaceBar::None},
      {"held sharing reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE,
       TReplaceBar::HeldOpen},
      {"held sharing nothing", 0, TReplaceBar::HeldOpen},
      {"held sharing reading", FILE_SHARE_READ, TReplaceBar::HeldOpen},
      {"held sharing everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       TReplaceBar::None},
  };
  TFileHandle directory;
  ASSERT_EQ(SystemPlatform().OpenDirectory(StatDirectory, &directory), 0);
  for (const TCase& c : cases) {
    test::WriteFile("quorel/stat/winners.txt", "ann\r\n");
    {
      std::optional<THolder> holder;
      if (c.Share != NoHolder) holder.emplace("quorel/stat/winners.txt", GENERIC_READ, c.Share);
      ASSERT_TRUE(!holder || holder->IsOpen()) << c.What;
      TReplaceBar bar = c.Bar == TReplaceBar::None ? TReplaceBar::HeldOpen : TReplaceBar::None;
      EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "winners.txt", &bar), 0) << c.What;
      EXPECT_EQ(bar, c.Bar) << c.What;
    }
    EXPECT_EQ(test::ReadFile("quorel/stat/winners.txt"), "ann\r\n") << c.What;
  }
  TReplaceBar bar = TReplaceBar::HeldOpen;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "nothing.txt", &bar), 0);
  EXPECT_EQ(bar, TReplaceBar::None);
  // Another failure is its error, never a bar.
  test::MakeDirectory("quorel/stat/scores.txt");
  bar = TReplaceBar::HeldOpen;
  EXPECT_EQ(SystemPlatform().CheckReplaceable(directory, "scores.txt", &bar), -EISDIR);
  EXPECT_EQ(bar, TReplaceBar::None);
  SystemPlatform().Close(directory);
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
