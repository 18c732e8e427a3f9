// Buffers for whole tables and indexes.
#pragma once

#include <cstddef>
#include <new>

namespace resort {

// An owned array of `Count` elements, left uninitialised: a table's bytes are read or copied
// into it at once, so clearing it first would only touch every page twice. Running out of
// memory throws std::bad_alloc.
template <typename T>
class TBuffer {
 public:
  TBuffer() = default;
  explicit TBuffer(size_t count)
      : Items(static_cast<T*>(::operator new(count > 0 ? count * sizeof(T) : 1))), Count(count) {}
  ~TBuffer() { Reset(); }
  TBuffer(TBuffer&& other) noexcept : Items(other.Items), Count(other.Count) {
    other.Items = nullptr;
    other.Count = 0;
  }
  TBuffer& operator=(TBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      Items = other.Items;
      Count = other.Count;
      other.Items = nullptr;
      other.Count = 0;
    }
    return *this;
  }

  T* Get() const { return Items; }
  T& operator[](size_t i) const { return Items[i]; }
  void Reset() {
    ::operator delete(Items);
    Items = nullptr;
    Count = 0;
  }

 private:
  T* Items = nullptr;
  size_t Count = 0;
};

}  // namespace resort
