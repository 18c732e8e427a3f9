#include "tables/file_list.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/workers.h"
#include "files/table_file.h"
#include "tables/decimal.h"

namespace resort {
namespace {

constexpr int64_t LargestSize = INT32_MAX;

std::unique_ptr<char[]> CopyOf(const char* text) {
  size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

// The bytes of a 64-byte block that equal `byte`, as the bits of a mask (bit i for byte i).
#if defined(__SSE2__)
inline uint64_t BlockMask(const char* block, char byte) {
  const __m128i pattern = _mm_set1_epi8(byte);
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    uint64_t bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, pattern)));
    mask |= bits << (16 * i);
  }
  return mask;
}
#else
inline uint64_t BlockMask(const char* block, char byte) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= uint64_t{block[i] == byte} << i;
  return mask;
}
#endif

inline uint32_t CountBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<uint32_t>((x * 0x0101010101010101) >> 56);
}

constexpr size_t BlockSize = 64;

// Calls `visit` with the address of each 64-byte block of [data + begin, data + end), `begin` a
// multiple of 64; a last block short of 64 bytes is a copy padded with LF-free, CR-free bytes,
// and `valid` masks its real bytes.
template <typename TVisit>
void ForEachBlock(const char* data, size_t begin, size_t end, TVisit visit) {
  size_t full = begin + (end - begin) / BlockSize * BlockSize;
  for (size_t offset = begin; offset < full; offset += BlockSize)
    visit(data + offset, offset, ~uint64_t{0});
  if (full < end) {
    char last[BlockSize];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, data + full, end - full);
    visit(last, full, (uint64_t{1} << (end - full)) - 1);
  }
}

// Tables from this size on are indexed in ranges of RangeBytes, spread over the workers.
constexpr size_t ParallelBytes = size_t{2} << 20;
constexpr size_t RangeBytes = size_t{1} << 20;  // a multiple of BlockSize

// What indexing one range found of the format: LFs without a CR before them and CRs without an
// LF after them (the CR that ends the range is judged by the next one), and NUL bytes.
struct TRangeCheck {
  bool Misplaced = false;
  bool Nul = false;
  bool EndsWithCr = false;
};

}  // namespace

TFileList::TFileList(const char* fileName, TStatDirectory* directory)
    : FileName(CopyOf(fileName)), Directory(directory ? directory->Get() : WorkingDirectory) {
  TRetryBudget own;
  TReadFile read;
  // One spare byte, so that a file that grew since its length was taken shows in the read,
  // and room for copies of whole words past a line's end.
  const TError error = ReadTableFile(Directory, FileName.get(), LineSlack, LargestSize,
                                     directory ? directory->Budget() : own, &read);
  Take(read, error);
}

TFileList::TFileList(const char* fileName, TFileHandle directory, TUntaken)
    : FileName(CopyOf(fileName)), Directory(directory) {}

void TFileList::LoadAll(const char* const* fileNames, int count, TStatDirectory& directory,
                        const TStreamPlan& plan, std::unique_ptr<TFileList>* lists) {
  TReadFile reads[MostTablesAtOnce];
  TError errors[MostTablesAtOnce];
  ReadTableFiles(directory.Get(), fileNames, count, LineSlack, LargestSize, plan, reads, errors);
  std::vector<TFileList*> taken;
  for (int i = 0; i < count; ++i) {
    // What waiting cannot cure (a missing table, a link, permission denied) is not tried again.
    if (errors[i] && !IsLasting(errors[i])) {
      errors[i] = ReadTableFile(directory.Get(), fileNames[i], LineSlack, LargestSize,
                                directory.Budget(), &reads[i]);
    }
    lists[i].reset(new TFileList(fileNames[i], directory.Get(), TUntaken{}));
    if (lists[i]->TakeBytes(reads[i], errors[i])) taken.push_back(lists[i].get());
  }
  IndexTogether(taken);
  for (TFileList* list : taken) list->Failed = 0;
}

void TFileList::Take(TReadFile& read, TError error) {
  if (!TakeBytes(read, error)) return;
  IndexLines();
  Failed = 0;
}

// Takes the bytes of a read that succeeded; gives whether it did.
bool TFileList::TakeBytes(TReadFile& read, TError error) {
  Error = error;
  if (Error) return false;
  Data = std::move(read.Data);
  File = std::move(read.File);
  Loaded = read.Status;
  LoadedAt = read.ReadAt;
  Size = static_cast<int32_t>(Loaded.Size);
  return true;
}

// Indexes the lines and checks the format in two passes over the bytes, 64 at a time: the
// first counts the LFs, the second records where each line starts. A table is well formed when
// every LF has a CR just before it, every CR an LF just after it, and no byte is NUL; only a
// table that is not is scanned line by line for its fault. A large table is indexed in ranges,
// and the ranges of all tables indexed together make one batch of each pass for the workers.
void TFileList::IndexLines() {
  TFileList* self = this;
  IndexTogether({&self, 1});
}

// One table's part of an indexing.
struct TFileList::TIndexing {
  TFileList* List = nullptr;
  size_t RangeBytes = 0;
  size_t Ranges = 0;
  std::vector<uint32_t> Firsts;  // the first line that starts in each range
  std::vector<TRangeCheck> Checks;
  std::vector<uint32_t> Longest;    // the longest line that range r ends, but its first
  std::vector<TDigestSum> Digests;  // of each range's blocks
  size_t RangeEnd(size_t r) const {
    return std::min(static_cast<size_t>(List->Size), (r + 1) * RangeBytes);
  }
  void IndexRange(size_t r);
};

void TFileList::IndexTogether(std::span<TFileList* const> lists) {
  // A UTF-8 byte-order mark (an editor's habit on Windows) is the file's, not line 1's.
  static constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";
  std::vector<TIndexing> parts(lists.size());
  std::vector<std::pair<uint32_t, uint32_t>> tasks;  // part, range
  size_t total = 0;
  for (uint32_t p = 0; p < lists.size(); ++p) {
    TIndexing& part = parts[p];
    TFileList& list = *lists[p];
    const size_t size = static_cast<size_t>(list.Size);
    total += size;
    part.List = &list;
    list.Prefix = size >= 3 && std::memcmp(list.Data.Get(), ByteOrderMark, 3) == 0 ? 3 : 0;
    part.RangeBytes = size < ParallelBytes ? size + 1 : RangeBytes;
    part.Ranges = size / part.RangeBytes + 1;
    part.Firsts.assign(part.Ranges + 1, 0);
    part.Checks.resize(part.Ranges);
    part.Longest.assign(part.Ranges, 0);
    part.Digests.resize(part.Ranges);
    for (uint32_t r = 0; r < part.Ranges; ++r) tasks.emplace_back(p, r);
  }
  // Small tables together are indexed on this thread: starting workers would cost more.
  const int slots = total < ParallelBytes ? 1 : MostWorkers;
  RunTasks(
      tasks.size(),
      [&](size_t t) {
        TIndexing& part = parts[tasks[t].first];
        const size_t r = tasks[t].second;
        uint32_t count = 0;
        ForEachBlock(part.List->Data.Get(), r * part.RangeBytes, part.RangeEnd(r),
                     [&](const char* block, size_t, uint64_t valid) {
                       count += CountBits(BlockMask(block, '\n') & valid);
                     });
        part.Firsts[r + 1] = count;
        // The range's bytes are at hand now: the digest takes them in the same pass.
        const size_t begin = r * part.RangeBytes;
        part.Digests[r].AddBlocks(static_cast<int64_t>(begin), part.List->Data.Get() + begin,
                                  part.RangeEnd(r) - begin);
      },
      slots);
  for (TIndexing& part : parts) {
    for (size_t r = 0; r < part.Ranges; ++r) part.Firsts[r + 1] += part.Firsts[r];
    TFileList& list = *part.List;
    list.LineCount = part.Firsts[part.Ranges];
    list.LineStart = LargeBuffer<uint32_t>(size_t{list.LineCount} + 1);
    list.LineStart[0] = list.Prefix;
  }
  RunTasks(
      tasks.size(), [&](size_t t) { parts[tasks[t].first].IndexRange(tasks[t].second); }, slots);
  for (TIndexing& part : parts) part.List->Finish(part);
}

// The second pass over range r: where its lines start, what it holds of the format, and its
// longest line but the first (whose start the range before wrote).
void TFileList::TIndexing::IndexRange(size_t r) {
  const char* data = List->Data.Get();
  const size_t begin = r * RangeBytes;
  uint32_t* const first = List->LineStart.Get() + Firsts[r] + 1;
  uint32_t* next = first;
  uint64_t misplaced = 0, nuls = 0;
  uint64_t carry = begin > 0 && data[begin - 1] == '\r';  // a CR just before this range
  ForEachBlock(data, begin, RangeEnd(r), [&](const char* block, size_t offset, uint64_t valid) {
    const uint64_t lfs = BlockMask(block, '\n') & valid;
    const uint64_t crs = BlockMask(block, '\r') & valid;
    nuls |= BlockMask(block, '\0') & valid;
    misplaced |= lfs ^ ((crs << 1) | carry);
    carry = crs >> 63;
    for (uint64_t rest = lfs; rest; rest &= rest - 1) {
      *next++ = static_cast<uint32_t>(offset + std::countr_zero(rest) + 1);
    }
  });
  uint32_t longest = 0;
  for (const uint32_t* start = first; start + 1 < next; ++start) {
    longest = std::max(longest, start[1] - start[0]);
  }
  Longest[r] = longest;
  Checks[r] = {misplaced != 0, nuls != 0, carry != 0};
}

// The longest line and the format, from what the ranges found.
void TFileList::Finish(const TIndexing& part) {
  TDigestSum digest;
  for (const TDigestSum& range : part.Digests) digest.Add(range);
  Digest = digest.Finish(Size);
  Longest = 0;
  for (size_t r = 0; r < part.Ranges; ++r) {
    Longest = std::max(Longest, part.Longest[r]);
    // The first line that the range ends starts in a range before.
    const uint32_t k = part.Firsts[r];
    if (part.Firsts[r + 1] > k) Longest = std::max(Longest, LineStart[k + 1] - LineStart[k]);
  }
  const size_t size = static_cast<size_t>(Size);
  bool well_formed = size == Prefix || Data[size - 1] == '\n';
  for (const TRangeCheck& check : part.Checks)
    well_formed = well_formed && !check.Misplaced && !check.Nul;
  well_formed = well_formed && !part.Checks.back().EndsWithCr;
  Fault = well_formed ? TTableFault{} : ScanForFault();
}

const char* TFileList::LineEnd(int32_t k) const {
  return Data.Get() + LineStart[k] - 1;
}

// The text runs to the first CR of the line, or to its LF.
int32_t TFileList::ScanLineLength(int32_t k) const {
  const char* start = Data.Get() + LineStart[k - 1];
  const char* lf = LineEnd(k);
  const void* cr = std::memchr(start, '\r', static_cast<size_t>(lf - start));
  return static_cast<int32_t>((cr ? static_cast<const char*>(cr) : lf) - start);
}

void TFileList::GetLine(int32_t k, char* out) const {
  if (!InRange(k)) return;
  int32_t length = GetLineLength(k);
  std::memcpy(out, GetLineText(k), static_cast<size_t>(length));
  out[length] = '\0';
}

double TFileList::GetLineValue(int32_t k) const {
  if (!InRange(k)) return 0.0;
  const char* text = GetLineText(k);
  return ParseDecimal(text, text + GetLineLength(k));
}

TTableFault TFileList::ScanForFault() const {
  for (uint32_t line = 1; line <= LineCount; ++line) {
    const int32_t k = static_cast<int32_t>(line);
    const char* start = Data.Get() + LineStart[k - 1];
    const char* lf = LineEnd(k);
    const char* text_end = start + ScanLineLength(k);
    if (text_end == lf) return {TTableFaultKind::BareLineFeed, line};
    if (text_end != lf - 1) return {TTableFaultKind::CarriageReturn, line};
    if (std::memchr(start, '\0', static_cast<size_t>(text_end - start))) {
      return {TTableFaultKind::NulByte, line};
    }
  }
  if (LineStart[LineCount] != static_cast<uint32_t>(Size)) {
    return {TTableFaultKind::Unterminated, LineCount + 1};
  }
  return {};
}

}  // namespace resort
