#include "tables/file_list.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"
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

// Calls `visit` with the address of each 64-byte block of [data, data + size); the last one is
// a copy padded with LF-free, CR-free bytes and `valid` masks its real bytes.
template <typename TVisit>
void ForEachBlock(const char* data, size_t size, TVisit visit) {
  size_t full = size / BlockSize * BlockSize;
  for (size_t offset = 0; offset < full; offset += BlockSize)
    visit(data + offset, offset, ~uint64_t{0});
  if (full < size) {
    char last[BlockSize];
    std::memset(last, ' ', sizeof last);
    std::memcpy(last, data + full, size - full);
    visit(last, full, (uint64_t{1} << (size - full)) - 1);
  }
}

}  // namespace

TFileList::TFileList(const char* fileName) : FileName(CopyOf(fileName)) {
  for (int attempt = 0;; ++attempt) {
    Error = LoadOnce();
    if (Error == 0 || !RetryAfter(Error, attempt)) break;
  }
  if (Error == 0) Failed = 0;
}

// One attempt at loading: gives 0, or the error number that stopped it.
int TFileList::LoadOnce() {
  TFile file;
  if (int result = Platform().OpenRead(FileName.get(), file.Receive()); result < 0) return -result;
  TFileStatus& status = Loaded;
  if (int result = Platform().Status(file.Get(), &status); result < 0) return -result;
  if (status.Kind == TFileKind::Directory) return EISDIR;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (status.Size > LargestSize) return EFBIG;
  Size = static_cast<int32_t>(status.Size);
  // One spare byte, so that a file that grew since its length was taken shows in the read,
  // and room for copies of whole words past a line's end.
  Data = TBuffer<char>(static_cast<size_t>(Size) + LineSlack);
  int error = ReadWhole(file.Get());
  file.Close();
  if (error != 0) {
    Data.Reset();
    return error;
  }
  IndexLines();
  return 0;
}

// Reads exactly `Size` bytes. A file that shrank or grew meanwhile gives EAGAIN.
int TFileList::ReadWhole(TFileHandle file) {
  size_t total = 0;
  const size_t size = static_cast<size_t>(Size);
  for (;;) {
    size_t asked = size + 1 - total;
    int64_t got = Platform().Read(file, Data.Get() + total, asked);
    if (got < 0) return static_cast<int>(-got);
    total += static_cast<size_t>(got);
    if (total > size) return EAGAIN;
    // A regular file reads short only at its end.
    if (got == 0 || total == size) break;
  }
  return total == size ? 0 : EAGAIN;
}

// Indexes the lines and checks the format in two passes over the bytes, 64 at a time: the
// first counts the LFs, the second records where each line starts. A table is well formed when
// every LF has a CR just before it, every CR an LF just after it, and no byte is NUL; only a
// table that is not is scanned line by line for its fault.
void TFileList::IndexLines() {
  const char* data = Data.Get();
  const size_t size = static_cast<size_t>(Size);
  uint32_t count = 0;
  ForEachBlock(data, size, [&](const char* block, size_t, uint64_t valid) {
    count += CountBits(BlockMask(block, '\n') & valid);
  });
  LineCount = count;
  LineStart = TBuffer<uint32_t>(size_t{count} + 1);

  uint32_t* next = LineStart.Get();
  *next++ = 0;
  uint64_t misplaced = 0;  // LFs without a CR before them, CRs without an LF after them
  uint64_t nuls = 0;
  uint64_t carry = 0;  // a CR at the end of the previous block
  ForEachBlock(data, size, [&](const char* block, size_t offset, uint64_t valid) {
    const uint64_t lfs = BlockMask(block, '\n') & valid;
    const uint64_t crs = BlockMask(block, '\r') & valid;
    nuls |= BlockMask(block, '\0') & valid;
    misplaced |= lfs ^ ((crs << 1) | carry);
    carry = crs >> 63;
    for (uint64_t rest = lfs; rest; rest &= rest - 1) {
      *next++ = static_cast<uint32_t>(offset + std::countr_zero(rest) + 1);
    }
  });
  const bool well_formed =
      misplaced == 0 && carry == 0 && nuls == 0 && (size == 0 || data[size - 1] == '\n');
  Fault = well_formed ? TTableFault{} : ScanForFault();
}

int TFileList::CheckUnchanged() const {
  TFileStatus now;
  int result = Platform().PathStatus(FileName.get(), &now);
  if (Failed) {
    // Only a missing table is taken as empty; it must still be missing.
    if (result == -ENOENT) return 0;
    return result < 0 ? -result : EAGAIN;
  }
  if (result == -ENOENT) return EAGAIN;
  if (result < 0) return -result;
  const bool same = now.Kind == TFileKind::Regular && now.Identity == Loaded.Identity &&
                    now.Size == Loaded.Size && now.Modified == Loaded.Modified;
  return same ? 0 : EAGAIN;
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
