#include "resort/score_keys.h"

#include <algorithm>
#include <new>

#include "base/workers.h"

namespace resort {

TDistinctKeys::TDistinctKeys(size_t most) : Most(most) {
  while ((size_t{1} << Bits) < std::max(2 * most, size_t{4} * MostWorkers)) ++Bits;
  Slots.reset(static_cast<uint64_t*>(std::calloc(GetSlotCount(), sizeof(uint64_t))));
  if (!Slots) throw std::bad_alloc();
}

size_t TDistinctKeys::SlotOf(uint64_t key) const {
  const size_t mask = GetSlotCount() - 1;
  size_t slot = SlotHash(key, Bits);
  while (GetKey(slot) != key) slot = (slot + 1) & mask;
  return slot;
}

TKeyCache::TKeyCache(size_t lines) {
  while (Bits < MostBits && (size_t{4} << Bits) < lines) ++Bits;
}

// Made at the first short text: long ones (all distinct, in exponent forms) need none.
void TKeyCache::Clear() {
  Sets.reset(new TSet[size_t{1} << Bits]);  // set below, not zeroed first
  for (size_t i = 0; i < (size_t{1} << Bits); ++i) {
    for (TEntry& entry : Sets[i].Ways) entry.Length = NoText;
  }
}

}  // namespace resort
