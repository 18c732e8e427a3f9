#include "resort/ranking.h"

#include <bit>
#include <cstring>

#include "base/memory.h"

namespace resort {
namespace {

// An unsigned image of a score that orders as the scores do, highest first: the images in
// ascending order are the scores in descending order. -0.0 and +0.0 are one score.
uint64_t DescendingKey(double value) {
  constexpr uint64_t Sign = uint64_t{1} << 63;
  if (value == 0.0) value = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t ascending = (bits & Sign) ? ~bits : bits | Sign;
  return ~ascending;
}

constexpr int DigitBits = 11;
constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
constexpr size_t Buckets = size_t{1} << DigitBits;

uint32_t DigitOf(uint64_t key, int digit) {
  return static_cast<uint32_t>(key >> (digit * DigitBits)) & (Buckets - 1);
}

// The lines of the scores table with their keys, counted digit by digit as they are filled in.
struct TKeyedLines {
  explicit TKeyedLines(size_t count) : Keys(count), Lines(count), Histograms(Digits * Buckets) {
    std::memset(Histograms.Get(), 0, Digits * Buckets * sizeof(uint32_t));
  }
  void Set(size_t i, uint64_t key, int32_t line) {
    Keys[i] = key;
    Lines[i] = line;
    for (int d = 0; d < Digits; ++d) ++Histograms[d * Buckets + DigitOf(key, d)];
  }
  TBuffer<uint64_t> Keys;
  TBuffer<int32_t> Lines;
  TBuffer<uint32_t> Histograms;
};

// A stable least-significant-digit radix sort by key: linear in the number of lines. A digit
// that all keys share needs no pass.
void SortByKey(TKeyedLines& sorted, size_t count) {
  static_assert(Digits * DigitBits >= 64);
  TBuffer<uint64_t> spare_keys(count);
  TBuffer<int32_t> spare_lines(count);
  for (int d = 0; d < Digits; ++d) {
    uint32_t* histogram = sorted.Histograms.Get() + d * Buckets;
    if (histogram[DigitOf(sorted.Keys[0], d)] == count) continue;
    uint32_t start = 0;
    for (size_t b = 0; b < Buckets; ++b) {
      uint32_t size = histogram[b];
      histogram[b] = start;
      start += size;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint64_t key = sorted.Keys[i];
      const uint32_t to = histogram[DigitOf(key, d)]++;
      spare_keys[to] = key;
      spare_lines[to] = sorted.Lines[i];
    }
    std::swap(sorted.Keys, spare_keys);
    std::swap(sorted.Lines, spare_lines);
  }
}

}  // namespace

std::vector<int32_t> RankByScore(const TFileList& scores) {
  const int32_t count = scores.GetLineCount();
  std::vector<int32_t> chosen(static_cast<size_t>(count));
  if (count == 0) return chosen;
  TKeyedLines lines(static_cast<size_t>(count));
  for (int32_t k = 1; k <= count; ++k) lines.Set(k - 1, DescendingKey(scores.GetLineValue(k)), k);
  SortByKey(lines, static_cast<size_t>(count));
  std::memcpy(chosen.data(), lines.Lines.Get(), chosen.size() * sizeof(int32_t));
  return chosen;
}

}  // namespace resort
