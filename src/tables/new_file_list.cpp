#include "tables/new_file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/workers.h"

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

}  // namespace

size_t TCopyBuffers::ChunkLinesFor(uint32_t longestLine) {
  return std::max<size_t>(1, ChunkBytes / std::max<size_t>(longestLine, 1));
}

TCopyBuffers::TCopyBuffers(uint32_t longestLine, uint32_t largestTable) {
  // A chunk of any table fits: its lines times its longest line is at most ChunkBytes, or one
  // line of at most longestLine.
  Room = std::min<size_t>(std::max<size_t>(ChunkBytes, longestLine), largestTable);
  // Two halves: the workers fill one while the other is written; a table of one chunk or two
  // is not worth a worker.
  const bool small = largestTable <= 2 * ChunkBytes;
  const size_t workers = small ? 1 : static_cast<size_t>(WorkerCount());
  const size_t count = workers > 1 ? 2 * workers : 1;
  Buffers.reserve(count);
  for (size_t i = 0; i < count; ++i) Buffers.emplace_back(Room + TFileList::LineSlack);
}

TNewFileList::TNewFileList(const char* fileName, uint32_t capacity, TStatDirectory* directory)
    : Capacity(capacity), Directory(directory) {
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
  // Texts follow each other in the buffer in the order they were added.
  char* at = Room() + Collected;
  std::memcpy(at, text, length);
  at[length] = '\r';
  at[length + 1] = '\n';
  if (Pieces.empty() || Pieces.back().Source) {
    TPiece texts;
    texts.Begin = Collected;
    Pieces.push_back(texts);
  }
  Collected += length + 2;
  Pieces.back().End = Collected;
  Length = static_cast<int32_t>(grown);
}

void TNewFileList::AddLinesOf(const TFileList& source, std::span<const int32_t> order) {
  if (Failed) return;
  TPiece piece;
  piece.Source = &source;
  piece.Order = order;
  const uint32_t prefix = source.GetPrefix().Length;
  piece.WithPrefix = Length == 0 && prefix > 0 && prefix <= Capacity;
  uint64_t length = static_cast<uint32_t>(Length) + (piece.WithPrefix ? prefix : 0);
  const uint64_t lines_bytes = static_cast<uint64_t>(source.GetSize()) - prefix;
  // A well-formed source whose every line is named once, and all of it fits: the workers can
  // fill its chunks, each on its own.
  piece.AllFit = source.FindFault().Kind == TTableFaultKind::None && source.GetLineCount() > 0 &&
                 order.size() == static_cast<size_t>(source.GetLineCount()) &&
                 length + lines_bytes <= Capacity;
  if (piece.AllFit) {
    length += lines_bytes;
  } else {
    // Only the lines that fit are kept, in their order.
    piece.Kept = std::make_shared<std::vector<int32_t>>();
    for (int32_t k : order) {
      if (!source.GetLineText(k)) continue;
      const uint64_t grown = length + static_cast<uint32_t>(source.GetLineLength(k)) + 2;
      if (grown > Capacity) continue;
      length = grown;
      piece.Kept->push_back(k);
    }
    piece.Order = *piece.Kept;
  }
  Length = static_cast<int32_t>(length);
  Pieces.push_back(piece);
}

void TNewFileList::KeepOwner(const TFileOwner& owner, uint32_t permissions) {
  Owner.KeepsOwner = true;
  Owner.Owner = owner;
  // Never read-only for its owner, and no set-id or sticky bit.
  Owner.Permissions = (permissions & 0777) | 0600;
}

int TNewFileList::Save() {
  uint32_t longest = 0;
  for (const TPiece& piece : Pieces) {
    if (piece.Source) longest = std::max(longest, piece.Source->GetLongestLine() + 1);
  }
  const TCopyBuffers buffers(longest, Capacity);
  return Save(buffers);
}

int TNewFileList::Save(const TCopyBuffers& buffers) {
  return Write(buffers, nullptr);
}

int TNewFileList::SaveUnsynced(const TCopyBuffers& buffers) {
  return Write(buffers, &Unsynced);
}

int TNewFileList::Write(const TCopyBuffers& buffers, TFile* unsynced) {
  if (Failed) return EINVAL;
  Unsynced.Close();
  TRetryBudget own;
  Buffers = &buffers;
  const int error =
      WriteNewFile(Directory ? Directory->Get() : WorkingDirectory, FileName.get(), Owner,
                   Directory ? Directory->Budget() : own, &Fill, this, &Saved, unsynced);
  Buffers = nullptr;
  return error;
}

int TNewFileList::Fill(TFileOutput& output, const void* writer) {
  const TNewFileList& self = *static_cast<const TNewFileList*>(writer);
  for (const TPiece& piece : self.Pieces) {
    if (int error = self.FillPiece(output, piece)) return error;
  }
  return 0;
}

int TNewFileList::FillPiece(TFileOutput& output, const TPiece& piece) const {
  if (!piece.Source) return output.Write(Buffer.Get() + piece.Begin, piece.End - piece.Begin);
  if (piece.WithPrefix) {
    const TFileList::TLineBytes prefix = piece.Source->GetPrefix();
    if (int error = output.Write(prefix.Bytes, prefix.Length)) return error;
  }
  return piece.AllFit ? StreamLines(output, piece) : CopyLinesThatFit(output, piece);
}

// One line after another, those that AddLinesOf kept, each as its text and CR LF.
int TNewFileList::CopyLinesThatFit(TFileOutput& output, const TPiece& piece) const {
  const TFileList& source = *piece.Source;
  char* const chunk = Buffers->Get(0);
  const size_t room = Buffers->GetRoom();
  size_t used = 0;
  for (int32_t k : piece.Order) {
    const char* text = source.GetLineText(k);
    const uint32_t bytes = static_cast<uint32_t>(source.GetLineLength(k));
    if (used + bytes + 2 > room) {
      if (int error = output.Write(chunk, used)) return error;
      used = 0;
    }
    if (bytes + 2 > room) {  // longer than a chunk: straight from the table
      if (int error = output.Write(text, bytes)) return error;
      if (int error = output.Write("\r\n", 2)) return error;
      continue;
    }
    std::memcpy(chunk + used, text, bytes);
    std::memcpy(chunk + used + bytes, "\r\n", 2);
    used += bytes + 2;
  }
  return output.Write(chunk, used);
}

// The chunks of lines in order, in rounds of one chunk a buffer of one half of the buffers:
// while this thread writes the chunks of one round, the workers fill the next round's. Without
// workers, this thread fills each chunk before it writes it.
int TNewFileList::StreamLines(TFileOutput& output, const TPiece& piece) const {
  const TFileList& source = *piece.Source;
  const std::span<const int32_t> order = piece.Order;
  const TCopyBuffers& buffers = *Buffers;
  const size_t chunk_lines = TCopyBuffers::ChunkLinesFor(source.GetLongestLine());
  const size_t chunks = (order.size() + chunk_lines - 1) / chunk_lines;
  if (buffers.GetCount() < 2) {
    for (size_t begin = 0; begin < order.size(); begin += chunk_lines) {
      const size_t count = std::min(chunk_lines, order.size() - begin);
      const uint64_t filled =
          CopyLines(source, order.data() + begin, count, buffers.Get(0), 0, UINT64_MAX);
      if (int error = output.Write(buffers.Get(0), filled)) return error;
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
    filled[buffer] =
        CopyLines(source, order.data() + begin, end - begin, buffers.Get(buffer), 0, UINT64_MAX);
  };
  std::optional<TTasksAside> round;  // waits for its tasks however this function returns
  auto start_round = [&](size_t first) {
    round_first = first;
    if (first < chunks) round.emplace(std::min(a_round, chunks - first), fill);
  };
  start_round(0);
  for (size_t first = 0; first < chunks; first += a_round) {
    round->Wait();
    start_round(first + a_round);
    for (size_t chunk = first; chunk < std::min(chunks, first + a_round); ++chunk) {
      const size_t buffer = chunk % (2 * a_round);
      if (int error = output.Write(buffers.Get(buffer), filled[buffer])) return error;
    }
  }
  return 0;
}

}  // namespace resort
