#include "tables/new_file_list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "base/workers.h"
#include "tables/chunks.h"

namespace resort {

TCopyBuffers::TCopyBuffers(uint32_t largestTable) {
  Room = std::min<size_t>(RoomBytes, largestTable);
  // Two halves: the workers fill one while the other is written; a table of one chunk or two
  // is not worth a worker.
  const bool small = largestTable <= 2 * ChunkBytes;
  const size_t workers = small ? 1 : static_cast<size_t>(WorkerCount());
  const size_t wanted = workers > 1 ? 2 * workers : 1;
  Buffers[0] = TBuffer<char>(Room + TFileList::LineSlack);
  for (Count = 1; Count < wanted; ++Count) {
    // Without room for another buffer the run goes on through fewer, as one thread would.
    try {
      Buffers[Count] = TBuffer<char>(Room + TFileList::LineSlack);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (Count % 2 != 0 && Count > 1) Buffers[--Count].Reset();  // two equal halves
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

TError TNewFileList::Save() {
  const TCopyBuffers buffers(Capacity);
  return Save(buffers);
}

TError TNewFileList::Save(const TCopyBuffers& buffers) {
  return Write(buffers, nullptr);
}

TError TNewFileList::SaveUnsynced(const TCopyBuffers& buffers) {
  return Write(buffers, &Unsynced);
}

TError TNewFileList::Write(const TCopyBuffers& buffers, TFile* unsynced) {
  if (Failed) return Errno<EINVAL>;
  static_cast<void>(Unsynced.Close());  // a file of an earlier save, written again
  TRetryBudget own;
  Buffers = &buffers;
  const TError error = WriteNewFile(
      Directory ? Directory->Get() : WorkingDirectory, FileName.get(), Owner,
      Directory ? Directory->Budget() : own, [&](TFileOutput& output) { return Fill(output); },
      &Saved, unsynced);
  Buffers = nullptr;
  return error;
}

TError TNewFileList::Fill(TFileOutput& output) const {
  for (const TPiece& piece : Pieces) {
    if (const TError error = FillPiece(output, piece)) return error;
  }
  return NoError;
}

TError TNewFileList::FillPiece(TFileOutput& output, const TPiece& piece) const {
  if (!piece.Source) return output.Write(Buffer.Get() + piece.Begin, piece.End - piece.Begin);
  if (piece.WithPrefix) {
    const TFileList::TLineBytes prefix = piece.Source->GetPrefix();
    if (const TError error = output.Write(prefix.Bytes, prefix.Length)) return error;
  }
  return piece.AllFit ? StreamLines(output, piece) : CopyLinesThatFit(output, piece);
}

// One line after another, those that AddLinesOf kept, each as its text and CR LF.
TError TNewFileList::CopyLinesThatFit(TFileOutput& output, const TPiece& piece) const {
  const TFileList& source = *piece.Source;
  char* const chunk = Buffers->Get(0);
  const size_t room = Buffers->GetRoom();
  size_t used = 0;
  for (int32_t k : piece.Order) {
    const char* text = source.GetLineText(k);
    const uint32_t bytes = static_cast<uint32_t>(source.GetLineLength(k));
    if (used + bytes + 2 > room) {
      if (const TError error = output.Write(chunk, used)) return error;
      used = 0;
    }
    if (bytes + 2 > room) {  // longer than a chunk: straight from the table
      if (const TError error = output.Write(text, bytes)) return error;
      if (const TError error = output.Write("\r\n", 2)) return error;
      continue;
    }
    std::memcpy(chunk + used, text, bytes);
    std::memcpy(chunk + used + bytes, "\r\n", 2);
    used += bytes + 2;
  }
  return output.Write(chunk, used);
}

// The lines in chunks: through the workers when there are buffers for them, else on this
// thread alone.
TError TNewFileList::StreamLines(TFileOutput& output, const TPiece& piece) const {
  const TFileList& source = *piece.Source;
  if (Buffers->GetCount() < 2) {
    return WriteLines(output, source, piece.Order, Buffers->Get(0), Buffers->GetRoom());
  }
  return StreamChunks(output, source, piece.Order, ChunkLinesOf(source, TCopyBuffers::ChunkBytes));
}

// The chunks of `chunkLines` lines each, in rounds of one chunk a buffer of one half of the
// buffers: while this thread writes the chunks of one round, the workers fill the next round's.
// A worker fills its chunk with lines as long as they fit; the lines left over, a line longer
// than a chunk among them, this thread writes after the chunk, through the chunk's buffer.
TError TNewFileList::StreamChunks(TFileOutput& output, const TFileList& source,
                                  std::span<const int32_t> order, size_t chunkLines) const {
  const TCopyBuffers& buffers = *Buffers;
  const size_t room = buffers.GetRoom();
  const size_t chunks = (order.size() + chunkLines - 1) / chunkLines;
  const size_t a_round = buffers.GetCount() / 2;
  TCopied filled[2 * MostWorkers];
  auto lines_of = [&](size_t chunk) {
    const size_t begin = chunk * chunkLines;
    return order.subspan(begin, std::min(chunkLines, order.size() - begin));
  };
  size_t round_first = 0;  // the first chunk of the round being filled
  auto fill = [&](size_t t) {
    const size_t chunk = round_first + t;
    const size_t buffer = chunk % (2 * a_round);
    const std::span<const int32_t> lines = lines_of(chunk);
    filled[buffer] = CopyLines(source, lines.data(), lines.size(), buffers.Get(buffer), room);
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
      char* const bytes = buffers.Get(buffer);
      if (filled[buffer].Bytes > 0) {
        if (const TError error = output.Write(bytes, filled[buffer].Bytes)) return error;
      }
      const std::span<const int32_t> rest = lines_of(chunk).subspan(filled[buffer].Lines);
      if (const TError error = WriteLines(output, source, rest, bytes, room)) return error;
    }
  }
  return NoError;
}

}  // namespace resort
