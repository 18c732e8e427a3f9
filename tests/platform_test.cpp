// The seam's own contract, on the real system: a new file is never created over a name that
// exists, whatever has it, and never through a link.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

TEST(Seam, CreateExclusiveRefusesEveryNameThatExists) {
  struct TCase {
    const char* What;
    bool PosixOnly;
    void (*Make)();
  };
  const TCase cases[] = {
      {"a file", false, [] { test::WriteFile("quorel/stat/nwin.txt", "stale"); }},
      {"an empty file", false, [] { test::WriteFile("quorel/stat/nwin.txt", ""); }},
      {"a directory", false, [] { test::MakeDirectory("quorel/stat/nwin.txt"); }},
      {"a link to a file", true,
       [] {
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
    const std::optional<std::string> target = test::ReadFile("quorel/target.txt");
    TFileHandle directory, file;
    ASSERT_EQ(SystemPlatform().OpenDirectory("quorel/stat", &directory), 0) << c.What;
    EXPECT_EQ(SystemPlatform().CreateExclusive(directory, "nwin.txt", &file), -EEXIST) << c.What;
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
