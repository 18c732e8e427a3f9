// Memory exhaustion: the run ends abnormally, before any file has changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/workers.h"
#include "resort/resort.h"
#include "support/errors.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace {

// Armed, the k-th allocation from now on fails, on whichever thread it is made.
std::atomic<long> AllocationsLeft{-1};
// While set, every allocation is counted, on whichever thread it is made.
std::atomic<bool> Counting{false};
std::atomic<long> AllocationsCounted{0};

void* Allocate(size_t size) {
  if (Counting.load(std::memory_order_relaxed)) AllocationsCounted.fetch_add(1);
  if (AllocationsLeft.load() >= 0 && AllocationsLeft.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
  return Allocate(size);
}
void* operator new[](size_t size) {
  return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace resort {
namespace {

using test::Lines;

struct TSample {
  const char* What;
  test::TTables Tables;
  std::string SortedWinners;
};

TSample SmallSample() {
  return {"three players",
          {Lines({"ann", "bob", "cid"}), Lines({"5", "7", "5"}), Lines({"1", "2", "3"}),
           std::nullopt, Lines({"x", "y", "z"})},
          Lines({"bob", "ann", "cid"})};
}

// Enough players for the workers to convert, index, rank and fill: an allocation that fails
// on one of them must end the run as one on the run's own thread does.
TSample LargeSample() {
  std::vector<std::string> names, scores, sorted;
  for (int k = 0; k < 120000; ++k) {
    names.push_back("player number " + std::to_string(k));
    scores.push_back(std::to_string(k % 2));
  }
  for (int odd : {1, 0}) {
    for (int k = odd; k < 120000; k += 2) sorted.push_back(names[static_cast<size_t>(k)]);
  }
  return {"120,000 players",
          {Lines(names), Lines(scores), std::nullopt, std::nullopt, std::nullopt},
          Lines(sorted)};
}

void CheckEveryAllocation(const TSample& sample) {
  long k = 0;
  for (;; ++k) {
    test::ResetStatDir(sample.Tables);
    const test::TDirState before = test::ReadStatDir();
    test::TErrorCapture capture;
    AllocationsLeft = k;
    int status = RunEntry();
    bool failed = AllocationsLeft < 0;
    AllocationsLeft = -1;
    std::string error = capture.Finish();
    const std::string context = std::string(sample.What) + ", allocation " + std::to_string(k);
    if (!failed || status == ExitDone) {
      // Every allocation was met, or the one that failed had a fallback (a worker that could
      // not be started).
      EXPECT_EQ(status, ExitDone) << context;
      EXPECT_TRUE(test::ReadFile("quorel/stat/winners.txt") == sample.SortedWinners) << context;
      if (!failed) break;
      continue;
    }
    EXPECT_EQ(status, ExitOutOfMemory) << context;
    EXPECT_EQ(error, "\r\nAbnormal program termination\r\n") << context;
    EXPECT_TRUE(test::ReadStatDir() == before) << context;
  }
  // A run over five tables allocates readers, indexes, writers and the ranking's arrays: far
  // fewer allocations failed would mean the failures never reached the run.
  EXPECT_GT(k, 20) << sample.What;
}

TEST(MemoryExhaustion, AtEveryAllocationChangesNothing) {
  test::TScratchDir dir;
  CheckEveryAllocation(SmallSample());
  CheckEveryAllocation(LargeSample());
}

// A run that judges an interrupted replacement holds the lines the game added since in memory:
// running out of it there ends the run as anywhere before the first file changes, status 3,
// everything as it was (a waiting new table perhaps with the game's line carried over to it,
// as a run that ends after its carry leaves it); the next run finishes.
TEST(MemoryExhaustion, WhileAnInterruptedReplacementIsJudgedChangesNothing) {
  test::TScratchDir dir;
  const TSample sample = SmallSample();
  const char* player[] = {"dan", "9", "4", nullptr, "w"};
  auto interrupt = [&] {
    test::ResetStatDir(sample.Tables);
    test::TInjection injection = test::FailEvery("MoveOnto", "", 5);
    injection.Target = [made = 0](const char* name, const std::string&) mutable {
      return std::string(name) == "MoveOnto" && ++made > 2;
    };
    {
      test::TFaultyPlatform files(injection);
      test::TErrorCapture capture;
      ASSERT_EQ(RunEntry(), ExitFailed);
      static_cast<void>(capture.Finish());
    }
    for (int i = 0; i < PairCount; ++i) {
      if (player[i]) test::AppendFile(Pairs[i].Source, Lines({player[i]}));
    }
  };
  // What a run that ran out of memory before it moved anything may leave: the directory as the
  // game left it, each waiting new table as it was or with its table's added line after it.
  auto as_judged = [&](const test::TDirState& before, const test::TDirState& now,
                       const std::string& context) {
    ASSERT_EQ(now.size(), before.size()) << context;
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(now.count(name)) << context << ": " << name;
      std::string carried = bytes;
      for (int i = 0; i < PairCount; ++i) {
        const std::string target = Pairs[i].Target;
        if (player[i] && target.substr(target.rfind('/') + 1) == name) {
          carried += Lines({player[i]});
        }
      }
      EXPECT_TRUE(now.at(name) == bytes || now.at(name) == carried) << context << ": " << name;
    }
  };
  for (long k = 0;; ++k) {
    interrupt();
    if (testing::Test::HasFatalFailure()) return;
    const test::TDirState before = test::ReadStatDir();
    test::TErrorCapture capture;
    AllocationsLeft = k;
    const int status = RunEntry();
    const bool failed = AllocationsLeft < 0;
    AllocationsLeft = -1;
    const std::string error = capture.Finish();
    const std::string context = "allocation " + std::to_string(k);
    if (!failed || status == ExitDone) {
      EXPECT_EQ(status, ExitDone) << context;
      EXPECT_TRUE(test::ReadFile("quorel/stat/winners.txt") == Lines({"dan", "bob", "ann", "cid"}))
          << context;
      if (!failed) break;
      continue;
    }
    EXPECT_EQ(status, ExitOutOfMemory) << context;
    EXPECT_EQ(error, "\r\nAbnormal program termination\r\n") << context;
    // Each table whole: as it was while the record stays, or as the completed replacement left
    // it before the sort ran out; the next run finishes either way.
    if (test::Exists(CommitRecord)) as_judged(before, test::ReadStatDir(), context);
    test::TErrorCapture quiet;
    EXPECT_EQ(RunEntry(), ExitDone) << context;
    static_cast<void>(quiet.Finish());
    EXPECT_TRUE(test::ReadFile("quorel/stat/winners.txt") == Lines({"dan", "bob", "ann", "cid"}))
        << context;
  }
}

// The copy buffers of a large table, the k-th of them failing: the save goes on through those
// before it, an even number of them for the two halves, or through one alone; only without the
// first is there no save.
TEST(MemoryExhaustion, FewerCopyBuffersStillSave) {
  test::TScratchDir dir;
  std::vector<std::string> texts;
  for (int k = 0; k < 50000; ++k) texts.push_back("player " + std::to_string(k * 7919 % 50000));
  texts[77] = std::string(500000, 'L');
  test::WriteFile("quorel/stat/winners.txt", Lines(texts));
  TFileList source("quorel/stat/winners.txt");
  std::vector<int32_t> order;
  std::string expected;
  for (int32_t k = static_cast<int32_t>(texts.size()); k >= 1; --k) {
    order.push_back(k);
    expected += texts[static_cast<size_t>(k - 1)] + "\r\n";
  }
  const uint32_t size = static_cast<uint32_t>(source.GetSize());
  const size_t all = WorkerCount() > 1 ? 2 * static_cast<size_t>(WorkerCount()) : 1;
  for (long k = 0; k <= static_cast<long>(all); ++k) {
    AllocationsLeft = k;
    std::unique_ptr<TCopyBuffers> buffers;
    try {
      buffers = std::make_unique<TCopyBuffers>(size);
    } catch (const std::bad_alloc&) {
    }
    AllocationsLeft = -1;
    // The first allocation is the object itself, then come its buffers.
    const size_t had = static_cast<size_t>(std::max(k - 1, 0L));
    if (had == 0) {
      EXPECT_FALSE(buffers) << k;
      continue;
    }
    ASSERT_TRUE(buffers) << k;
    const size_t expected_count = std::min(had, all);
    EXPECT_EQ(buffers->GetCount(), expected_count > 1 ? expected_count / 2 * 2 : 1) << k;
    TNewFileList writer("quorel/stat/nwin.txt", size);
    writer.AddLinesOf(source, order);
    ASSERT_EQ(writer.Save(*buffers), NoError) << k;
    EXPECT_TRUE(test::ReadFile("quorel/stat/nwin.txt") == expected) << k;
  }
}

// The system's file calls, with the allocations counted from the first file that a run creates
// (its first new table) to its first sync (that of the new tables, once all are written).
class TCountFromFirstCreate {
 public:
  TCountFromFirstCreate() : Table(SystemPlatform()) {
    Table.CreateExclusive = [](TFileHandle directory, const char* name, TFileHandle* file) {
      const int result = SystemPlatform().CreateExclusive(directory, name, file);
      int before = 0;
      if (result == 0 && State.compare_exchange_strong(before, 1)) Counting = true;
      return result;
    };
    Table.Sync = [](TFileHandle file) {
      Stop();
      return SystemPlatform().Sync(file);
    };
    Table.SyncTogether = [](const TFileHandle* files, int count, TFileHandle directory,
                            int* results) {
      Stop();
      return SystemPlatform().SyncTogether(files, count, directory, results);
    };
    State = 0;
    AllocationsCounted = 0;
    SetPlatform(&Table);
  }
  ~TCountFromFirstCreate() {
    SetPlatform(nullptr);
    Counting = false;
  }
  TCountFromFirstCreate(const TCountFromFirstCreate&) = delete;
  TCountFromFirstCreate& operator=(const TCountFromFirstCreate&) = delete;
  // Whether the count began at a create and ended at a sync.
  static bool Counted() { return State == 2; }

 private:
  static void Stop() {
    int counting = 1;
    if (State.compare_exchange_strong(counting, 2)) Counting = false;
  }
  static inline std::atomic<int> State{0};  // 0 before the first create, 1 counting, 2 done
  TPlatform Table;
};

// Everything that writing the new tables needs is taken before the first of them is created:
// from there to their sync, a large run allocates nothing (the writes together on three CPUs or
// more, the run's thread writing while the workers fill on fewer).
TEST(MemoryExhaustion, NothingIsAllocatedWhileTheNewTablesAreWritten) {
  test::TScratchDir dir;
  const TSample sample = LargeSample();
  test::ResetStatDir(sample.Tables);
  int status = 0;
  {
    const TCountFromFirstCreate count;
    status = RunEntry();
    EXPECT_TRUE(TCountFromFirstCreate::Counted());
  }
  EXPECT_EQ(status, ExitDone);
  EXPECT_TRUE(test::ReadFile("quorel/stat/winners.txt") == sample.SortedWinners);
  EXPECT_EQ(AllocationsCounted.load(), 0);
}

TEST(MemoryExhaustion, UnderAnAddressSpaceLimit) {
#if defined(RESORT_SANITIZE)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  RESORT_POSIX_ONLY("an address-space limit, which wine does not enforce");
  test::TScratchDir dir;
  test::WriteTables({std::string(128 << 20, 'n') + "\r\n", Lines({"1"}), std::nullopt, std::nullopt,
                     std::nullopt});
  const std::vector<std::string> before = test::ListDirectory("quorel/stat");
  test::TProgramOptions options;
  options.AddressSpaceLimit = 96 << 20;
  test::TProgramResult run = test::RunProgram(RESORT_BINARY, dir.Path(), options);
  EXPECT_EQ(run.Status, ExitOutOfMemory);
  EXPECT_EQ(run.Error, "\r\nAbnormal program termination\r\n");
  EXPECT_EQ(test::ListDirectory("quorel/stat"), before);
}

}  // namespace
}  // namespace resort
