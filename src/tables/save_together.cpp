// Saving several new tables at once: their chunks filled and written at their places in their
// files by streams of their own.
#include <algorithm>
#include <atomic>
#include <vector>

#include "base/workers.h"
#include "files/file.h"
#include "tables/chunks.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

// Writes at a place in a file, which moves on past what it wrote.
struct TOutputAt {
  TFileHandle File;
  int64_t Offset = 0;
  int Write(const char* bytes, size_t size) {
    const int error = WriteAllAt(File, Offset, bytes, size);
    Offset += static_cast<int64_t>(size);
    return error;
  }
};

// A chunk of one list's lines.
struct TChunkRef {
  uint32_t List = 0;
  uint32_t Chunk = 0;
};

}  // namespace

// One list's part of a save together: its chunks of lines and where each begins in its file.
struct TNewFileList::TChunkPlan {
  TNewFileList* List = nullptr;  // nullptr: not saved together
  std::span<const int32_t> Order;
  size_t ChunkLines = 1;
  std::vector<int64_t> Starts;  // Starts[c]: where chunk c begins; the last, the file's size
  std::atomic<int> Error{0};    // the first failure among its writes

  const TFileList& Source() const { return *List->Pieces.front().Source; }
  size_t Chunks() const { return Starts.size() - 1; }
  std::span<const int32_t> LinesOf(size_t chunk) const {
    const size_t begin = chunk * ChunkLines;
    return Order.subspan(begin, std::min(ChunkLines, Order.size() - begin));
  }
  void Fail(int error) {
    int none = 0;
    Error.compare_exchange_strong(none, error);
  }
};

bool TNewFileList::IsOneStream() const {
  return !Failed && Pieces.size() == 1 && Pieces.front().Source && Pieces.front().AllFit;
}

// The list's file, created and left open empty, with the bytes before its lines at its start.
int TNewFileList::CreateUnsynced(const TPiece& piece) {
  Unsynced.Close();
  const TFileHandle directory = Directory ? Directory->Get() : WorkingDirectory;
  if (int error = CreateNewFile(directory, FileName.get(), Owner, &Unsynced)) return error;
  if (!piece.WithPrefix) return 0;
  const TFileList::TLineBytes prefix = piece.Source->GetPrefix();
  return WriteAllAt(Unsynced.Get(), 0, prefix.Bytes, prefix.Length);
}

void TNewFileList::SaveUnsyncedTogether(std::span<TNewFileList* const> lists,
                                        const TCopyBuffers& buffers, int streams, bool* saved) {
  // Every allocation comes before the first file is created.
  std::vector<TChunkPlan> plans(lists.size());
  size_t most_chunks = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    saved[i] = false;
    if (!lists[i]->IsOneStream()) continue;
    TChunkPlan& plan = plans[i];
    plan.List = lists[i];
    plan.Order = lists[i]->Pieces.front().Order;
    plan.ChunkLines = ChunkLinesOf(plan.Source(), TCopyBuffers::ChunkBytes);
    plan.Starts.assign((plan.Order.size() + plan.ChunkLines - 1) / plan.ChunkLines + 1, 0);
    most_chunks = std::max(most_chunks, plan.Chunks());
  }
  // One list's chunk after another's, so that the streams' writes at any moment are mostly
  // to different files.
  std::vector<TChunkRef> chunks;
  for (uint32_t c = 0; c < most_chunks; ++c) {
    for (uint32_t i = 0; i < plans.size(); ++i) {
      if (plans[i].List && c < plans[i].Chunks()) chunks.push_back({i, c});
    }
  }
  RunTasks(chunks.size(), [&](size_t t) {
    TChunkPlan& plan = plans[chunks[t].List];
    plan.Starts[chunks[t].Chunk + 1] =
        static_cast<int64_t>(BytesOfLines(plan.Source(), plan.LinesOf(chunks[t].Chunk)));
  });
  for (TChunkPlan& plan : plans) {
    if (!plan.List) continue;
    const TPiece& piece = plan.List->Pieces.front();
    plan.Starts[0] = piece.WithPrefix ? piece.Source->GetPrefix().Length : 0;
    for (size_t c = 0; c < plan.Chunks(); ++c) plan.Starts[c + 1] += plan.Starts[c];
    if (int error = plan.List->CreateUnsynced(piece)) plan.Fail(error);
  }
  const int count =
      static_cast<int>(std::min({buffers.GetCount(), static_cast<size_t>(std::max(streams, 1)),
                                 chunks.size(), static_cast<size_t>(MostStreams)}));
  auto stream = [&](int s) {
    for (size_t t = static_cast<size_t>(s); t < chunks.size(); t += static_cast<size_t>(count)) {
      TChunkPlan& plan = plans[chunks[t].List];
      if (plan.Error.load(std::memory_order_relaxed)) continue;
      TOutputAt output{plan.List->Unsynced.Get(), plan.Starts[chunks[t].Chunk]};
      const int error = WriteLines(output, plan.Source(), plan.LinesOf(chunks[t].Chunk),
                                   buffers.Get(static_cast<size_t>(s)), buffers.GetRoom());
      if (error) plan.Fail(error);
    }
  };
  if (count > 0) RunFileStreams<MostStreams>(count, stream);
  for (size_t i = 0; i < plans.size(); ++i) {
    TChunkPlan& plan = plans[i];
    if (!plan.List) continue;
    saved[i] = plan.Error.load() == 0;
    if (saved[i]) {
      plan.List->Saved = plan.Starts.back();
    } else {
      plan.List->Unsynced.Close();
    }
  }
}

}  // namespace resort
