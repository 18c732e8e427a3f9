#include "tables/file_list.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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
  const int error = ReadTableFile(Directory, FileName.get(), LineSlack, LargestSize,
                                  directory ? directory->Budget() : own, &read);
  Take(read, error);
}

int TFileList::Read(const char* fileName, TStatDirectory& directory, TReadFile* read) {
  return ReadTableFile(directory.Get(), fileName, LineSlack, LargestSize, directory.Budget(), read);
}

void TFileList::ReadAtOnce(const char* const* fileNames, int count, TStatDirectory& directory,
                           int streams, TReadFile* reads, int* errors) {
  ReadTableFilesAtOnce(directory.Get(), fileNames, count, LineSlack, LargestSize, streams, reads,
                       errors);
}

TFileList::TFileList(const char* fileName, TStatDirectory& directory, TReadFile& read, int error)
    : FileName(CopyOf(fileName)), Directory(directory.Get()) {
  Take(read, error);
}

void TFileList::Take(TReadFile& read, int error) {
  Error = error;
  if (Error != 0) return;
  Data = std::move(read.Data);
  File = std::move(read.File);
  Loaded = read.Status;
  LoadedAt = read.ReadAt;
  Size = static_cast<int32_t>(Loaded.Size);
  IndexLines();
  Failed = 0;
}

// Indexes the lines and checks the format in two passes over the bytes, 64 at a time: the
// first counts the LFs, the second records where each line starts. A table is well formed when
// every LF has a CR just before it, every CR an LF just after it, and no byte is NUL; only a
// table that is not is scanned line by line for its fault. A large table is indexed in ranges,
// each pass spread over the workers.
void TFileList::IndexLines() {
  const char* data = Data.Get();
  const size_t size = static_cast<size_t>(Size);
  // A UTF-8 byte-order mark (an editor's habit on Windows) is the file's, not line 1's.
  static constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";
  Prefix = size >= 3 && std::memcmp(data, ByteOrderMark, 3) == 0 ? 3 : 0;
  const size_t range_bytes = size < ParallelBytes ? size + 1 : RangeBytes;
  const size_t ranges = size / range_bytes + 1;
  auto range_end = [&](size_t r) { return std::min(size, (r + 1) * range_bytes); };

  std::vector<uint32_t> firsts(ranges + 1, 0);  // the first line that starts in each range
  RunTasks(ranges, [&](size_t r) {
    uint32_t count = 0;
    ForEachBlock(data, r * range_bytes, range_end(r),
                 [&](const char* block, size_t, uint64_t valid) {
                   count += CountBits(BlockMask(block, '\n') & valid);
                 });
    firsts[r + 1] = count;
  });
  for (size_t r = 0; r < ranges; ++r) firsts[r + 1] += firsts[r];
  LineCount = firsts[ranges];
  LineStart = LargeBuffer<uint32_t>(size_t{LineCount} + 1);
  LineStart[0] = Prefix;

  std::vector<TRangeCheck> checks(ranges);
  RunTasks(ranges, [&](size_t r) {
    const size_t begin = r * range_bytes;
    uint32_t* next = LineStart.Get() + firsts[r] + 1;
    uint64_t misplaced = 0, nuls = 0;
    uint64_t carry = begin > 0 && data[begin - 1] == '\r';  // a CR just before this range
    ForEachBlock(data, begin, range_end(r), [&](const char* block, size_t offset, uint64_t valid) {
      const uint64_t lfs = BlockMask(block, '\n') & valid;
      const uint64_t crs = BlockMask(block, '\r') & valid;
      nuls |= BlockMask(block, '\0') & valid;
      misplaced |= lfs ^ ((crs << 1) | carry);
      carry = crs >> 63;
      for (uint64_t rest = lfs; rest; rest &= rest - 1) {
        *next++ = static_cast<uint32_t>(offset + std::countr_zero(rest) + 1);
      }
    });
    checks[r] = {misplaced != 0, nuls != 0, carry != 0};
  });
  Longest = FindLongestLine();
  bool well_formed = size == Prefix || data[size - 1] == '\n';
  for (const TRangeCheck& check : checks)
    well_formed = well_formed && !check.Misplaced && !check.Nul;
  well_formed = well_formed && !checks.back().EndsWithCr;
  Fault = well_formed ? TTableFault{} : ScanForFault();
}

// The most bytes of any line with its line end, spread over the workers for a large table.
uint32_t TFileList::FindLongestLine() const {
  constexpr size_t LinesATask = size_t{1} << 18;
  const size_t lines = LineCount;
  std::vector<uint32_t> longest((lines + LinesATask - 1) / LinesATask + 1, 0);
  const uint32_t* starts = LineStart.Get();
  ForEachRange(lines, LinesATask, [&](size_t begin, size_t end) {
    uint32_t most = 0;
    for (size_t k = begin; k < end; ++k) most = std::max(most, starts[k + 1] - starts[k]);
    longest[begin / LinesATask] = most;
  });
  return *std::max_element(longest.begin(), longest.end());
}

int TFileList::CheckUnchanged() const {
  return resort::CheckUnchanged(Directory, FileName.get(), Failed ? nullptr : &Loaded, LoadedAt,
                                Data.Get(), static_cast<size_t>(Size));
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
