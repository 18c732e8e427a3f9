#include "tables/chunks.h"

#include <algorithm>
#include <cstring>

namespace resort {
namespace {

// Lines up to this long are copied as whole 16-byte words rather than by memcpy.
constexpr uint32_t ShortLine = 64;
static_assert(TFileList::LineSlack >= 16);

// Index entries this many picks ahead are fetched early, and texts this many lines ahead.
constexpr size_t IndexAhead = 48;
constexpr size_t TextAhead = 16;
// Lines whose places are gathered at a time before their texts are copied.
constexpr size_t BlockLines = 512;

}  // namespace

// The order is known in advance, and two cache misses a line (its index entry, then its
// text) decide the time: the places of a block of lines are gathered first, their index entries
// fetched early, so that no fetch of a text waits for an index entry; then the texts are
// copied, fetched a few lines ahead. A line is its text and CR LF already, copied in one go.
TCopied CopyLines(const TFileList& source, const int32_t* order, size_t count, char* out,
                  size_t room) {
  const TFileList::TLineView lines = source.GetLineView();
  TFileList::TLineBytes block[BlockLines];
  uint64_t length = 0;
  for (size_t first = 0; first < count; first += BlockLines) {
    const size_t n = std::min(BlockLines, count - first);
    for (size_t b = 0; b < n; ++b) {
      if (first + b + IndexAhead < count) lines.PrefetchIndex(order[first + b + IndexAhead]);
      block[b] = lines.Get(order[first + b]);
    }
    for (size_t b = 0; b < std::min(n, TextAhead); ++b) __builtin_prefetch(block[b].Bytes);
    for (size_t b = 0; b < n; ++b) {
      if (b + TextAhead < n) __builtin_prefetch(block[b + TextAhead].Bytes);
      const TFileList::TLineBytes line = block[b];
      if (length + line.Length > room) return {length, first + b};
      if (line.Length <= ShortLine) {
        // Whole 16-byte words: at most 15 bytes past the line are read (the reader's slack) and
        // written (the buffer's), and the next line overwrites them.
        for (uint32_t done = 0; done < line.Length; done += 16) {
          std::memcpy(out + length + done, line.Bytes + done, 16);
        }
      } else {
        std::memcpy(out + length, line.Bytes, line.Length);
      }
      length += line.Length;
    }
  }
  return {length, count};
}

// Its longest line stays out of the average: one name of megabytes would make every chunk a
// line of its own. Where long lines are many, the chunks hold fewer ordinary lines, and there
// are about as many of them as the table has chunks of bytes.
size_t ChunkLinesOf(const TFileList& source, size_t chunkBytes) {
  const uint64_t lines = static_cast<uint32_t>(source.GetLineCount());
  const uint64_t bytes = static_cast<uint32_t>(source.GetSize()) - source.GetPrefix().Length;
  const uint64_t ordinary = lines > 1 ? (bytes - source.GetLongestLine()) / (lines - 1) : bytes;
  return std::max<size_t>(1, chunkBytes / std::max<uint64_t>(ordinary, 1));
}

}  // namespace resort
