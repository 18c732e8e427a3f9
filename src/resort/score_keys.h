// The scores' keys: each score's text converted once into an unsigned image that orders as the
// scores do, with the set of distinct keys met and a cache of the texts converted last.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tables/decimal.h"

namespace resort {

// An unsigned image of a score that orders as the scores do, highest first: the images in
// ascending order are the scores in descending order. -0.0 and +0.0 are one score.
inline uint64_t DescendingKey(double value) {
  constexpr uint64_t Sign = uint64_t{1} << 63;
  if (value == 0.0) value = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t ascending = (bits & Sign) ? ~bits : bits | Sign;
  return ~ascending;
}

// Never a key: it would be the image of a NaN, and no text converts to a NaN.
constexpr uint64_t NoKey = 0;

// The distinct keys that the conversion meets, while they are no more than `most`: one
// open-addressing set that every thread adds to at once, of at least twice as many slots as
// `most` and four a thread, so that it is never full (a key is added once it is converted,
// which the caches make rare; threads racing past `most` add one key each at most). Past `most`
// keys it takes no more: there are too many. Its slots start as zero pages of the system's, and
// each page is provided to the thread that first adds a key in it.
class TDistinctKeys {
 public:
  explicit TDistinctKeys(size_t most);
  void Add(uint64_t key);  // inline below: once a line where texts are not looked up
  bool HasTooMany() const { return TooMany.load(); }
  size_t GetSlotCount() const { return size_t{1} << Bits; }
  // Once the keys have been added.
  uint64_t GetKey(size_t slot) const { return Slots[slot]; }
  // The slot of a key that was added.
  size_t SlotOf(uint64_t key) const;

 private:
  static size_t SlotHash(uint64_t key, int bits) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
  }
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
// would spend more on a large cache's fresh pages than it saves. Where most texts are not found,
// looking them up costs more than it saves (texts of more distinct scores than the cache holds):
// once the cache could have filled four times over, it judges what it found, and when that was
// fewer than half of the texts it looked up, it converts the rest as they come.
class TKeyCache {
 public:
  explicit TKeyCache(size_t lines);

  // The key of a score's text; a key that is converted is added to `distinct`. The text's bytes
  // may be read up to 16 past its end (TFileList::LineSlack).
  uint64_t KeyOf(const char* text, uint32_t length, TDistinctKeys& distinct);  // inline below
  // Whether it still looks texts up.
  bool IsLookingUp() const { return !Bypassed; }
  // How many lookups it judges at a time.
  size_t GetJudgedLookups() const { return size_t{8} << Bits; }

 private:
  static double ParseText(const char* text, uint32_t length) {
    return ParseDecimal(text, text + length);
  }
  void Clear();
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

inline void TDistinctKeys::Add(uint64_t key) {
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

inline uint64_t TKeyCache::KeyOf(const char* text, uint32_t length, TDistinctKeys& distinct) {
  if (length > 16 || Bypassed) {
    const uint64_t key = DescendingKey(ParseText(text, length));
    distinct.Add(key);
    return key;
  }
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
  TEntry* const ways = Sets[hash >> (64 - Bits)].Ways;
  uint64_t key;
  if (ways[0].Holds(words, length)) {
    key = ways[0].Key;
  } else if (ways[1].Holds(words, length)) {
    key = ways[1].Key;
  } else {
    ++Missed;
    // The one met last stays; the other gives way.
    ways[1] = ways[0];
    ways[0] = {{words[0], words[1]}, DescendingKey(ParseText(text, length)), length};
    key = ways[0].Key;
    distinct.Add(key);
  }
  // Judged at the count reached, whatever the last lookup found.
  if (++Looked == GetJudgedLookups()) {
    Bypassed = 2 * Missed > Looked;
    Missed = 0;
    Looked = 0;
  }
  return key;
}

}  // namespace resort
