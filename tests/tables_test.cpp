#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/workers.h"
#include "files/table_file.h"
#include "support/child.h"
#include "support/errors.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

using test::ReadFile;
using test::WriteFile;

constexpr const char* Table = "quorel/stat/scores.txt";

// Line numbers start at 1. The buffer is one byte longer than GetLineLength says and filled with
// '#', so the last byte is a NUL only if GetLine ends the text exactly where that length puts it.
std::string Text(const TFileList& table, int32_t k) {
  std::string out(static_cast<size_t>(table.GetLineLength(k)) + 1, '#');
  table.GetLine(k, out.data());
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

class TFileListTest : public ::testing::Test {
 protected:
  // Declared before Files, so the directory exists before the platform is set up and is removed
  // after it is gone.
  test::TScratchDir Dir;
  test::TFaultyPlatform Files;  // instant retry pauses
};

TEST_F(TFileListTest, IndexesLinesAndReturnsTheirTexts) {
  WriteFile(Table, "5\r\n\r\nabc\r\n  12.5x\r\n");
  TFileList table(Table);
  ASSERT_FALSE(table.IsFailed());
  EXPECT_EQ(table.GetError(), NoError);
  // 3 + 2 + 5 + 9 bytes: the size counts every CR LF.
  EXPECT_EQ(table.GetSize(), 19);
  ASSERT_EQ(table.GetLineCount(), 4);
  EXPECT_EQ(Text(table, 1), "5");
  EXPECT_EQ(Text(table, 2), "");
  EXPECT_EQ(Text(table, 3), "abc");
  EXPECT_EQ(table.GetLineValue(1), 5.0);
  EXPECT_EQ(table.GetLineValue(2), 0.0);
  EXPECT_EQ(table.GetLineValue(3), 0.0);
  EXPECT_EQ(table.GetLineValue(4), 12.5);
  EXPECT_EQ(table.FindFault().Kind, TTableFaultKind::None);
}

TEST_F(TFileListTest, OutOfRangeLinesLeaveTheBufferAlone) {
  WriteFile(Table, "1\r\n2\r\n");
  TFileList table(Table);
  // With two lines, 0 and 3 lie just outside the valid range; the extreme values would show an
  // index computation that overflows.
  for (int32_t k : {-1, 0, 3, INT32_MIN, INT32_MAX}) {
    char out[] = "keep";
    table.GetLine(k, out);
    EXPECT_STREQ(out, "keep") << k;
    EXPECT_EQ(table.GetLineLength(k), 0) << k;
    EXPECT_EQ(table.GetLineValue(k), 0.0) << k;
  }
}

TEST_F(TFileListTest, TextsStopAtTheirOwnLineEnd) {
  // A bare LF ends its line's text; a CR inside a line ends it too; the next line's digits are
  // never read as part of this one's number.
  WriteFile(Table, "7\n8\r\na\rb\r\n9");
  TFileList table(Table);
  // The three LFs make three lines; the 9 after the last one belongs to none.
  ASSERT_EQ(table.GetLineCount(), 3);
  EXPECT_EQ(Text(table, 1), "7");
  EXPECT_EQ(Text(table, 2), "8");
  EXPECT_EQ(Text(table, 3), "a");
  WriteFile(Table, "\n5\r\n");
  TFileList bare(Table);
  EXPECT_EQ(bare.GetLineLength(1), 0);
  EXPECT_EQ(bare.GetLineValue(1), 0.0);
}

TEST_F(TFileListTest, FindsTheFirstFormatFault) {
  struct TCase {
    std::string Bytes;
    TTableFaultKind Kind;
    uint32_t Line;
  };
  // Line is counted from 1, and 0 goes with None. A CR is a fault of its own when something other
  // than LF follows, as in "a\r\r\n"; a CR that is the last byte of the file leaves the line
  // unterminated instead. The NUL case gives its length, 8, because a plain C string would stop at
  // the NUL.
  const TCase cases[] = {
      {"", TTableFaultKind::None, 0},
      {"a\r\nb\r\n", TTableFaultKind::None, 0},
      {"a\r\nb\n", TTableFaultKind::BareLineFeed, 2},
      {"\n", TTableFaultKind::BareLineFeed, 1},
      {"a\rb\r\n", TTableFaultKind::CarriageReturn, 1},
      {"a\r\r\n", TTableFaultKind::CarriageReturn, 1},
      {std::string("a\r\nb\0c\r\n", 8), TTableFaultKind::NulByte, 2},
      {"a\r\nb", TTableFaultKind::Unterminated, 2},
      {"no line end", TTableFaultKind::Unterminated, 1},
      {"a\r\nb\r", TTableFaultKind::Unterminated, 2},
  };
  for (const TCase& c : cases) {
    WriteFile(Table, c.Bytes);
    TFileList table(Table);
    ASSERT_FALSE(table.IsFailed());
    TTableFault fault = table.FindFault();
    EXPECT_EQ(fault.Kind, c.Kind) << testing::PrintToString(c.Bytes);
    EXPECT_EQ(fault.Line, c.Line) << testing::PrintToString(c.Bytes);
  }
}

TEST_F(TFileListTest, LinesWithoutLineEndAreNoLines) {
  // The 2 has no LF after it, so only the first line is counted; FindFault is what tells of such a
  // rest.
  WriteFile(Table, "1\r\n2");
  TFileList table(Table);
  EXPECT_EQ(table.GetLineCount(), 1);
  WriteFile(Table, "");
  TFileList empty(Table);
  EXPECT_FALSE(empty.IsFailed());
  EXPECT_EQ(empty.GetLineCount(), 0);
}

TEST_F(TFileListTest, TellsWhyATableDidNotLoad) {
  TFileList missing(Table);
  EXPECT_TRUE(missing.IsFailed());
  EXPECT_EQ(missing.GetError(), Errno<ENOENT>);
  EXPECT_EQ(missing.GetSize(), 0);
  // A failed load leaves an empty table, so size, line count and fault can be asked without
  // checking first. None from FindFault therefore does not show that the table was loaded.
  EXPECT_EQ(missing.GetLineCount(), 0);
  EXPECT_EQ(missing.FindFault().Kind, TTableFaultKind::None);

  test::MakeDirectory(Table);
  EXPECT_EQ(TFileList(Table).GetError(), Errno<EISDIR>);
}

TEST_F(TFileListTest, AFifoIsNoTableAndIsNeverWaitedFor) {
  RESORT_POSIX_ONLY("FIFOs");
  test::MakeFifo(Table);  // opening it for reading must not wait for a writer
  EXPECT_EQ(TFileList(Table).GetError(), Errno<ENODEV>);
}

// A large table is indexed in ranges of 1 MiB, each on its own: a line end, or a fault, right
// at the edge between two ranges must come out as in one piece.
TEST_F(TFileListTest, ALargeTableIsIndexedAcrossItsRangesAsOnePiece) {
  constexpr size_t Edge = size_t{1} << 20;
  const std::string filler = std::string(98, 'f') + "\r\n";  // 100 bytes a line
  // Lines up to just before the edge, then `at_edge` at offset Edge - 77, then more lines.
  auto table = [&](const std::string& at_edge) {
    std::string bytes;
    while (bytes.size() + filler.size() <= Edge - 77) bytes += filler;
    // Whole lines end at 1048400; 99 bytes of 'p' and a CR LF follow, which makes this line of 101
    // bytes the longest in the table.
    bytes += std::string(Edge - 77 - bytes.size(), 'p') + "\r\n";
    bytes += at_edge;
    while (bytes.size() < 3 * Edge + 500) bytes += filler;
    return bytes;
  };
  // 1048499 / 100 gives 10484 filler lines; the padded line is 10485, so the line under test is
  // 10486.
  const uint32_t edge_line = static_cast<uint32_t>((Edge - 77) / 100 + 2);
  struct TCase {
    const char* What;
    std::string AtEdge;  // starts at Edge - 77: its byte 76 is the last of the first range
    TTableFaultKind Kind;
    uint32_t Line;
  };
  const TCase cases[] = {
      {"CR LF across the edge", std::string(75, 'e') + "\r\n", TTableFaultKind::None, 0},
      {"LF alone right after the edge", std::string(76, 'e') + "\n", TTableFaultKind::BareLineFeed,
       edge_line},
      {"CR alone at the edge", std::string(75, 'e') + "\rx\r\n", TTableFaultKind::CarriageReturn,
       edge_line},
      {"NUL right after the edge", std::string(76, 'e') + std::string("\0\r\n", 3),
       TTableFaultKind::NulByte, edge_line},
  };
  for (const TCase& c : cases) {
    const std::string bytes = table(c.AtEdge);
    WriteFile(Table, bytes);
    TFileList loaded(Table);
    ASSERT_FALSE(loaded.IsFailed()) << c.What;
    // Each LF ends a line, with or without a CR before it, so the count holds for the faulty
    // tables too.
    EXPECT_EQ(loaded.GetLineCount(), std::count(bytes.begin(), bytes.end(), '\n')) << c.What;
    EXPECT_EQ(loaded.FindFault().Kind, c.Kind) << c.What;
    EXPECT_EQ(loaded.FindFault().Line, c.Line) << c.What;
    EXPECT_EQ(Text(loaded, static_cast<int32_t>(edge_line) + 1), filler.substr(0, 98)) << c.What;
    if (c.Kind == TTableFaultKind::None) {
      EXPECT_EQ(Text(loaded, static_cast<int32_t>(edge_line)), std::string(75, 'e')) << c.What;
      // 1048499 - 1048400 + 2 = 101: GetLongestLine counts the CR LF.
      EXPECT_EQ(loaded.GetLongestLine(), Edge - 77 - (Edge - 77) / 100 * 100 + 2) << c.What;
    }
  }
}

// The longest line of a large table wherever it lies among the ranges: across an edge (its end
// in a range after its start), inside one, first or last.
TEST_F(TFileListTest, TheLongestLineIsFoundWhereverItLies) {
  constexpr size_t Edge = size_t{1} << 20;
  const std::string filler = std::string(98, 'f') + "\r\n";
  const std::string longest = std::string(5000, 'L') + "\r\n";
  struct TCase {
    const char* What;
    // Edge - 2500 is 1046076, so 10460 filler lines put the start at 1046000; the 5002 bytes then
    // run to 1051002, past the edge at 1048576.
    size_t At;  // the offset of the longest line, rounded down to a whole filler line
  };
  const TCase cases[] = {{"across the first edge", Edge - 2500},
                         {"inside the third range", 2 * Edge + 300000},
                         {"second to end in its range", 2 * Edge + 100},
                         {"first", 0},
                         {"last", 4 * Edge}};
  for (const TCase& c : cases) {
    std::string bytes;
    while (bytes.size() + filler.size() <= c.At) bytes += filler;
    bytes += longest;
    while (bytes.size() < 4 * Edge) bytes += filler;
    if (c.At >= 4 * Edge) bytes += longest;
    WriteFile(Table, bytes);
    TFileList loaded(Table);
    ASSERT_EQ(loaded.FindFault().Kind, TTableFaultKind::None) << c.What;
    EXPECT_EQ(loaded.GetLongestLine(), longest.size()) << c.What;
  }
}

// Read at once in ranges, every file must hold what a read of it alone gives: also with short
// reads, and a file that grows or shrinks while it is read is seen to change.
TEST(TFileListReads, ReadAtOnceAsEachAlone) {
  test::TScratchDir dir;
  std::mt19937 random(13);
  std::string large(5 << 20, ' ');
  for (char& c : large) c = static_cast<char>('a' + random() % 26);
  // e.txt has five ranges: its last two rounds are its alone, and their ranges are at
  // offsets of their own.
  std::string longest = large + large.substr(0, 4 << 20);
  std::reverse(longest.begin(), longest.end());
  const std::string contents[] = {large, "", "x", large.substr(0, (2 << 20) + 1), longest};
  constexpr int Files = 5;
  const char* paths[] = {"quorel/stat/a.txt", "quorel/stat/b.txt", "quorel/stat/c.txt",
                         "quorel/stat/d.txt", "quorel/stat/e.txt", "quorel/stat/missing.txt",
                         "quorel/stat"};
  constexpr int Count = 7;
  struct TCase {
    const char* What;
    size_t ReadChunk;
    const char* Changed;  // the file that another program changes as it is read
    bool Grows;
  };
  const TCase cases[] = {{"whole reads", 0, nullptr, false},
                         {"short reads", 100000, nullptr, false},
                         {"a file grows", 0, "quorel/stat/a.txt", true},
                         {"a file shrinks", 0, "quorel/stat/d.txt", false}};
  for (const TCase& c : cases) {
    for (int i = 0; i < Files; ++i) WriteFile(paths[i], contents[i]);
    bool changed = false;
    test::TInjection injection;
    injection.ReadChunk = c.ReadChunk;
    injection.Observe = [&](int64_t, const char* name, const std::string& path) {
      if (changed || !c.Changed || std::strcmp(name, "ReadAt") != 0 || path != c.Changed) return;
      const std::string& was = contents[c.Changed == paths[0] ? 0 : 3];
      WriteFile(c.Changed, c.Grows ? was + "more" : was.substr(0, 1000));
      changed = true;
    };
    test::TFaultyPlatform files(injection);
    TReadFile reads[Count];
    TError errors[Count];
    ReadTableFiles(WorkingDirectory, paths, Count, 16, int64_t{1} << 30, {4, 0}, reads, errors);
    EXPECT_EQ(errors[Files], Errno<ENOENT>) << c.What;
    EXPECT_EQ(errors[Files + 1], Errno<EISDIR>) << c.What;
    for (int i = 0; i < Files; ++i) {
      if (c.Changed && paths[i] == std::string(c.Changed)) {
        EXPECT_EQ(errors[i], Errno<EAGAIN>) << c.What;
        continue;
      }
      ASSERT_EQ(errors[i], NoError) << c.What << ", " << paths[i];
      EXPECT_EQ(reads[i].Status.Size, static_cast<int64_t>(contents[i].size())) << c.What;
      EXPECT_TRUE(std::string(reads[i].Data.Get(), contents[i].size()) == contents[i])
          << c.What << ", " << paths[i];
    }
    EXPECT_GT(std::count(files.Log().begin(), files.Log().end(), "ReadAt quorel/stat/a.txt"), 2)
        << c.What;
  }
}

TEST(TFileListReads, ReadOnAfterShortReads) {
  test::TScratchDir dir;
  test::TInjection injection;
  injection.ReadChunk = 3;
  test::TFaultyPlatform files(injection);
  WriteFile(Table, "12345\r\n678\r\n");
  TFileList table(Table);
  ASSERT_FALSE(table.IsFailed());
  EXPECT_EQ(table.GetLineCount(), 2);
  EXPECT_EQ(Text(table, 2), "678");
}

TEST(TFileListReads, RetriesAFailedReadFromTheOpen) {
  test::TScratchDir dir;
  WriteFile(Table, "1\r\n");
  test::TInjection injection;
  injection.Mode = test::TFaultMode::FailOnce;
  injection.Call = 3;  // OpenRead, Status, Read
  test::TFaultyPlatform files(injection);
  TFileList table(Table);
  EXPECT_FALSE(table.IsFailed());
  EXPECT_EQ(table.GetLineCount(), 1);
  EXPECT_EQ(files.Log().front(), "OpenRead quorel/stat/scores.txt");
  // The log counts from 0: entries 0 to 2 are the first attempt, whose Read fails. The file must
  // be closed before the second attempt opens it, or each retry would leave a descriptor open.
  EXPECT_EQ(files.Log()[3], "Close quorel/stat/scores.txt");
  EXPECT_EQ(files.Log()[4], "OpenRead quorel/stat/scores.txt");
}

TEST(TFileListReads, GivesUpWhenTheBudgetIsSpent) {
  test::TScratchDir dir;
  WriteFile(Table, "1\r\n");
  test::TInjection injection;
  injection.Mode = test::TFaultMode::FailFrom;
  // From the first call on everything fails, so no attempt gets past the open; more than three
  // calls show that it was tried again, and the error of the attempts comes out at the end.
  injection.Call = 1;
  injection.Error = EBUSY;
  test::TFaultyPlatform files(injection);
  TFileList table(Table);
  EXPECT_TRUE(table.IsFailed());
  EXPECT_EQ(table.GetError(), Errno<EBUSY>);
  EXPECT_GT(files.Calls(), 3);
}

// A file that changes size between its length and its read is read again from the open.
TEST(TFileListReads, AFileThatChangesWhileReadIsReadAgain) {
  // The file of 6 bytes becomes 9 bytes or 3, so both a growing and a shrinking file are tried.
  for (const char* changed : {"1\r\n2\r\n3\r\n", "9\r\n"}) {
    test::TScratchDir dir;
    WriteFile(Table, "1\r\n2\r\n");
    test::TInjection injection;
    int reads = 0;
    injection.Observe = [&](int64_t, const char* name, const std::string&) {
      // Only Read calls are counted, since && stops at the name first. The change comes at the
      // first Read, after the length was taken; the second attempt finds the file at rest.
      if (std::strcmp(name, "Read") == 0 && reads++ == 0) WriteFile(Table, changed);
    };
    test::TFaultyPlatform files(injection);
    TFileList table(Table);
    ASSERT_FALSE(table.IsFailed()) << changed;
    EXPECT_EQ(table.GetSize(), static_cast<int32_t>(std::strlen(changed)));
    EXPECT_EQ(Text(table, 1), std::string(changed, 1));
    EXPECT_EQ(std::count(files.Log().begin(), files.Log().end(), "OpenRead quorel/stat/scores.txt"),
              2)
        << changed;
  }
}

class TNewFileListTest : public ::testing::Test {
 protected:
  test::TScratchDir Dir;
  test::TFaultyPlatform Files;
  const char* Path = "quorel/stat/nscores.txt";
};

TEST_F(TNewFileListTest, AppendsOnlyWhatFits) {
  TNewFileList writer(Path, 10);
  writer.AddLine("12345678");  // 8 + CR LF fill it exactly
  EXPECT_EQ(writer.GetLength(), 10);
  // Even an empty line needs 2 bytes for its CR LF.
  writer.AddLine("");
  EXPECT_EQ(writer.GetLength(), 10);
  ASSERT_EQ(writer.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "12345678\r\n");

  TNewFileList skips(Path, 8);
  skips.AddLine("toolong");  // 9 bytes do not fit: dropped whole
  skips.AddLine("ab");
  // AddLine takes a C string, so the text ends at the NUL: "x" with its CR LF is 3 bytes, and 4 +
  // 3 fit in 8.
  skips.AddLine(std::string("x\0y", 3).c_str());
  ASSERT_EQ(skips.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "ab\r\nx\r\n");
}

TEST_F(TNewFileListTest, SavesExactlyWhatWasAppended) {
  TNewFileList writer(Path, 100);
  writer.AddLine("a");
  ASSERT_EQ(writer.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "a\r\n");
  // With no room not even an empty line goes in, yet the save still makes the file.
  TNewFileList empty(Path, 0);
  empty.AddLine("");
  ASSERT_EQ(empty.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "");
}

TEST_F(TNewFileListTest, CreatesAFreshOwnerOnlyFileNeverFollowingASymlink) {
  RESORT_POSIX_ONLY("symlinks and POSIX modes, which wine hides");
  WriteFile("victim.txt", "keep");
  test::MakeSymlink("../../victim.txt", Path);
  // This mask would strip every permission bit from a new file, so the 0600 expected below cannot
  // come from the mode given at creation alone.
  unsigned old_mask = test::SetCreationMask(0777);
  TNewFileList writer(Path, 3);
  writer.AddLine("1");
  const TError error = writer.Save();
  // Put back before the assertions: ASSERT_EQ leaves the function on failure and the mask would
  // stay for later tests.
  test::SetCreationMask(old_mask);
  ASSERT_EQ(error, NoError);
  // Following the link would have overwritten victim.txt; the save must replace the link itself.
  EXPECT_EQ(ReadFile("victim.txt"), "keep");
  EXPECT_EQ(ReadFile(Path), "1\r\n");
  EXPECT_EQ(test::FileMode(Path), 0600u);
}

TEST_F(TNewFileListTest, AddsASourcesLinesInTheOrderGiven) {
  const std::string long_line(40, 'L');
  WriteFile(Table, "a\r\n" + long_line + "\r\n\r\nccc\r\n");
  TFileList source(Table);
  ASSERT_EQ(source.FindFault().Kind, TTableFaultKind::None);
  TNewFileList writer(Path, static_cast<uint32_t>(source.GetSize()));
  writer.AddLinesOf(source, std::vector<int32_t>{4, 0, 2, 5, 3, -1, 1});  // 0, 5, -1: no lines
  ASSERT_EQ(writer.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "ccc\r\n" + long_line + "\r\n\r\na\r\n");

  TNewFileList small(Path, 10);
  // 42 bytes do not fit in 10, while 5 + 3 + 2 for the others fill it exactly.
  small.AddLinesOf(source, std::vector<int32_t>{2, 4, 1, 3});  // the long line is dropped whole
  ASSERT_EQ(small.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "ccc\r\na\r\n\r\n");
}

TEST_F(TNewFileListTest, AddsOnlyTheTextsOfAnIllFormedSource) {
  WriteFile(Table, "x\ny\rz\r\n");
  TFileList source(Table);
  ASSERT_NE(source.FindFault().Kind, TTableFaultKind::None);
  TNewFileList writer(Path, 20);
  writer.AddLinesOf(source, std::vector<int32_t>{2, 1});
  ASSERT_EQ(writer.Save(), NoError);
  EXPECT_EQ(ReadFile(Path), "y\r\nx\r\n");
}

// Streamed in chunks through the copy buffers, a table must come out as collected whole:
// also with lines longer than a chunk, with short writes, and when a write fails and the save
// starts again from the open.
TEST(TNewFileListWrites, StreamsATableInRankOrderAsCollectingItWould) {
  test::TScratchDir dir;
  std::mt19937 random(3);
  std::vector<std::string> texts;
  for (int k = 0; k < 40000; ++k) texts.push_back(std::string(random() % 60, 'a' + k % 26));
  texts[123] = std::string(300000, 'L');  // longer than a chunk
  WriteFile(Table, test::Lines(texts));
  TFileList source(Table);
  ASSERT_EQ(source.FindFault().Kind, TTableFaultKind::None);
  std::vector<int32_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i + 1);
  std::shuffle(order.begin(), order.end(), random);
  const uint32_t size = static_cast<uint32_t>(source.GetSize());
  std::string expected;
  for (int32_t k : order) expected += texts[static_cast<size_t>(k - 1)] + "\r\n";
  const TCopyBuffers buffers(static_cast<uint32_t>(source.GetSize()));
  const char* path = "quorel/stat/nscores.txt";
  struct TCase {
    const char* What;
    test::TInjection Injection;
  };
  test::TInjection short_writes;
  short_writes.WriteChunk = 1000;
  test::TInjection failing_write;
  failing_write.Mode = test::TFaultMode::FailOnce;
  failing_write.Call = 3;
  failing_write.Target = [](const char* name, const std::string&) {
    return std::string(name) == "Write";
  };
  const TCase cases[] = {
      {"plain", {}}, {"short writes", short_writes}, {"a failed write", failing_write}};
  for (const TCase& c : cases) {
    test::TFaultyPlatform files(c.Injection);
    TNewFileList writer(path, size);
    writer.AddLinesOf(source, order);
    ASSERT_EQ(writer.Save(buffers), NoError) << c.What;
    EXPECT_TRUE(ReadFile(path) == expected) << c.What;
    EXPECT_GT(std::count(files.Log().begin(), files.Log().end(), "Write " + std::string(path)), 3)
        << c.What;
  }
}

// Tables of lines of every length about a chunk's, each saved in a shuffled order through the
// copy buffers: the bytes must be what a simple writer of the same lines gives, and the writes
// must be about as many as the table has chunks of bytes, however long its longest line.
struct TStreamCase {
  const char* What;
  std::string Prefix;  // the bytes before line 1
  std::vector<std::string> Texts;
};

std::vector<TStreamCase> StreamCases() {
  constexpr size_t Room = TCopyBuffers::RoomBytes;
  constexpr size_t Chunk = TCopyBuffers::ChunkBytes;
  std::mt19937 random(5);
  std::vector<std::string> short_lines;  // about a megabyte: several chunks, some lines empty
  for (int k = 0; k < 30000; ++k) short_lines.push_back(std::string(random() % 60, 'a' + k % 26));
  auto with = [&](std::vector<size_t> lengths) {
    std::vector<std::string> texts = short_lines;
    for (size_t i = 0; i < lengths.size(); ++i) {
      // The long lines land at indexes 0, 4999, 9998 and so on, among short ones; the shuffles
      // later move them again.
      texts.insert(texts.begin() + static_cast<long>(i * 4999), std::string(lengths[i], 'L'));
    }
    return texts;
  };
  const std::vector<std::string> a_long_line = with({Room, 300000});
  // With its CR LF: the room, one more, and a chunk's average.
  const std::vector<std::string> at_the_room = with({Room - 2, Room - 1, Chunk - 2});
  std::vector<std::string> every_line_long;
  for (size_t length : {size_t{400000}, size_t{1} << 20, Room - 2, Room - 1, size_t{600000}}) {
    every_line_long.push_back(std::string(length, 'E'));
  }
  const std::string mark = "\xEF\xBB\xBF";
  return {
      {"a line longer than a chunk", "", a_long_line},
      {"lines of a chunk's room, of one more byte, of a chunk's average", "", at_the_room},
      {"lines longer than a chunk's average among short ones", "", with({200000, 200000, 250000})},
      {"every line longer than a chunk", "", every_line_long},
      {"empty lines alone", "", std::vector<std::string>(300000, "")},
      {"a byte-order mark and a line longer than a chunk", mark, a_long_line},
  };
}

// Saves every case through buffers of its size and through the writer's own; gives what went
// wrong, or nothing.
std::string CheckStreamedSaves() {
  const char* path = "quorel/stat/nscores.txt";
  std::mt19937 random(9);
  for (const TStreamCase& c : StreamCases()) {
    WriteFile(Table, c.Prefix + test::Lines(c.Texts));
    TFileList source(Table);
    if (source.FindFault().Kind != TTableFaultKind::None) return std::string(c.What) + ": fault";
    std::vector<int32_t> order(c.Texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i + 1);
    std::shuffle(order.begin(), order.end(), random);
    std::string expected = c.Prefix;
    size_t longer_than_a_quarter = 0;
    for (int32_t k : order) {
      const std::string& text = c.Texts[static_cast<size_t>(k - 1)];
      expected += text + "\r\n";
      // Counted with the CR LF. Such lines may cost writes of their own, which the limit below
      // allows for.
      if (text.size() + 2 > TCopyBuffers::ChunkBytes / 4) ++longer_than_a_quarter;
    }
    const uint32_t size = static_cast<uint32_t>(source.GetSize());
    const TCopyBuffers buffers(size);
    for (bool own : {false, true}) {
      const std::string what = std::string(c.What) + (own ? ", own buffers" : ", copy buffers");
      test::TFaultyPlatform files;
      TNewFileList writer(path, size);
      writer.AddLinesOf(source, order);
      if ((own ? writer.Save() : writer.Save(buffers))) return what + ": not saved";
      if (ReadFile(path) != expected) return what + ": other bytes";
      const auto writes =
          std::count(files.Log().begin(), files.Log().end(), "Write " + std::string(path));
      // Three writes for each chunk's worth of bytes and two for each long line: a table of ten
      // chunks with two long lines may take 3 * 11 + 2 * 2 = 37. A save that wrote line by line
      // would go far beyond it.
      const size_t most = 3 * (size / TCopyBuffers::ChunkBytes + 1) + 2 * longer_than_a_quarter;
      if (static_cast<size_t>(writes) > most) {
        return what + ": " + std::to_string(writes) + " writes, more than " + std::to_string(most);
      }
    }
  }
  return "";
}

TEST(TNewFileListWrites, StreamsLinesOfAnyLengthAsASimpleWriterWould) {
  test::TScratchDir dir;
  // A single worker fails the test, since the saves would then pass without several workers having
  // been tried.
  EXPECT_GT(WorkerCount(), 1) << "this machine has one CPU: the workers are not tried";
  EXPECT_EQ(CheckStreamedSaves(), "");
}

// Run by name in a child process, so that LimitWorkers(1) does not reach the other tests. Status 0
// means all saves matched, 1 that one did not (the reason goes to standard error), and 2 that they
// matched but the limit did not take hold.
const test::TScenarioRegistration StreamedSavesAlone("streamed-saves-alone",
                                                     [](const std::vector<std::string>&) {
                                                       LimitWorkers(1);
                                                       const std::string failed =
                                                           CheckStreamedSaves();
                                                       if (failed.empty())
                                                         return WorkerCount() == 1 ? 0 : 2;
                                                       std::fprintf(stderr, "%s\n", failed.c_str());
                                                       return 1;
                                                     });

TEST(TNewFileListWrites, StreamsLinesOfAnyLengthAsASimpleWriterWouldOnOneThread) {
  test::TScratchDir dir;
  EXPECT_EQ(test::RunScenario("streamed-saves-alone", {}), 0);
}

// The system's file calls on the system's threads, each write at an offset looked at: into a
// file that no other thread is writing, at the end of the bytes written to it so far. Each such
// write takes a moment longer, so that two at once into one file hardly ever miss each other.
class TWriteWatch {
 public:
  TWriteWatch() : Table(SystemPlatform()) {
    Table.WriteAt = &WriteAt;
    Current = this;
    SetPlatform(&Table);
  }
  ~TWriteWatch() {
    SetPlatform(nullptr);
    Current = nullptr;
  }
  TWriteWatch(const TWriteWatch&) = delete;
  TWriteWatch& operator=(const TWriteWatch&) = delete;
  // What went against the rules, one line each; empty when nothing did.
  std::string Faults() const { return Found; }

 private:
  struct TWrites {
    bool Writing = false;
    int64_t End = 0;
  };
  static int64_t WriteAt(TFileHandle file, int64_t offset, const void* buffer, size_t count) {
    TWriteWatch& self = *Current;
    {
      const std::lock_guard<std::mutex> hold(self.Lock);
      TWrites& writes = self.Files[file.Value];
      if (writes.Writing) self.Found += "two writes at once into one file\n";
      if (offset != writes.End) {
        self.Found += "a write at " + std::to_string(offset) + ", not at the end, " +
                      std::to_string(writes.End) + "\n";
      }
      writes.Writing = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int64_t written = SystemPlatform().WriteAt(file, offset, buffer, count);
    const std::lock_guard<std::mutex> hold(self.Lock);
    TWrites& writes = self.Files[file.Value];
    writes.Writing = false;
    if (written > 0) writes.End = std::max(writes.End, offset + written);
    return written;
  }
  static inline TWriteWatch* Current = nullptr;
  TPlatform Table;
  std::mutex Lock;
  std::map<intptr_t, TWrites> Files;
  std::string Found;
};

// Saved together, every list must come out as its own save writes it, on real threads (each
// file written by one thread at a time, at its end) and through the fault layer's streams one
// after the other, with short writes too. A list that is not one source's streamed lines, or
// whose writes fail, is left to its own save.
TEST(TNewFileListWrites, SavesTogetherAsEachOnItsOwnWould) {
  test::TScratchDir dir;
  const std::vector<TStreamCase> cases = StreamCases();
  std::mt19937 random(11);
  std::vector<std::unique_ptr<TFileList>> sources;
  std::vector<std::vector<int32_t>> orders;
  std::vector<std::string> expected;
  uint32_t largest = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string table = "quorel/stat/t" + std::to_string(i) + ".txt";
    WriteFile(table, cases[i].Prefix + test::Lines(cases[i].Texts));
    sources.push_back(std::make_unique<TFileList>(table.c_str()));
    ASSERT_EQ(sources.back()->FindFault().Kind, TTableFaultKind::None) << cases[i].What;
    std::vector<int32_t> order(cases[i].Texts.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k + 1);
    std::shuffle(order.begin(), order.end(), random);
    std::string bytes = cases[i].Prefix;
    for (int32_t k : order) bytes += cases[i].Texts[static_cast<size_t>(k - 1)] + "\r\n";
    orders.push_back(order);
    expected.push_back(bytes);
    largest = std::max(largest, static_cast<uint32_t>(sources.back()->GetSize()));
  }
  const TCopyBuffers buffers(largest);
  ASSERT_GE(buffers.GetCount(), 2u);
  // A table of two chunks' bytes gets one buffer of a chunk's whole room: every thread waits for
  // it in turn.
  const TCopyBuffers one_buffer(2 * TCopyBuffers::ChunkBytes);
  ASSERT_EQ(one_buffer.GetCount(), 1u);
  ASSERT_EQ(one_buffer.GetRoom(), buffers.GetRoom());
  auto path_of = [](size_t i) { return "quorel/stat/n" + std::to_string(i) + ".txt"; };
  const size_t failing = 2;
  test::TInjection short_writes;
  short_writes.WriteChunk = 1000;
  test::TInjection failing_writes = test::FailEvery("WriteAt", path_of(failing), EIO);
  struct TCase {
    const char* What;
    std::optional<test::TInjection> Injection;  // none: on the system's own threads
    const TCopyBuffers* Buffers;
  };
  const TCase variants[] = {{"threads", std::nullopt, &buffers},
                            {"threads through one buffer", std::nullopt, &one_buffer},
                            {"streams in turn", test::TInjection{}, &buffers},
                            {"short writes", short_writes, &buffers},
                            {"failing writes", failing_writes, &buffers}};
  for (const TCase& variant : variants) {
    std::optional<test::TFaultyPlatform> files;
    std::optional<TWriteWatch> watch;
    if (variant.Injection) {
      files.emplace(*variant.Injection);
    } else {
      watch.emplace();
    }
    std::vector<std::unique_ptr<TNewFileList>> writers;
    std::vector<TNewFileList*> lists;
    for (size_t i = 0; i < cases.size(); ++i) {
      writers.push_back(std::make_unique<TNewFileList>(
          path_of(i).c_str(), static_cast<uint32_t>(sources[i]->GetSize())));
      writers.back()->AddLinesOf(*sources[i], orders[i]);
      lists.push_back(writers.back().get());
      if (i == 1) {  // texts among them
        writers.push_back(std::make_unique<TNewFileList>("quorel/stat/ntexts.txt", 10));
        writers.back()->AddLine("texts");
        lists.push_back(writers.back().get());
      }
    }
    std::unique_ptr<bool[]> saved(new bool[lists.size()]);
    TNewFileList::SaveUnsyncedTogether(lists, *variant.Buffers, 4, saved.get());
    for (size_t l = 0, i = 0; l < lists.size(); ++l) {
      const std::string what = std::string(variant.What) + ", " + lists[l]->GetFileName();
      if (lists[l]->GetFileName() == std::string("quorel/stat/ntexts.txt")) {
        EXPECT_FALSE(saved[l]) << what;
        continue;
      }
      const bool fails = variant.Injection && variant.Injection->Mode != test::TFaultMode::None;
      EXPECT_EQ(saved[l], !(fails && i == failing)) << what;
      if (saved[l]) {
        EXPECT_EQ(lists[l]->TakeUnsynced().Close(), NoError) << what;
        EXPECT_TRUE(ReadFile(path_of(i)) == expected[i]) << what;
        EXPECT_EQ(lists[l]->GetSavedSize(), static_cast<int64_t>(expected[i].size())) << what;
        EXPECT_EQ(lists[l]->GetSavedDigest(), DigestOf(expected[i].data(), expected[i].size()))
            << what;
      }
      ++i;
    }
    if (files) {
      EXPECT_GT(std::count(files->Log().begin(), files->Log().end(), "WriteAt " + path_of(0)), 3)
          << variant.What;
    }
    if (watch) {
      EXPECT_EQ(watch->Faults(), "") << variant.What;
    }
  }
}

// As a run saves them: tables of as many lines, all in one order, which the chunks' sizes are
// summed up by.
TEST(TNewFileListWrites, SavesTablesInOneOrderTogetherAsEachOnItsOwnWould) {
  test::TScratchDir dir;
  constexpr size_t Lines = 60000;
  std::mt19937 random(17);
  const std::string prefixes[] = {"", "\xEF\xBB\xBF", ""};
  std::vector<std::vector<std::string>> texts(3);
  for (size_t k = 0; k < Lines; ++k) {
    texts[0].push_back(std::string(random() % 40, 'a' + k % 26));
    texts[1].push_back(std::to_string(random() % 1000));
    texts[2].push_back(std::string(k % 9000 == 7 ? 200000 : random() % 5, 'z'));
  }
  std::vector<int32_t> order(Lines);
  for (size_t k = 0; k < Lines; ++k) order[k] = static_cast<int32_t>(k + 1);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::unique_ptr<TFileList>> sources;
  std::vector<std::unique_ptr<TNewFileList>> writers;
  std::vector<TNewFileList*> lists;
  uint32_t largest = 0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string table = "quorel/stat/t" + std::to_string(i) + ".txt";
    WriteFile(table, prefixes[i] + test::Lines(texts[i]));
    sources.push_back(std::make_unique<TFileList>(table.c_str()));
    const uint32_t size = static_cast<uint32_t>(sources.back()->GetSize());
    largest = std::max(largest, size);
    writers.push_back(std::make_unique<TNewFileList>(
        ("quorel/stat/n" + std::to_string(i) + ".txt").c_str(), size));
    writers.back()->AddLinesOf(*sources.back(), order);
    lists.push_back(writers.back().get());
  }
  const TCopyBuffers buffers(largest);
  bool saved[3] = {};
  TNewFileList::SaveUnsyncedTogether(lists, buffers, 4, saved);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(saved[i]) << i;
    EXPECT_EQ(lists[i]->TakeUnsynced().Close(), NoError);
    std::string expected = prefixes[i];
    for (int32_t k : order) expected += texts[i][static_cast<size_t>(k - 1)] + "\r\n";
    EXPECT_TRUE(ReadFile(lists[i]->GetFileName()) == expected) << i;
    // What a commit record says of it: the byte-order mark is the file's too.
    EXPECT_EQ(lists[i]->GetSavedSize(), static_cast<int64_t>(expected.size())) << i;
    EXPECT_EQ(lists[i]->GetSavedDigest(), DigestOf(expected.data(), expected.size())) << i;
  }
}

TEST(TNewFileListWrites, LoopsOverShortWrites) {
  test::TScratchDir dir;
  test::TInjection injection;
  injection.WriteChunk = 1;
  test::TFaultyPlatform files(injection);
  // 5 + 7 bytes fill the list exactly; at one byte a write the save has to go on from where each
  // write stopped.
  TNewFileList writer("quorel/stat/nwin.txt", 12);
  writer.AddLine("ann");
  writer.AddLine("bobby");
  ASSERT_EQ(writer.Save(), NoError);
  EXPECT_EQ(ReadFile("quorel/stat/nwin.txt"), "ann\r\nbobby\r\n");
}

TEST(TNewFileListWrites, ReportsALastingFailure) {
  test::TScratchDir dir;
  test::TFaultyPlatform files;
  test::MakeDirectory("quorel/stat/nwin.txt");
  TNewFileList writer("quorel/stat/nwin.txt", 0);
  EXPECT_EQ(writer.Save(), Errno<EISDIR>);
  // No retry for a directory in the way: one attempt to create the file, one to remove the name.
  EXPECT_EQ(std::count(files.Log().begin(), files.Log().end(), "Remove quorel/stat/nwin.txt"), 1);
}

}  // namespace
}  // namespace resort
