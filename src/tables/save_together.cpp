// Saving several new tables at once: their chunks filled and written at their places in their
// files, each chunk a piece of file calls that the workers take as they come free.
#include <algorithm>
#include <vector>

#include "base/check.h"
#include "base/workers.h"
#include "files/file.h"
#include "tables/chunks.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

// Writes at a place in a file, which moves on past what it wrote, each byte taken into the
// digest of that stretch of the file as it passes.
struct TOutputAt {
  TFileHandle File;
  TDigestStream* Digest;
  TError Write(const char* bytes, size_t size) {
    const int64_t offset = Digest->GetOffset();
    Digest->Write(bytes, size);
    return WriteAllAt(File, offset, bytes, size);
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
  // The digests of the bytes before the lines, and of each chunk, joined once all are written.
  TDigestStream PrefixDigest;
  std::vector<TDigestStream> Digests;
  TFirstError Error;  // the first failure among its writes

  const TFileList& Source() const { return *List->Pieces.front().Source; }
  size_t Chunks() const { return Starts.size() - 1; }
  uint64_t Digest() const {
    TDigestJoin whole;
    whole.Join(PrefixDigest);
    for (const TDigestStream& chunk : Digests) whole.Join(chunk);
    return whole.Finish();
  }
  std::span<const int32_t> LinesOf(size_t chunk) const {
    const size_t begin = chunk * ChunkLines;
    return Order.subspan(begin, std::min(ChunkLines, Order.size() - begin));
  }
};

bool TNewFileList::IsOneStream() const {
  return !Failed && Pieces.size() == 1 && Pieces.front().Source && Pieces.front().AllFit;
}

// The list's file, created and left open empty, with the bytes before its lines at its start,
// which go into `digest`.
TError TNewFileList::CreateUnsynced(const TPiece& piece, TDigestStream* digest) {
  static_cast<void>(Unsynced.Close());  // a file of an earlier save, written again
  const TFileHandle directory = Directory ? Directory->Get() : WorkingDirectory;
  if (const TError error = CreateNewFile(directory, FileName.get(), Owner, &Unsynced)) return error;
  if (!piece.WithPrefix) return NoError;
  const TFileList::TLineBytes prefix = piece.Source->GetPrefix();
  digest->Write(prefix.Bytes, prefix.Length);
  return WriteAllAt(Unsynced.Get(), 0, prefix.Bytes, prefix.Length);
}

// A save together, step by step: its plans, one a list, and its chunks in the order the
// streams take them.
class TNewFileList::TTogether {
 public:
  // Plans each list that is one streamed source; every allocation is made here, before the
  // first file is created.
  explicit TTogether(std::span<TNewFileList* const> lists) : Plans(lists.size()) {
    size_t most_chunks = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (!lists[i]->IsOneStream()) continue;
      TChunkPlan& plan = Plans[i];
      plan.List = lists[i];
      plan.Order = lists[i]->Pieces.front().Order;
      plan.ChunkLines = ChunkLinesOf(plan.Source(), TCopyBuffers::ChunkBytes);
      plan.Starts.assign((plan.Order.size() + plan.ChunkLines - 1) / plan.ChunkLines + 1, 0);
      plan.Digests.resize(plan.Chunks());
      most_chunks = std::max(most_chunks, plan.Chunks());
    }
    // One list's chunk after another's, so that the streams' writes at any moment are mostly
    // to different files.
    for (uint32_t c = 0; c < most_chunks; ++c) {
      for (uint32_t i = 0; i < Plans.size(); ++i) {
        if (Plans[i].List && c < Plans[i].Chunks()) Chunks.push_back({i, c});
      }
    }
  }

  // Where each chunk begins in its file: the bytes of its lines, summed on the workers, after
  // the bytes before a list's lines.
  void PlaceChunks() {
    RunTasks(Chunks.size(), [&](size_t t) {
      TChunkPlan& plan = Plans[Chunks[t].List];
      plan.Starts[Chunks[t].Chunk + 1] =
          static_cast<int64_t>(BytesOfLines(plan.Source(), plan.LinesOf(Chunks[t].Chunk)));
    });
    for (TChunkPlan& plan : Plans) {
      if (!plan.List) continue;
      const TPiece& piece = plan.List->Pieces.front();
      plan.Starts[0] = piece.WithPrefix ? piece.Source->GetPrefix().Length : 0;
      for (size_t c = 0; c < plan.Chunks(); ++c) {
        plan.Starts[c + 1] += plan.Starts[c];
        plan.Digests[c] = TDigestStream(plan.Starts[c]);
      }
    }
  }

  // Each list's file, in turn on this thread.
  void CreateFiles() {
    for (TChunkPlan& plan : Plans) {
      if (!plan.List) continue;
      const TError error = plan.List->CreateUnsynced(plan.List->Pieces.front(), &plan.PrefixDigest);
      if (error) plan.Error.Set(error);
    }
  }

  // The chunks, each a piece of file calls that the workers take as they come free, up to
  // `streams` at once, each filling through a buffer of its own.
  void WriteChunks(const TCopyBuffers& buffers, int streams) {
    const int slots = static_cast<int>(
        std::min({buffers.GetCount(), static_cast<size_t>(std::max(streams, 1)), Chunks.size()}));
    auto write = [&](int t, int slot) {
      TChunkPlan& plan = Plans[Chunks[static_cast<size_t>(t)].List];
      if (plan.Error.Get()) return;
      const uint32_t chunk = Chunks[static_cast<size_t>(t)].Chunk;
      TOutputAt output{plan.List->Unsynced.Get(), &plan.Digests[chunk]};
      const TError error = WriteLines(output, plan.Source(), plan.LinesOf(chunk),
                                      buffers.Get(static_cast<size_t>(slot)), buffers.GetRoom());
      if (error) plan.Error.Set(error);
    };
    RunFileStreams(static_cast<int>(Chunks.size()), slots, write);
  }

  // Which lists were saved whole; the others' files are closed, partly written.
  void Finish(bool* saved) {
    for (size_t i = 0; i < Plans.size(); ++i) {
      TChunkPlan& plan = Plans[i];
      saved[i] = plan.List && !plan.Error.Get();
      if (saved[i]) {
        plan.List->Saved = {plan.Starts.back(), plan.Digest()};
      } else if (plan.List) {
        static_cast<void>(plan.List->Unsynced.Close());  // partly written: saved again
      }
    }
  }

 private:
  std::vector<TChunkPlan> Plans;
  std::vector<TChunkRef> Chunks;
};

void TNewFileList::SaveUnsyncedTogether(std::span<TNewFileList* const> lists,
                                        const TCopyBuffers& buffers, int streams, bool* saved) {
  TTogether together(lists);
  together.PlaceChunks();
  together.CreateFiles();
  together.WriteChunks(buffers, streams);
  together.Finish(saved);
}

TFileError TNewFileList::SaveAllUnsynced(std::span<TNewFileList* const> lists,
                                         const TCopyBuffers& buffers, const TStreamPlan& plan) {
  bool saved[MostTablesAtOnce] = {};
  Check(lists.size() <= MostTablesAtOnce, "no more lists are saved together than MostTablesAtOnce");
  int64_t bytes = 0;
  for (const TNewFileList* list : lists) bytes += list->GetLength();
  if (plan.InPieces(bytes) && buffers.GetCount() >= 2) {
    SaveUnsyncedTogether(lists, buffers, plan.Streams, saved);
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    if (saved[i]) continue;
    if (const TError error = lists[i]->SaveUnsynced(buffers)) {
      return {lists[i]->GetFileName(), error};
    }
  }
  return {};
}

}  // namespace resort
