// The built program, run as the game runs it: in a working directory that holds quorel/stat/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resort/report.h"
#include "resort/resort.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

using test::Lines;
using test::ReadFile;

// Strips the "quorel/stat/" prefix from each Source to find the bundled file, then writes it under
// the full relative path, so the caller's TScratchDir has to exist first. ASSERT_TRUE returns from
// the function it stands in, which therefore has to return void.
void CopySample() {
  for (const TTablePair& pair : Pairs) {
    std::string name = std::string(pair.Source).substr(std::string("quorel/stat/").size());
    auto bytes = ReadFile(std::string(RESORT_EXAMPLES) + "/quorel/stat/" + name);
    ASSERT_TRUE(bytes) << name;
    test::WriteFile(pair.Source, *bytes);
  }
}

TEST(Binary, SortsTheBundledSample) {
  test::TScratchDir dir;
  CopySample();
  test::TProgramResult run = test::RunProgram(RESORT_BINARY, dir.Path());
  EXPECT_EQ(run.Status, ExitDone);
  EXPECT_EQ(run.Error, "");
  // Scores are ordered by value, highest first, but keep their spelling: "1.5e+03" counts as 1500,
  // between 2210 and 1200, and is written back as it was.
  EXPECT_EQ(ReadFile("quorel/stat/scores.txt"),
            Lines({"2210", "1.5e+03", "1200", "1200", "1200", "985.5", "985.5", "640", "640",
                   "12.5", "0", "-35"}));
  // A player's lines move together: Idris, with 2210, comes first here and has the 19 that leads
  // winnum.txt.
  EXPECT_EQ(ReadFile("quorel/stat/winners.txt"),
            Lines({"Idris", "Elowen Marchbanks of the Seventh Tower, Keeper of the Lantern", "Alia",
                   "Cerys", "Lark", "Brannoc the Unyielding", "Galen", "Fenwick", "Jory", "Kestrel",
                   "Hesper", "Dorn"}));
  EXPECT_EQ(ReadFile("quorel/stat/winnum.txt"),
            Lines({"19", "11", "6", "7", "6", "4", "4", "2", "3", "0", "0", "0"}));
  EXPECT_EQ(ReadFile("quorel/stat/sortend.txt"), test::MarkerBytes);
  // The whole listing is compared, so a temporary file left behind fails the test too.
  EXPECT_EQ(test::ListDirectory("quorel/stat"),
            (std::vector<std::string>{"modscore.txt", "numgames.txt", "scores.txt", "sortend.txt",
                                      "winners.txt", "winnum.txt"}));
}

TEST(Binary, RefusesAMisalignedTableAndSaysWhy) {
  test::TScratchDir dir;
  CopySample();
  test::WriteFile("quorel/stat/numgames.txt", Lines({"1", "2"}));
  // Taken after the table is cut short and before the run, since a refusal must leave these very
  // bytes and add only the marker.
  const test::TDirState expected = test::UnchangedStateWithMarker();
  test::TProgramResult run = test::RunProgram(RESORT_BINARY, dir.Path());
  EXPECT_EQ(run.Status, ExitRefused);
  EXPECT_EQ(run.Error,
            "resort: quorel/stat/numgames.txt: holds 2 lines, the other tables hold 12\n");
  EXPECT_EQ(test::ReadStatDir(), expected);
}

}  // namespace
}  // namespace resort
