/*
 * Holds distinct 64-bit keys in an open-addressed table, and recent texts with their keys in a
 * cache of two-entry sets. Threads share the cache without a lock: a version per set is odd while
 * a writer changes the entries. A Put that meets another writer is dropped, so callers cannot
 * count on finding what they stored.
 */
#include "resort/score_keys.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/workers.h"

namespace resort {

TDistinctKeys::TDistinctKeys(size_t most) : Most(most) {
  // At least twice `most` slots keeps the table no more than half full with `most` keys, so probes
  // stay short.
  const size_t untold = size_t{MostWorkers} * CountedTogether;
  while ((size_t{1} << Bits) < std::max(2 * most, most + 2 * untold)) ++Bits;
  Slots = LargeBuffer<uint64_t>(GetSlotCount());
  std::memset(Slots.Get(), 0, GetSlotCount() * sizeof(uint64_t));  // NoKey
}

// The key must already be in the table: the probe wraps round and ends only at a match.
size_t TDistinctKeys::SlotOf(uint64_t key) const {
  const size_t mask = GetSlotCount() - 1;
  size_t slot = SlotHash(key, Bits);
  while (GetKey(slot) != key) slot = (slot + 1) & mask;
  return slot;
}

TKeyCache::TKeyCache(size_t lines) {
  while (Bits < MostBits && (size_t{4} << Bits) < lines) ++Bits;
  Sets = TBuffer<TSet>(size_t{1} << Bits, alignof(TSet));
  for (size_t i = 0; i < Sets.Size(); ++i) {
    Sets[i].Version = 0;
    Sets[i].Lengths[0] = Sets[i].Lengths[1] = NoText;
  }
}

void TKeyCache::Put(const TText& text, uint64_t key) {
  TSet& set = SetOf(text);
  std::atomic_ref<uint32_t> version(set.Version);
  uint32_t seen = version.load(std::memory_order_relaxed);
  if ((seen & 1) || !version.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire)) {
    return;  // another thread writes it
  }
  // Whoever reads a word stored below reads the odd version after it (TKeyCache::Find).
  std::atomic_thread_fence(std::memory_order_release);
  auto move = [](auto& from, auto& to) {
    using T = std::remove_reference_t<decltype(from)>;
    std::atomic_ref<T>(to).store(std::atomic_ref<T>(from).load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
  };
  auto store = [](auto& to, auto value) {
    using T = std::remove_reference_t<decltype(to)>;
    std::atomic_ref<T>(to).store(static_cast<T>(value), std::memory_order_relaxed);
  };
  // The older entry is overwritten first, so entry 0 is free for the new text.
  move(set.Lengths[0], set.Lengths[1]);
  move(set.Words[0][0], set.Words[1][0]);
  move(set.Words[0][1], set.Words[1][1]);
  move(set.Keys[0], set.Keys[1]);
  store(set.Lengths[0], text.Length);
  store(set.Words[0][0], text.Words[0]);
  store(set.Words[0][1], text.Words[1]);
  store(set.Keys[0], key);
  // From 6, the version goes to 7 while writing, then 8.
  version.store(seen + 2, std::memory_order_release);
}

}  // namespace resort
