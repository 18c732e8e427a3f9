#include "resort/ranking.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/memory.h"
#include "base/workers.h"
#include "resort/score_keys.h"

namespace resort {
namespace {

// Scores repeat: where there are few distinct ones, each line is ranked by the place of its
// score among the distinct scores, and one stable counting pass places the lines. Its
// histograms take 4 bytes a bucket for each range of LinesATask lines: no more than 4 bytes a
// line while there are no more distinct scores than lines in a range.
constexpr size_t LinesATask = size_t{1} << 16;
constexpr size_t MostDistinct = LinesATask;

// The counting pass's buckets grow with the distinct scores and the radix passes' do not: the
// counting pass is taken while there are at least eight lines a distinct score, or (a small
// table, where the radix passes' histograms of 8,192 buckets outweigh the lines) no more than
// 2,048 distinct scores; bench/README.md has the measurements.
constexpr size_t LinesADistinctScore = 8;
constexpr size_t FewDistinct = 2048;

size_t MostCounted(size_t lines) {
  return std::min({lines, std::max(lines / LinesADistinctScore, FewDistinct), MostDistinct});
}

// Digits of 13 bits: five passes at most, each with a histogram of 32 KiB a range (the widths
// measured in bench/README.md, "The radix digits").
constexpr int DigitBits = 13;
constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
constexpr size_t Buckets = size_t{1} << DigitBits;

uint32_t DigitOf(uint64_t key, int digit) {
  return static_cast<uint32_t>(key >> (digit * DigitBits)) & (Buckets - 1);
}

// Lines a piece of the conversion: fine enough that a thread which the system puts aside
// while it holds one holds up little, coarse enough that taking pieces costs nothing.
constexpr size_t LinesAConversion = size_t{1} << 13;

// The keys of every line, and the bits in which any two keys differ; every key converted is
// added to `distinct`. The lines go in pieces of LinesAConversion to the threads as they come
// free, all of them through one cache of the texts converted.
uint64_t ConvertScores(const TFileList& scores, uint64_t* keys, size_t count,
                       TDistinctKeys& distinct) {
  const size_t pieces = (count + LinesAConversion - 1) / LinesAConversion;
  const size_t threads = pieces > 1 ? static_cast<size_t>(WorkerCount()) : 1;
  TKeyCache cache(count);
  std::vector<TKeyConverter> converters(threads, TKeyConverter(cache, threads));
  std::vector<uint64_t> differing(pieces, 0);
  const uint64_t first = DescendingKey(scores.GetLineValue(1));
  // In a well-formed table each line is its text and CR LF: the view gives both at once.
  const bool well_formed = scores.FindFault().Kind == TTableFaultKind::None;
  const TFileList::TLineView lines = scores.GetLineView();
  RunTasks(
      pieces,
      [&](size_t r, int slot) {
        TKeyConverter& converter = converters[static_cast<size_t>(slot)];
        const size_t begin = r * LinesAConversion;
        const size_t end = std::min(count, begin + LinesAConversion);
        uint64_t differ = 0;
        for (size_t i = begin; i < end; ++i) {
          const int32_t k = static_cast<int32_t>(i + 1);
          if (well_formed) {
            const TFileList::TLineBytes line = lines.Get(k);
            keys[i] = converter.KeyOf(line.Bytes, line.Length - 2, cache, distinct);
          } else {
            keys[i] =
                converter.KeyOf(scores.GetLineText(k),
                                static_cast<uint32_t>(scores.GetLineLength(k)), cache, distinct);
          }
          differ |= keys[i] ^ first;
        }
        converter.CountAdded(distinct);
        differing[r] = differ;
      },
      static_cast<int>(threads));
  uint64_t differ = 0;
  for (uint64_t bits : differing) differ |= bits;
  return differ;
}

// Moves items 0 .. count - 1 into buckets, stably: each range of items counts its buckets, the
// counts give every range its places in every bucket, and each range moves its items there in
// order. bucketOf(i) names item i's bucket; move(i, to) puts item i at place `to`.
template <typename TBucketOf, typename TMove>
void ScatterStably(size_t count, size_t buckets, TBucketOf bucketOf, TMove move) {
  const size_t ranges = (count + LinesATask - 1) / LinesATask;
  TBuffer<uint32_t> places(ranges * buckets);
  ForEachRange(count, LinesATask, [&](size_t begin, size_t end) {
    uint32_t* histogram = places.Get() + begin / LinesATask * buckets;
    std::memset(histogram, 0, buckets * sizeof(uint32_t));
    for (size_t i = begin; i < end; ++i) ++histogram[bucketOf(i)];
  });
  // Where each bucket starts, then each range's place in it: row by row, as the histograms lie
  // (bucket by bucket, one range's count after another's, strode over every histogram at each
  // step: 3 MiB of them with 50,000 distinct scores).
  std::vector<uint32_t> starts(buckets, 0);
  for (size_t r = 0; r < ranges; ++r) {
    const uint32_t* histogram = places.Get() + r * buckets;
    for (size_t b = 0; b < buckets; ++b) starts[b] += histogram[b];
  }
  uint32_t start = 0;
  for (uint32_t& bucket : starts) {
    const uint32_t size = bucket;
    bucket = start;
    start += size;
  }
  for (size_t r = 0; r < ranges; ++r) {
    uint32_t* histogram = places.Get() + r * buckets;
    for (size_t b = 0; b < buckets; ++b) {
      const uint32_t size = histogram[b];
      histogram[b] = starts[b];
      starts[b] += size;
    }
  }
  ForEachRange(count, LinesATask, [&](size_t begin, size_t end) {
    uint32_t* place = places.Get() + begin / LinesATask * buckets;
    for (size_t i = begin; i < end; ++i) move(i, place[bucketOf(i)]++);
  });
}

// One pass of the least-significant-digit radix sort. `lines` nullptr stands for lines 1, 2, 3...
void SortPass(const uint64_t* keys, const int32_t* lines, uint64_t* to_keys, int32_t* to_lines,
              size_t count, int digit) {
  ScatterStably(
      count, Buckets, [&](size_t i) { return DigitOf(keys[i], digit); },
      [&](size_t i, uint32_t to) {
        to_keys[to] = keys[i];
        to_lines[to] = lines ? lines[i] : static_cast<int32_t>(i + 1);
      });
}

// Replaces each key by its slot among the distinct keys, spread over the workers.
void NumberDistinctScores(uint64_t* keys, size_t count, const TDistinctKeys& distinct) {
  ForEachRange(count, LinesATask, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) keys[i] = distinct.SlotOf(keys[i]);
  });
}

// Places the lines by the rank of their scores' slots, stably.
void PlaceByRank(const uint64_t* slotsOfLines, const std::vector<uint32_t>& rankOfSlot,
                 size_t ranks, int32_t* chosen, size_t count) {
  ScatterStably(
      count, ranks, [&](size_t i) { return rankOfSlot[slotsOfLines[i]]; },
      [&](size_t i, uint32_t to) { chosen[to] = static_cast<int32_t>(i + 1); });
}

// Ranks by distinct scores; gives false, with the keys as they were, when there are too many.
bool RankByDistinctScores(uint64_t* keys, size_t count, const TDistinctKeys& distinct,
                          int32_t* chosen) {
  if (distinct.HasTooMany()) return false;
  NumberDistinctScores(keys, count, distinct);
  std::vector<uint32_t> by_key;
  for (uint32_t slot = 0; slot < distinct.GetSlotCount(); ++slot) {
    if (distinct.GetKey(slot) != NoKey) by_key.push_back(slot);
  }
  std::sort(by_key.begin(), by_key.end(),
            [&](uint32_t a, uint32_t b) { return distinct.GetKey(a) < distinct.GetKey(b); });
  std::vector<uint32_t> rank_of_slot(distinct.GetSlotCount(), 0);
  for (uint32_t rank = 0; rank < by_key.size(); ++rank) rank_of_slot[by_key[rank]] = rank;
  PlaceByRank(keys, rank_of_slot, by_key.size(), chosen, count);
  return true;
}

}  // namespace

// Each score is converted once (most are found in the cache), then the lines are sorted by a
// stable least-significant-digit radix sort of their keys: linear in the number of lines, and
// a digit that all keys share needs no pass. Large tables spread both over the workers.
TBuffer<int32_t> RankByScore(const TFileList& scores) {
  const size_t count = static_cast<size_t>(scores.GetLineCount());
  // Filled by the workers, each its own part: no page of it is provided twice.
  TBuffer<int32_t> chosen = LargeBuffer<int32_t>(count);
  if (count == 0) return chosen;
  TBuffer<uint64_t> keys = LargeBuffer<uint64_t>(count);
  TDistinctKeys distinct(MostCounted(count));
  const uint64_t differing = ConvertScores(scores, keys.Get(), count, distinct);
  int passes[Digits];
  int pass_count = 0;
  for (int d = 0; d < Digits; ++d) {
    if (DigitOf(differing, d) != 0) passes[pass_count++] = d;
  }
  if (pass_count == 0) {
    for (size_t i = 0; i < count; ++i) chosen[i] = static_cast<int32_t>(i + 1);
    return chosen;
  }
  if (RankByDistinctScores(keys.Get(), count, distinct, chosen.Get())) return chosen;
  // The passes alternate between two pairs of arrays; the last one lands in `chosen`.
  TBuffer<uint64_t> spare_keys = LargeBuffer<uint64_t>(count);
  TBuffer<int32_t> spare_lines = pass_count > 1 ? LargeBuffer<int32_t>(count) : TBuffer<int32_t>();
  int32_t* line_arrays[2] = {chosen.Get(), spare_lines.Get()};
  uint64_t* key_arrays[2] = {keys.Get(), spare_keys.Get()};
  const int32_t* lines = nullptr;
  for (int p = 0; p < pass_count; ++p) {
    // Pass p reads key array p % 2 and writes the other; the lines land so that the last pass
    // writes `chosen`.
    int32_t* to_lines = line_arrays[(pass_count - 1 - p) % 2];
    SortPass(key_arrays[p % 2], lines, key_arrays[(p + 1) % 2], to_lines, count, passes[p]);
    lines = to_lines;
  }
  return chosen;
}

}  // namespace resort
