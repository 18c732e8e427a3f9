// Memory exhaustion: the run ends abnormally, before any file has changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "resort/report.h"
#include "resort/resort.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace {

// Armed, the k-th allocation from now on fails.
long AllocationsLeft = -1;

void* Allocate(size_t size) {
  if (AllocationsLeft >= 0 && AllocationsLeft-- == 0) throw std::bad_alloc();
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

void WriteSample() {
  test::WriteTables({Lines({"ann", "bob", "cid"}), Lines({"5", "7", "5"}), Lines({"1", "2", "3"}),
                     std::nullopt, Lines({"x", "y", "z"})});
}

TEST(MemoryExhaustion, AtEveryAllocationChangesNothing) {
  test::TScratchDir dir;
  long k = 0;
  for (;; ++k) {
    test::RemoveTree("quorel/stat");
    test::MakeDirectory("quorel/stat");
    WriteSample();
    const test::TDirState before = test::ReadStatDir();
    test::TErrorCapture capture;
    AllocationsLeft = k;
    int status = RunEntry();
    bool failed = AllocationsLeft < 0;
    AllocationsLeft = -1;
    std::string error = capture.Finish();
    if (!failed || status == ExitDone) {
      // Every allocation was met, or the one that failed had a fallback (a sort's buffer).
      EXPECT_EQ(status, ExitDone) << "allocation " << k;
      EXPECT_EQ(test::ReadFile("quorel/stat/winners.txt"), Lines({"bob", "ann", "cid"}));
      if (!failed) break;
      continue;
    }
    EXPECT_EQ(status, ExitOutOfMemory) << "allocation " << k;
    EXPECT_EQ(error, "\r\nAbnormal program termination\r\n") << "allocation " << k;
    EXPECT_EQ(test::ReadStatDir(), before) << "allocation " << k;
  }
  // A run over five tables allocates readers, indexes, writers and the ranking's arrays: far
  // fewer allocations failed would mean the failures never reached the run.
  EXPECT_GT(k, 20);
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
