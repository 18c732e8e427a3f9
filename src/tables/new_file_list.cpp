#include "tables/new_file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/workers.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {
namespace {

// Lines up to this long are copied as whole 16-byte words rather than by memcpy.
constexpr uint32_t ShortLine = 64;
static_assert(TFileList::LineSlack >= 16);

// A chunk is about this many bytes: it stays in the cache between its filling and its write.
constexpr size_t ChunkBytes = size_t{256} << 10;

// Appends lines order[0], ... order[count - 1] of a well-formed `source` after `length` bytes of
// `out`, each line that fits within `limit` bytes; gives the new length. The order is known in
// advance, so the index entries and bytes of lines a few picks ahead are fetched early; a line
// is its text and CR LF already, copied in one go.
uint64_t CopyLines(const TFileList& source, const int32_t* order, size_t count, char* out,
                   uint64_t length, uint64_t limit) {
  constexpr size_t Ahead = 16;
  for (size_t j = 0; j < count; ++j) {
    if (j + 2 * Ahead < count) source.PrefetchIndex(order[j + 2 * Ahead]);
    if (j + Ahead < count) source.PrefetchText(order[j + Ahead]);
    const TFileList::TLineBytes line = source.GetLineBytes(order[j]);
    if (!line.Bytes || length + line.Length > limit) continue;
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
  return length;
}

// What SaveLinesOf streams.
struct TLinesOf {
  const TFileList* Source;
  std::span<const int32_t> Order;
  const TCopyBuffers* Buffers;
};

}  // namespace

size_t TCopyBuffers::ChunkLinesFor(uint32_t longestLine) {
  return std::max<size_t>(1, ChunkBytes / std::max<size_t>(longestLine, 1));
}

TCopyBuffers::TCopyBuffers(uint32_t longestLine, uint32_t largestTable) {
  // A chunk of any table fits: its lines times its longest line is at most ChunkBytes, or one
  // line of at most longestLine.
  const size_t room = std::min<size_t>(std::max<size_t>(ChunkBytes, longestLine), largestTable) +
                      TFileList::LineSlack;
  // Two halves: the workers fill one while the other is written; a table of one chunk or two
  // is not worth a worker.
  const bool small = largestTable <= 2 * ChunkBytes;
  const size_t workers = small ? 1 : static_cast<size_t>(WorkerCount());
  const size_t count = workers > 1 ? 2 * workers : 1;
  Buffers.reserve(count);
  for (size_t i = 0; i < count; ++i) Buffers.emplace_back(room);
}

TNewFileList::TNewFileList(const char* fileName, uint32_t capacity) : Capacity(capacity) {
  size_t length = std::strlen(fileName);
  FileName.reset(new char[length + 1]);
  std::memcpy(FileName.get(), fileName, length + 1);
  Failed = 0;
}

char* TNewFileList::Room() {
  // Room past the capacity for copies of whole words; never saved.
  if (!Buffer.Get()) Buffer = TBuffer<char>(size_t{Capacity} + TFileList::LineSlack);
  return Buffer.Get();
}

void TNewFileList::AddLine(const char* text) {
  AddLine(text, static_cast<uint32_t>(std::strlen(text)));
}

void TNewFileList::AddLine(const char* text, uint32_t length) {
  if (Failed) return;
  const uint64_t grown = uint64_t{static_cast<uint32_t>(Length)} + length + 2;
  if (grown > Capacity) return;
  char* end = Room() + Length;
  std::memcpy(end, text, length);
  end[length] = '\r';
  end[length + 1] = '\n';
  Length = static_cast<int32_t>(grown);
}

// A new table starts as its source does: with its byte-order mark, if it has one.
void TNewFileList::AddPrefixOf(const TFileList& source) {
  const TFileList::TLineBytes prefix = source.GetPrefix();
  if (Failed || Length != 0 || prefix.Length == 0 || prefix.Length > Capacity) return;
  std::memcpy(Room(), prefix.Bytes, prefix.Length);
  Length = static_cast<int32_t>(prefix.Length);
}

void TNewFileList::AddLinesOf(const TFileList& source, std::span<const int32_t> order) {
  AddPrefixOf(source);
  if (source.FindFault().Kind != TTableFaultKind::None) {
    for (int32_t k : order) {
      if (const char* text = source.GetLineText(k)) {
        AddLine(text, static_cast<uint32_t>(source.GetLineLength(k)));
      }
    }
    return;
  }
  if (Failed || source.GetLineCount() == 0) return;
  Length = static_cast<int32_t>(CopyLines(source, order.data(), order.size(), Room(),
                                          static_cast<uint32_t>(Length), Capacity));
}

void TNewFileList::KeepOwner(const TFileOwner& owner, uint32_t permissions) {
  Owner = owner;
  HasOwner = true;
  // Never read-only for its owner, and no set-id or sticky bit.
  Permissions = (permissions & 0777) | 0600;
}

int TNewFileList::Save() {
  return SaveRetrying(&TNewFileList::WriteBuffer, nullptr);
}

int TNewFileList::SaveLinesOf(const TFileList& source, std::span<const int32_t> order,
                              const TCopyBuffers& buffers) {
  // Only a well-formed table with lines, each of which fits, streams; anything else is
  // collected as AddLinesOf collects it (a table without lines: nothing).
  const size_t line_count = static_cast<size_t>(source.GetLineCount());
  const bool streams = Length == 0 && source.FindFault().Kind == TTableFaultKind::None &&
                       static_cast<uint64_t>(source.GetSize()) <= Capacity && line_count > 0 &&
                       order.size() == line_count;
  if (!streams) {
    AddLinesOf(source, order);
    return Save();
  }
  const TLinesOf lines = {&source, order, &buffers};
  return SaveRetrying(&TNewFileList::WriteLinesOf, &lines);
}

int TNewFileList::SaveRetrying(TProduce produce, const void* context) {
  if (Failed) return EINVAL;
  for (int attempt = 0;; ++attempt) {
    int error = SaveOnce(produce, context);
    if (error == 0 || !RetryAfter(error, attempt)) return error;
  }
}

// One attempt: a fresh file under the name (a stale file or a symlink there is removed first,
// never followed), given the owner and mode it is to keep, every byte written, synced and
// closed. Gives 0 or the error number.
int TNewFileList::SaveOnce(TProduce produce, const void* context) {
  const TPlatform& platform = Platform();
  if (int result = platform.ClearReadOnly(FileName.get()); result < 0 && result != -ENOENT) {
    return -result;
  }
  if (int result = platform.Remove(FileName.get()); result < 0 && result != -ENOENT) {
    return -result;
  }
  TFile file;
  if (int result = platform.CreateExclusive(FileName.get(), file.Receive()); result < 0) {
    return -result;
  }
  if (HasOwner) {
    // Where the process may not give the file away, it stays the process's own.
    if (int result = platform.TakeOwner(file.Get(), Owner); result < 0 && result != -EPERM) {
      return -result;
    }
  }
  if (int result = platform.SetPermissions(file.Get(), Permissions); result < 0) return -result;
  Saved = 0;
  if (int error = (this->*produce)(file.Get(), context)) return error;
  if (int result = platform.Sync(file.Get()); result < 0) return -result;
  if (int result = file.Close(); result < 0) return -result;
  return 0;
}

int TNewFileList::WriteBuffer(TFileHandle file, const void*) {
  Saved = Length;
  return WriteAll(file, Buffer.Get(), static_cast<size_t>(Length));
}

// The chunks of lines in order, in rounds of one chunk a buffer of one half of the buffers:
// while this thread writes the chunks of one round, the workers fill the next round's. Without
// workers, this thread fills each chunk before it writes it.
int TNewFileList::WriteLinesOf(TFileHandle file, const void* context) {
  const TLinesOf& lines = *static_cast<const TLinesOf*>(context);
  const std::span<const int32_t> order = lines.Order;
  const TCopyBuffers& buffers = *lines.Buffers;
  const size_t chunk_lines = TCopyBuffers::ChunkLinesFor(lines.Source->GetLongestLine());
  const size_t chunks = (order.size() + chunk_lines - 1) / chunk_lines;
  const TFileList::TLineBytes prefix = lines.Source->GetPrefix();
  Saved += prefix.Length;
  if (int error = WriteAll(file, prefix.Bytes, prefix.Length)) return error;
  if (buffers.GetCount() < 2) {
    for (size_t begin = 0; begin < order.size(); begin += chunk_lines) {
      const size_t count = std::min(chunk_lines, order.size() - begin);
      const uint64_t filled =
          CopyLines(*lines.Source, order.data() + begin, count, buffers.Get(0), 0, UINT64_MAX);
      Saved += static_cast<int64_t>(filled);
      if (int error = WriteAll(file, buffers.Get(0), filled)) return error;
    }
    return 0;
  }
  const size_t a_round = buffers.GetCount() / 2;
  uint64_t filled[2 * MostWorkers];
  size_t round_first = 0;  // the first chunk of the round being filled
  auto fill = [&](size_t t) {
    const size_t chunk = round_first + t;
    const size_t buffer = chunk % (2 * a_round);
    const size_t begin = chunk * chunk_lines;
    const size_t end = std::min(order.size(), begin + chunk_lines);
    filled[buffer] = CopyLines(*lines.Source, order.data() + begin, end - begin,
                               buffers.Get(buffer), 0, UINT64_MAX);
  };
  auto start_round = [&](size_t first) {
    round_first = first;
    if (first < chunks) StartTasksAside(std::min(a_round, chunks - first), fill);
  };
  start_round(0);
  for (size_t first = 0; first < chunks; first += a_round) {
    WaitForTasksAside();
    start_round(first + a_round);
    for (size_t chunk = first; chunk < std::min(chunks, first + a_round); ++chunk) {
      const size_t buffer = chunk % (2 * a_round);
      Saved += static_cast<int64_t>(filled[buffer]);
      if (int error = WriteAll(file, buffers.Get(buffer), filled[buffer])) {
        WaitForTasksAside();
        return error;
      }
    }
  }
  return 0;
}

}  // namespace resort
