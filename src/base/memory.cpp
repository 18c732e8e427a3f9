#include "base/memory.h"

#include "base/workers.h"

namespace resort {

void TouchPages(void* start, size_t bytes) {
  constexpr size_t Page = 4096;
  // One huge page a task: two threads faulting in one huge page would wait for each other.
  constexpr size_t PagesATask = HugePageSize / Page;
  char* const first = static_cast<char*>(start);
  const size_t pages = (bytes + Page - 1) / Page;
  ForEachRange(pages, PagesATask, [&](size_t begin, size_t end) {
    for (size_t page = begin; page < end; ++page) {
      *static_cast<volatile char*>(first + page * Page) = 0;
    }
  });
}

}  // namespace resort
