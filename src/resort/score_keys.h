// The scores' keys: each score's text converted once into an unsigned image that orders as the
// scores do, with the set of distinct keys met and a cache of the texts converted, which every
// thread of the conversion shares.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "tables/decimal.h"

namespace resort {

// An unsigned image of a score that orders as the scores do, highest first: the images in
// ascending order are the scores in descending order. A score of 0 or more is its bits
// complemented (the sign bit cleared); a negative one is its bits less 1, which orders as its
// bits do and above every image of 0 or more, and makes -0.0 the image of +0.0: they are one
// score. So the low bits that a score's mantissa leaves clear (integers, halves) come out set
// on both sides of 0, and scores of both signs differ in no more of the radix passes' digits
// than their mantissas need (their bits unchanged left every digit differing: five passes for
// any table of such scores of both signs).
inline uint64_t DescendingKey(double value) {
  constexpr uint64_t Sign = uint64_t{1} << 63;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  return (bits & Sign) ? bits - 1 : ~bits & ~Sign;
}

// Never a key: it would be the image of a NaN, and no text converts to a NaN.
constexpr uint64_t NoKey = 0;

// The distinct keys that the conversion meets, while they are no more than `most`: one
// open-addressing set that every thread adds to at once. Each thread tells the keys it added in
// counts of up to CountedTogether (TKeyConverter), so that the count's cache line is not written
// at every key; the set has at least twice as many slots as `most`, and room for every thread's
// keys not yet told, so that it is never full. Past `most` keys it takes no more: there are too
// many. Its slots are provided and cleared by the thread that makes it, before the workers add
// to it: a huge page where they are large, which no two threads fault at once.
class TDistinctKeys {
 public:
  // Keys that a thread may add before it tells the count.
  static constexpr size_t CountedTogether = 64;

  explicit TDistinctKeys(size_t most);
  // Whether the key was new to the set; inline below.
  bool Add(uint64_t key);
  // Tells that `added` keys were new (Add gave true).
  void Count(size_t added) {
    if (added != 0 && Added.fetch_add(added, std::memory_order_relaxed) + added > Most) {
      TooMany.store(true, std::memory_order_relaxed);
    }
  }
  bool HasTooMany() const { return TooMany.load(std::memory_order_relaxed); }
  size_t GetSlotCount() const { return size_t{1} << Bits; }
  // Once the keys have been added.
  uint64_t GetKey(size_t slot) const { return Slots[slot]; }
  // The slot of a key that was added.
  size_t SlotOf(uint64_t key) const;

 private:
  static size_t SlotHash(uint64_t key, int bits) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
  }
  size_t Most;
  int Bits = 4;
  TBuffer<uint64_t> Slots;
  // Each on a cache line of its own: the flag is read at every key, the count written often.
  alignas(64) std::atomic<size_t> Added{0};
  alignas(64) std::atomic<bool> TooMany{false};
};

// Scores repeat a lot: a cache of the texts converted, by their bytes, spares converting most of
// them. Texts of up to 16 bytes are cached. One cache serves every thread of the conversion, so
// that a text is converted about once however many threads meet it: each set of two entries
// fills one cache line with a version that is odd while a thread writes the set; a thread that
// finds the set being written, or written while it read it, takes that as a miss, and a thread
// that finds it being written writes nothing. About an entry for two lines, up to its largest
// size: a small table's run would spend more on a large cache's fresh pages than it saves.
class TKeyCache {
 public:
  explicit TKeyCache(size_t lines);

  // How many lookups the threads that share it judge at a time (TKeyConverter): as many as
  // fill it four times over, and no more than fill 16,384 entries so: a larger cache judged
  // later spent the lookups of texts of many distinct values on sets that every thread reads.
  size_t GetJudgedLookups() const { return std::min(size_t{8} << Bits, size_t{1} << 16); }

 private:
  friend class TKeyConverter;
  // The words of a text of up to 16 bytes, its bytes beyond `length` cleared, and its hash.
  struct TText {
    uint64_t Words[2];
    uint32_t Length;
    uint64_t Hash;
  };
  static TText Words(const char* text, uint32_t length) {
    TText words;
    std::memcpy(words.Words, text, sizeof words.Words);
    if (length < 8) {
      words.Words[0] &= (uint64_t{1} << (8 * length)) - 1;
      words.Words[1] = 0;
    } else if (length < 16) {
      words.Words[1] &= (uint64_t{1} << (8 * (length - 8))) - 1;
    }
    words.Length = length;
    words.Hash =
        (words.Words[0] * 0x9E3779B97F4A7C15u) ^ (words.Words[1] * 0xC2B2AE3D27D4EB4Fu) ^ length;
    return words;
  }
  // Finds the text's key; false when the text is not there (or its set was being written).
  bool Find(const TText& text, uint64_t* key) const;
  // Puts the text's key in its set, unless another thread is writing the set: the one met last
  // stays, the other gives way.
  void Put(const TText& text, uint64_t key);

  // Sets of two entries, a cache line each: a text that meets another in its set does not
  // throw it out, as one entry a place would. At most 32,768 entries in 1 MiB (its sizes
  // measured in bench/README.md, "The score-text cache").
  static constexpr int MostBits = 14;
  // Every member is read and written through std::atomic_ref: threads read a set while another
  // writes it, and the version tells whether what they read holds.
  struct alignas(64) TSet {
    uint32_t Version;
    uint32_t Lengths[2];  // NoText: no entry
    uint64_t Words[2][2];
    uint64_t Keys[2];
  };
  static constexpr uint32_t NoText = ~uint32_t{0};
  TSet& SetOf(const TText& text) const { return Sets[text.Hash >> (64 - Bits)]; }
  int Bits = 5;
  TBuffer<TSet> Sets;
};

// One thread's conversion through the shared cache. Where most texts are not found, looking
// them up costs more than it saves (texts of more distinct scores than the cache holds): once
// the cache could have filled four times over (its judged count of lookups, which the threads
// that share it make together: each thread judges at its share of that count), the thread
// judges what it found, and when that was fewer than half of them, it converts the rest as they
// come; else it judges again at the next count.
class alignas(64) TKeyConverter {
 public:
  // One of `sharers` threads that look up `cache`.
  TKeyConverter(const TKeyCache& cache, size_t sharers)
      : Judged(std::max<size_t>(1, cache.GetJudgedLookups() / std::max<size_t>(1, sharers))) {}
  // The key of a score's text; a key that is converted is added to `distinct`. The text's bytes
  // may be read up to 16 past its end (TFileList::LineSlack).
  uint64_t KeyOf(const char* text, uint32_t length, TKeyCache& cache, TDistinctKeys& distinct) {
    if (length > 16 || Bypassed) return Convert(text, length, distinct);
    const TKeyCache::TText words = TKeyCache::Words(text, length);
    uint64_t key;
    if (!cache.Find(words, &key)) {
      ++Missed;
      key = Convert(text, length, distinct);
      cache.Put(words, key);
    }
    // Judged at the count reached, whatever the last lookup found.
    if (++Looked == Judged) {
      Bypassed = 2 * Missed > Looked;
      Missed = 0;
      Looked = 0;
    }
    return key;
  }
  // Tells `distinct` the keys this thread added since it last did: at the end of a piece.
  void CountAdded(TDistinctKeys& distinct) {
    distinct.Count(Added);
    Added = 0;
  }
  // Whether it still looks texts up.
  bool IsLookingUp() const { return !Bypassed; }

 private:
  uint64_t Convert(const char* text, uint32_t length, TDistinctKeys& distinct) {
    const uint64_t key = DescendingKey(ParseDecimal(text, text + length));
    if (distinct.Add(key) && ++Added == TDistinctKeys::CountedTogether) CountAdded(distinct);
    return key;
  }
  size_t Judged;      // lookups judged at a time
  size_t Looked = 0;  // texts looked up since the last judgement
  size_t Missed = 0;  // of them, not found
  size_t Added = 0;   // keys new to the distinct ones, not yet counted
  bool Bypassed = false;
};

inline bool TDistinctKeys::Add(uint64_t key) {
  if (HasTooMany()) return false;
  const size_t mask = GetSlotCount() - 1;
  for (size_t slot = SlotHash(key, Bits);; slot = (slot + 1) & mask) {
    std::atomic_ref<uint64_t> place(Slots[slot]);
    uint64_t seen = place.load(std::memory_order_relaxed);
    if (seen == NoKey && place.compare_exchange_strong(seen, key, std::memory_order_relaxed)) {
      return true;
    }
    if (seen == key) return false;
  }
}

inline bool TKeyCache::Find(const TText& text, uint64_t* key) const {
  TSet& set = SetOf(text);
  const uint32_t version = std::atomic_ref<uint32_t>(set.Version).load(std::memory_order_acquire);
  if (version & 1) return false;
  int way = -1;
  for (int w = 0; w < 2 && way < 0; ++w) {
    if (std::atomic_ref<uint32_t>(set.Lengths[w]).load(std::memory_order_relaxed) == text.Length &&
        std::atomic_ref<uint64_t>(set.Words[w][0]).load(std::memory_order_relaxed) ==
            text.Words[0] &&
        std::atomic_ref<uint64_t>(set.Words[w][1]).load(std::memory_order_relaxed) ==
            text.Words[1]) {
      way = w;
    }
  }
  if (way < 0) return false;
  *key = std::atomic_ref<uint64_t>(set.Keys[way]).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return std::atomic_ref<uint32_t>(set.Version).load(std::memory_order_relaxed) == version;
}

}  // namespace resort
