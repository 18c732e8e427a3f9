#include "tables/chunks.h"

#include <algorithm>
#include <cstring>

namespace resort {
namespace {

// Lines up to this long are copied as whole 16-byte words rather than by memcpy.
constexpr uint32_t ShortLine = 64;
static_assert(TFileList::LineSlack >= 16);

// Index entries and bytes of lines this many picks ahead are fetched early.
constexpr size_t Ahead = 16;

}  // namespace

// The order is known in advance, so the index entries and bytes of lines a few picks ahead are
// fetched early; a line is its text and CR LF already, copied in one go.
TCopied CopyLines(const TFileList& source, const int32_t* order, size_t count, char* out,
                  size_t room) {
  const TFileList::TLineView lines = source.GetLineView();
  uint64_t length = 0;
  size_t j = 0;
  for (; j < count; ++j) {
    if (j + 2 * Ahead < count) lines.PrefetchIndex(order[j + 2 * Ahead]);
    if (j + Ahead < count) lines.PrefetchText(order[j + Ahead]);
    const TFileList::TLineBytes line = lines.Get(order[j]);
    if (length + line.Length > room) break;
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
  return {length, j};
}

uint64_t BytesOfLines(const TFileList& source, std::span<const int32_t> order) {
  const TFileList::TLineView lines = source.GetLineView();
  uint64_t bytes = 0;
  for (size_t j = 0; j < order.size(); ++j) {
    if (j + Ahead < order.size()) lines.PrefetchIndex(order[j + Ahead]);
    bytes += lines.Get(order[j]).Length;
  }
  return bytes;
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
