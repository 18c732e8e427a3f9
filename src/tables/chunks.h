// Copying a source table's lines in a given order through a buffer, a chunk at a time: what
// every save of lines in rank order is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tables/file_list.h"

namespace resort {

// What CopyLines put into a chunk: its bytes, and how many of the lines it was given.
struct TCopied {
  uint64_t Bytes = 0;
  size_t Lines = 0;
};

// Copies lines order[0], order[1], ... of a well-formed `source` into `out`, one after another,
// until all `count` are copied or the next would pass `room` bytes. `out` has LineSlack bytes
// of room past `room`.
TCopied CopyLines(const TFileList& source, const int32_t* order, size_t count, char* out,
                  size_t room);

// How many lines of a well-formed `source` make a chunk for the workers: about ChunkBytes of
// lines of the table's ordinary length.
size_t ChunkLinesOf(const TFileList& source, size_t chunkBytes);

// Writes lines `order` of a well-formed `source` to `output` (anything with
// `int Write(const char*, size_t)`), through `chunk` of `room` bytes: as many lines at a time as
// fit, and a line longer than the room straight from the table, where it is already.
template <typename TOutput>
TError WriteLines(TOutput& output, const TFileList& source, std::span<const int32_t> order,
                  char* chunk, size_t room) {
  for (size_t done = 0; done < order.size();) {
    const TFileList::TLineBytes line = source.GetLineBytes(order[done]);
    if (line.Length > room) {
      if (const TError error = output.Write(line.Bytes, line.Length)) return error;
      ++done;
      continue;
    }
    const TCopied copied = CopyLines(source, order.data() + done, order.size() - done, chunk, room);
    if (copied.Bytes > 0) {
      if (const TError error = output.Write(chunk, copied.Bytes)) return error;
    }
    done += copied.Lines;
  }
  return NoError;
}

}  // namespace resort
