#include "resort/ranking.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/memory.h"
#include "base/workers.h"
#include "tables/decimal.h"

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

// Scores repeat: where there are few distinct ones, each line is ranked by the place of its
// score among the distinct scores, and one stable counting pass places the lines. Its
// histograms take 4 bytes a bucket for each range of LinesATask lines: no more than 4 bytes a
// line while there are no more distinct scores than lines in a range.
constexpr size_t LinesATask = size_t{1} << 16;
constexpr size_t MostDistinct = LinesATask;
// Never a key: it would be the image of a NaN, and no text converts to a NaN.
constexpr uint64_t NoKey = 0;

size_t SlotHash(uint64_t key, int bits) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

// The distinct keys that the conversion meets, while they are no more than `most`: one
// open-addressing set that every thread adds to at once, of at least twice as many slots as
// `most` and four a thread, so that it is never full (a key is added once it is converted,
// which the caches make rare; threads racing past `most` add one key each at most). Past `most`
// keys it takes no more: there are too many. Its slots start as zero pages of the system's, and
// each page is provided to the thread that first adds a key in it.
class TDistinctKeys {
 public:
  explicit TDistinctKeys(size_t most) : Most(most) {
    while ((size_t{1} << Bits) < std::max(2 * most, size_t{4} * MostWorkers)) ++Bits;
    Slots.reset(static_cast<uint64_t*>(std::calloc(GetSlotCount(), sizeof(uint64_t))));
    if (!Slots) throw std::bad_alloc();
  }
  void Add(uint64_t key) {
    if (TooMany.load(std::memory_order_relaxed)) return;
    const size_t mask = GetSlotCount() - 1;
    for (size_t slot = SlotHash(key, Bits);; slot = (slot + 1) & mask) {
      std::atomic_ref<uint64_t> place(Slots[slot]);
      uint64_t seen = place.load(std::memory_order_relaxed);
      if (seen == NoKey && place.compare_exchange_strong(seen, key)) {
        if (Count.fetch_add(1, std::memory_order_relaxed) + 1 > Most) TooMany.store(true);
        return;
      }
      if (seen == key) return;
    }
  }
  bool HasTooMany() const { return TooMany.load(); }
  size_t GetSlotCount() const { return size_t{1} << Bits; }
  // Once the keys have been added.
  uint64_t GetKey(size_t slot) const { return Slots[slot]; }
  // The slot of a key that was added.
  size_t SlotOf(uint64_t key) const {
    const size_t mask = GetSlotCount() - 1;
    size_t slot = SlotHash(key, Bits);
    while (GetKey(slot) != key) slot = (slot + 1) & mask;
    return slot;
  }

 private:
  struct TFree {
    void operator()(uint64_t* slots) const { std::free(slots); }
  };
  size_t Most;
  int Bits = 4;
  std::unique_ptr<uint64_t[], TFree> Slots;
  std::atomic<size_t> Count{0};
  std::atomic<bool> TooMany{false};
};

// Scores repeat a lot: a small cache of the last texts met, by their bytes, spares converting
// most of them. Texts of up to 16 bytes are cached; each thread has a cache of its own, with
// about an entry for two of the lines it may meet, up to its largest size: a small table's run
// would spend more on a large cache's fresh pages than it saves.
class TKeyCache {
 public:
  explicit TKeyCache(size_t lines) {
    while (Bits < MostBits && (size_t{4} << Bits) < lines) ++Bits;
  }

  // The key of a score's text; a key that is converted is added to `distinct`.
  uint64_t KeyOf(const char* text, uint32_t length, TDistinctKeys& distinct) {
    if (length > 16 || Bypassed) {
      const uint64_t key = DescendingKey(ParseText(text, length));
      distinct.Add(key);
      return key;
    }
    // A line's bytes may be read up to 16 past its text (TFileList::LineSlack).
    uint64_t words[2];
    std::memcpy(words, text, sizeof words);
    if (length < 8) {
      words[0] &= (uint64_t{1} << (8 * length)) - 1;
      words[1] = 0;
    } else if (length < 16) {
      words[1] &= (uint64_t{1} << (8 * (length - 8))) - 1;
    }
    const uint64_t hash =
        (words[0] * 0x9E3779B97F4A7C15u) ^ (words[1] * 0xC2B2AE3D27D4EB4Fu) ^ length;
    if (!Sets) Clear();
    ++Looked;
    TEntry* const ways = Sets[hash >> (64 - Bits)].Ways;
    if (ways[0].Holds(words, length)) return ways[0].Key;
    if (ways[1].Holds(words, length)) return ways[1].Key;
    // Where most texts are not found once the cache could have filled four times over, looking
    // them up costs more than it saves (texts of more distinct scores than the cache holds):
    // the rest are converted as they come.
    ++Missed;
    if (Looked == size_t{8} << Bits) {
      Bypassed = 2 * Missed > Looked;
      Missed = 0;
      Looked = 0;
    }
    // The one met last stays; the other gives way.
    ways[1] = ways[0];
    ways[0] = {{words[0], words[1]}, DescendingKey(ParseText(text, length)), length};
    distinct.Add(ways[0].Key);
    return ways[0].Key;
  }

 private:
  static double ParseText(const char* text, uint32_t length) {
    return ParseDecimal(text, text + length);
  }
  // Made at the first short text: long ones (all distinct, in exponent forms) need none.
  void Clear() {
    Sets.reset(new TSet[size_t{1} << Bits]);  // set below, not zeroed first
    for (size_t i = 0; i < (size_t{1} << Bits); ++i) {
      for (TEntry& entry : Sets[i].Ways) entry.Length = NoText;
    }
  }
  // Sets of two entries, a cache line each: a text that meets another in its set does not
  // throw it out, as one entry a place would. At most 512 KiB, which the processor's second
  // level of cache holds: of a million players' scores in the benchmark's forms (about 8,500
  // distinct texts), one thread converted 28% with 8,192 entries of one a place, 18% with
  // 8,192 in sets of two, 8.5% with 16,384 in sets of two.
  static constexpr int MostBits = 13;
  static constexpr uint32_t NoText = ~uint32_t{0};
  struct TEntry {
    uint64_t Words[2];
    uint64_t Key;
    uint32_t Length;
    bool Holds(const uint64_t* words, uint32_t length) const {
      return Length == length && Words[0] == words[0] && Words[1] == words[1];
    }
  };
  struct alignas(64) TSet {
    TEntry Ways[2];
  };
  int Bits = 5;
  std::unique_ptr<TSet[]> Sets;
  size_t Looked = 0;  // texts looked up since the last judgement
  size_t Missed = 0;  // of them, not found
  bool Bypassed = false;
};

// Digits of 13 bits: five passes at most, each with a histogram of 32 KiB a range (one pass
// fewer than 11 bits, 2% less time for a million distinct scores on one CPU; 16 bits' larger
// histograms cost more than the pass they save).
constexpr int DigitBits = 13;
constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
constexpr size_t Buckets = size_t{1} << DigitBits;

uint32_t DigitOf(uint64_t key, int digit) {
  return static_cast<uint32_t>(key >> (digit * DigitBits)) & (Buckets - 1);
}

// The keys of every line, and the bits in which any two keys differ; every key converted is
// added to `distinct`. The lines go in ranges of LinesATask to the threads as they come free,
// each thread with a cache of its own.
uint64_t ConvertScores(const TFileList& scores, uint64_t* keys, size_t count,
                       TDistinctKeys& distinct) {
  const size_t ranges = (count + LinesATask - 1) / LinesATask;
  const size_t threads = ranges > 1 ? static_cast<size_t>(WorkerCount()) : 1;
  std::vector<std::unique_ptr<TKeyCache>> caches(threads);
  std::vector<uint64_t> differing(ranges, 0);
  const uint64_t first = DescendingKey(scores.GetLineValue(1));
  // In a well-formed table each line is its text and CR LF: the view gives both at once.
  const bool well_formed = scores.FindFault().Kind == TTableFaultKind::None;
  const TFileList::TLineView lines = scores.GetLineView();
  RunTasks(
      ranges,
      [&](size_t r, int slot) {
        std::unique_ptr<TKeyCache>& cache = caches[static_cast<size_t>(slot)];
        // About the lines this thread may meet.
        if (!cache) cache = std::make_unique<TKeyCache>((count + threads - 1) / threads);
        const size_t begin = r * LinesATask;
        const size_t end = std::min(count, begin + LinesATask);
        uint64_t differ = 0;
        for (size_t i = begin; i < end; ++i) {
          const int32_t k = static_cast<int32_t>(i + 1);
          if (well_formed) {
            const TFileList::TLineBytes line = lines.Get(k);
            keys[i] = cache->KeyOf(line.Bytes, line.Length - 2, distinct);
          } else {
            keys[i] = cache->KeyOf(scores.GetLineText(k),
                                   static_cast<uint32_t>(scores.GetLineLength(k)), distinct);
          }
          differ |= keys[i] ^ first;
        }
        differing[r] = differ;
      },
      static_cast<int>(threads));
  uint64_t differ = 0;
  for (uint64_t bits : differing) differ |= bits;
  return differ;
}

// Moves items 0 .. count - 1 into buckets, stably: each range of items counts its buckets, the
// counts give every range its places in every bucket, and each range moves its items there in
// order. bucket_of(i) names item i's bucket; move(i, to) puts item i at place `to`.
template <typename TBucketOf, typename TMove>
void ScatterStably(size_t count, size_t buckets, TBucketOf bucket_of, TMove move) {
  const size_t ranges = (count + LinesATask - 1) / LinesATask;
  TBuffer<uint32_t> places(ranges * buckets);
  ForEachRange(count, LinesATask, [&](size_t begin, size_t end) {
    uint32_t* histogram = places.Get() + begin / LinesATask * buckets;
    std::memset(histogram, 0, buckets * sizeof(uint32_t));
    for (size_t i = begin; i < end; ++i) ++histogram[bucket_of(i)];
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
    for (size_t i = begin; i < end; ++i) move(i, place[bucket_of(i)]++);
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
void PlaceByRank(const uint64_t* slots_of_lines, const std::vector<uint32_t>& rank_of_slot,
                 size_t ranks, int32_t* chosen, size_t count) {
  ScatterStably(
      count, ranks, [&](size_t i) { return rank_of_slot[slots_of_lines[i]]; },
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
  TDistinctKeys distinct(std::min(count, MostDistinct));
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
