// Buffers for whole tables, their indexes and the ranking's arrays.
#pragma once

#include <cstddef>
#include <new>

#include "platform/platform.h"

namespace resort {

// An owned array of `Count` elements, left uninitialised: a table's bytes are read or copied
// into it at once, so clearing it first would only touch every page twice. Running out of
// memory throws std::bad_alloc.
template <typename T>
class TBuffer {
 public:
  TBuffer() = default;
  // `alignment` 0: as operator new aligns.
  explicit TBuffer(size_t count, size_t alignment = 0)
      : Items(static_cast<T*>(Allocate(count * sizeof(T), alignment))),
        Count(count),
        Alignment(alignment) {}
  ~TBuffer() { Reset(); }
  TBuffer(TBuffer&& other) noexcept { Take(other); }
  TBuffer& operator=(TBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }

  T* Get() const { return Items; }
  size_t Size() const { return Count; }
  T& operator[](size_t i) const { return Items[i]; }
  void Reset() {
    if (Alignment) {
      ::operator delete (Items, std::align_val_t{Alignment});
    } else {
      ::operator delete(Items);
    }
    Items = nullptr;
    Count = 0;
  }

 private:
  static void* Allocate(size_t bytes, size_t alignment) {
    if (bytes == 0) bytes = 1;
    return alignment ? ::operator new (bytes, std::align_val_t{alignment}) : ::operator new(bytes);
  }
  void Take(TBuffer& other) {
    Items = other.Items;
    Count = other.Count;
    Alignment = other.Alignment;
    other.Items = nullptr;
    other.Count = 0;
  }

  T* Items = nullptr;
  size_t Count = 0;
  size_t Alignment = 0;
};

// From this size on, a buffer is aligned for huge pages and its pages are touched by the
// workers before it is filled: providing fresh pages is most of the cost of a large table, and
// the kernel does it on every CPU at once.
constexpr size_t LargeBufferBytes = size_t{2} << 20;

// Touches every page of a buffer, spread over the workers.
void TouchPages(void* start, size_t bytes);

// A buffer of `count` elements that the workers fill, each its own part: large ones are aligned
// and advised for huge pages, and each page is provided to the worker that first writes it.
template <typename T>
TBuffer<T> LargeBuffer(size_t count) {
  const size_t bytes = count * sizeof(T);
  if (bytes < LargeBufferBytes) return TBuffer<T>(count);
  TBuffer<T> buffer(count, HugePageSize);
  AdviseHugePages(buffer.Get(), bytes);
  return buffer;
}

// A large buffer that one thread fills at once (a read): its pages are touched by the workers
// first; see LargeBufferBytes.
template <typename T>
TBuffer<T> FreshBuffer(size_t count) {
  TBuffer<T> buffer = LargeBuffer<T>(count);
  if (count * sizeof(T) >= LargeBufferBytes) TouchPages(buffer.Get(), count * sizeof(T));
  return buffer;
}

}  // namespace resort
