// Saving several new tables at once: the workers fill the chunks of all tables into the copy
// buffers as they come free, and each table's filled chunks are written in order at the end of
// its file by one thread at a time: the one that filled the chunk next to be written.
#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/workers.h"
#include "files/file.h"
#include "tables/chunks.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

// Writes at a place in a file, which moves on past what it wrote, each byte taken into the
// file's digest as it passes: where the digest has got to is where the next byte goes.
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

// One list's part of a save together: its chunks of lines, where each is in the order of the
// save, and what only the thread that writes the list touches: the next chunk to write and the
// digest of its file from its first byte on, its bytes taken in the order they are written.
struct TNewFileList::TChunkPlan {
  TNewFileList* List = nullptr;  // nullptr: not saved together
  std::span<const int32_t> Order;
  size_t ChunkLines = 1;
  std::vector<uint32_t> Places;      // Places[c]: chunk c's place among the save's chunks
  std::atomic<bool> Writing{false};  // a thread writes the list's chunks
  size_t Next = 0;                   // the first chunk not yet written
  TDigestStream Digest;
  TFirstError Error;  // the first failure among its writes

  const TFileList& Source() const { return *List->Pieces.front().Source; }
  size_t Chunks() const { return Places.size(); }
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

// A save together, step by step: its plans, one a list, and all lists' chunks in one order.
//
// Each piece of file calls (TPlatform::RunStreams) takes a free copy buffer, waiting for one if
// none is free, and only then the next chunk of that order, which it fills. A filled chunk that
// is next for its list is written by the piece that filled it, which goes on with the list's
// chunks after it as long as they are filled, freeing each one's buffer; a piece that finds
// another thread writing the list leaves its chunk to that thread, which looks for it once it
// has stopped writing. So one thread at a time writes a file and no thread waits to write; a
// thread waits only for a free buffer, before it has taken a chunk, so that the chunk a list's
// writer needs next is always filled or being filled. The pieces in order on one thread (the fault
// layer's) fill chunk after chunk through the first buffer and write each as it is filled.
class TNewFileList::TTogether {
 public:
  // Plans each list that is one streamed source, and the order of all their chunks; every
  // allocation is made here, before the first file is created.
  TTogether(std::span<TNewFileList* const> lists, const TCopyBuffers& buffers)
      : Buffers(buffers), Plans(lists.size()) {
    size_t all = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (!lists[i]->IsOneStream()) continue;
      TChunkPlan& plan = Plans[i];
      plan.List = lists[i];
      plan.Order = lists[i]->Pieces.front().Order;
      plan.ChunkLines = ChunkLinesOf(plan.Source(), TCopyBuffers::ChunkBytes);
      plan.Places.resize((plan.Order.size() + plan.ChunkLines - 1) / plan.ChunkLines);
      all += plan.Chunks();
    }
    // The next chunk is the one that ends the smallest share of its list (chunk c of a list of
    // n chunks ends (c + 1) / n of it; of equal shares, the first list's): each list's chunks
    // come at the pace of its share of all the chunks, so that its writer has about as much to
    // write at any time as its share of the bytes.
    Chunks.reserve(all);
    std::vector<size_t> next(Plans.size(), 0);
    while (Chunks.size() < all) {
      size_t best = Plans.size();
      for (size_t i = 0; i < Plans.size(); ++i) {
        if (!Plans[i].List || next[i] == Plans[i].Chunks()) continue;
        if (best == Plans.size() ||
            (next[i] + 1) * Plans[best].Chunks() < (next[best] + 1) * Plans[i].Chunks()) {
          best = i;
        }
      }
      Plans[best].Places[next[best]] = static_cast<uint32_t>(Chunks.size());
      Chunks.push_back({static_cast<uint32_t>(best), static_cast<uint32_t>(next[best]++)});
    }
    Filled = std::make_unique<std::atomic<bool>[]>(all);
    BufferOf.resize(all);
    static_assert(2 * MostWorkers < 64, "a bit of FreeBuffers a buffer");
    FreeBuffers.store((uint64_t{1} << Buffers.GetCount()) - 1);
  }

  // Each list's file, in turn on this thread.
  void CreateFiles() {
    for (TChunkPlan& plan : Plans) {
      if (!plan.List) continue;
      const TError error = plan.List->CreateUnsynced(plan.List->Pieces.front(), &plan.Digest);
      if (error) plan.Error.Set(error);
    }
  }

  // A piece a chunk, on up to `streams` threads at once.
  void WriteChunks(int streams) {
    auto piece = [&](int) {
      const size_t buffer = TakeBuffer();
      const size_t k = NextChunk.fetch_add(1, std::memory_order_relaxed);
      Fill(k, buffer);
      WriteReady(Chunks[k].List);
    };
    const int count = static_cast<int>(Chunks.size());
    RunFileStreams(count, std::min(std::max(streams, 1), count), piece);
  }

  // Which lists were saved whole; the others' files are closed, partly written. A list saved
  // whole has had every chunk written, and so all its bytes: a chunk left out would make a
  // shorter table whose digest the record would hold as the right one.
  void Finish(bool* saved) {
    for (size_t i = 0; i < Plans.size(); ++i) {
      TChunkPlan& plan = Plans[i];
      saved[i] = plan.List && !plan.Error.Get();
      if (saved[i]) {
        Check(plan.Next == plan.Chunks() && plan.Digest.GetOffset() == plan.List->GetLength(),
              "a list saved together has every chunk written, all its bytes");
        plan.List->Saved = {plan.Digest.GetOffset(), plan.Digest.Finish()};
      } else if (plan.List) {
        static_cast<void>(plan.List->Unsynced.Close());  // partly written: saved again
      }
    }
  }

 private:
  // Fills chunk k through `buffer` with lines as long as they fit; a chunk of a list whose
  // writes failed is left empty.
  void Fill(size_t k, size_t buffer) {
    const TChunkRef chunk = Chunks[k];
    const TChunkPlan& plan = Plans[chunk.List];
    BufferOf[k] = static_cast<uint8_t>(buffer);
    Copied[buffer] = {};
    if (!plan.Error.Get()) {
      const std::span<const int32_t> lines = plan.LinesOf(chunk.Chunk);
      Copied[buffer] = CopyLines(plan.Source(), lines.data(), lines.size(), Buffers.Get(buffer),
                                 Buffers.GetRoom());
    }
    Filled[k].store(true, std::memory_order_release);
  }

  // Writes the list's filled chunks that are next, in order, unless another thread does. Each
  // is written as it was filled, then the lines left over (a line longer than a buffer among
  // them) through the chunk's buffer, or straight from the table; after a failure, the list's
  // chunks are passed over. Each chunk's buffer is freed once it is written.
  void WriteReady(uint32_t list) {
    TChunkPlan& plan = Plans[list];
    // The exchanges order this thread's writing after the last writer's, and the chunk that a
    // thread filled before it found another writing after that writer's look for it.
    while (!plan.Writing.exchange(true, std::memory_order_acq_rel)) {
      TOutputAt output{plan.List->Unsynced.Get(), &plan.Digest};
      for (; plan.Next < plan.Chunks(); ++plan.Next) {
        const size_t k = plan.Places[plan.Next];
        if (!Filled[k].load(std::memory_order_acquire)) break;
        if (!plan.Error.Get()) {
          if (const TError error = WriteChunk(plan, plan.Next, BufferOf[k], output)) {
            plan.Error.Set(error);
          }
        }
        FreeBuffer(BufferOf[k]);
      }
      const size_t next = plan.Next;
      plan.Writing.exchange(false, std::memory_order_acq_rel);
      if (next == plan.Chunks() || !Filled[plan.Places[next]].load(std::memory_order_acquire)) {
        return;
      }
    }
  }

  TError WriteChunk(const TChunkPlan& plan, size_t chunk, size_t buffer, TOutputAt& output) {
    char* const bytes = Buffers.Get(buffer);
    if (Copied[buffer].Bytes > 0) {
      if (const TError error = output.Write(bytes, Copied[buffer].Bytes)) return error;
    }
    const std::span<const int32_t> rest = plan.LinesOf(chunk).subspan(Copied[buffer].Lines);
    return WriteLines(output, plan.Source(), rest, bytes, Buffers.GetRoom());
  }

  // The free buffer of the lowest number, once there is one. The taking and freeing of
  // buffers and the counts of waiters are in one order, so that either a waiter sees a buffer
  // freed or the thread that freed it sees the waiter.
  size_t TakeBuffer() {
    for (;;) {
      uint64_t free = FreeBuffers.load(std::memory_order_seq_cst);
      while (free != 0) {
        const uint64_t lowest = free & (~free + 1);
        if (FreeBuffers.compare_exchange_weak(free, free & ~lowest, std::memory_order_seq_cst)) {
          return static_cast<size_t>(std::countr_zero(lowest));
        }
      }
      std::unique_lock<std::mutex> hold(Lock);
      Waiters.fetch_add(1, std::memory_order_seq_cst);
      Freed.wait(hold, [&] { return FreeBuffers.load(std::memory_order_seq_cst) != 0; });
      Waiters.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void FreeBuffer(size_t buffer) {
    FreeBuffers.fetch_or(uint64_t{1} << buffer, std::memory_order_seq_cst);
    if (Waiters.load(std::memory_order_seq_cst) == 0) return;
    { const std::lock_guard<std::mutex> hold(Lock); }  // a waiter that looked sleeps by now
    Freed.notify_one();
  }

  const TCopyBuffers& Buffers;
  std::vector<TChunkPlan> Plans;
  std::vector<TChunkRef> Chunks;                // in the order of the save
  std::unique_ptr<std::atomic<bool>[]> Filled;  // chunk k has been filled
  std::vector<uint8_t> BufferOf;                // the buffer chunk k went through
  std::atomic<size_t> NextChunk{0};             // the next chunk to fill
  TCopied Copied[2 * MostWorkers];              // what each buffer holds
  std::atomic<uint64_t> FreeBuffers{0};         // a bit a free buffer
  std::atomic<int> Waiters{0};                  // threads waiting for a free buffer
  std::mutex Lock;
  std::condition_variable Freed;
};

void TNewFileList::SaveUnsyncedTogether(std::span<TNewFileList* const> lists,
                                        const TCopyBuffers& buffers, int streams, bool* saved) {
  TTogether together(lists, buffers);
  together.CreateFiles();
  together.WriteChunks(streams);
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
