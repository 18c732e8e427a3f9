// A new line table of fixed capacity: lines added one by one, or a source table's lines in a
// given order, saved to its file in one piece. A source's lines are not copied when they are
// added: the save streams them in chunks through a few small buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/memory.h"
#include "base/workers.h"
#include "files/new_file.h"
#include "files/retry.h"
#include "tables/file_list.h"

namespace resort {

// The buffers through which TNewFileList::Save streams new tables: one for each worker and
// half of the rounds, each of room for a chunk of lines. Taken before any file changes, so that
// saving allocates nothing. A line longer than a chunk never passes through them: it is written
// straight from its table.
class TCopyBuffers {
 public:
  // Room for chunks of tables of up to `largestTable` bytes. Small tables get one buffer, and
  // no worker. A buffer that cannot be had leaves fewer; only the first one must be had.
  explicit TCopyBuffers(uint32_t largestTable);
  // How many bytes of lines a chunk holds on average: its room leaves half as much again for
  // chunks of longer lines than their table's average.
  static constexpr size_t ChunkBytes = size_t{256} << 10;
  static constexpr size_t RoomBytes = ChunkBytes + ChunkBytes / 2;
  size_t GetCount() const { return Count; }
  size_t GetRoom() const { return Room; }
  char* Get(size_t i) const { return Buffers[i].Get(); }

 private:
  TBuffer<char> Buffers[2 * MostWorkers];
  size_t Count = 0;
  size_t Room = 0;
};

class TNewFileList {
 public:
  // Save writes into the run's directory and tries again within the run's budget; without one,
  // it writes under the path from the working directory, with a budget of its own. The
  // directory outlives the list.
  TNewFileList(const char* fileName, uint32_t capacity, TStatDirectory* directory = nullptr);
  TNewFileList(const TNewFileList&) = delete;
  TNewFileList& operator=(const TNewFileList&) = delete;

  // Appends the text and CR LF as one line; a line that does not fit is dropped whole.
  void AddLine(const char* text);
  void AddLine(const char* text, uint32_t length);
  // Appends lines order[0], order[1], ... of `source`, each as AddLine appends its text; lines
  // out of the source's range are skipped. An empty writer first takes the bytes the source
  // holds before line 1 (its byte-order mark). The source must live, unchanged, until the save.
  // When the source is well formed, `order` names each of its lines once and all of them fit,
  // the lines are streamed from `order` at the save, which must live until then too; else the
  // writer keeps the numbers of the lines that fit.
  void AddLinesOf(const TFileList& source, std::span<const int32_t> order);
  // The owner, group and permission bits that the saved file is to have: those of the table it
  // replaces, always readable and writable by its owner. Without it, the file is the process's
  // own with mode 0600.
  void KeepOwner(const TFileOwner& owner, uint32_t permissions);
  // Writes what was added to the file, a source's lines through `buffers`: the workers fill
  // chunks of lines while this thread writes the chunks filled before. Gives the error of the
  // last failure.
  TError Save(const TCopyBuffers& buffers);
  // The same through buffers of its own.
  TError Save();
  // Save, leaving the file open with its bytes not yet synced: the run makes the five new
  // tables durable together (TStatDirectory::SyncTogether), and a table whose sync fails is
  // saved again with Save.
  TError SaveUnsynced(const TCopyBuffers& buffers);
  // Hands the file that SaveUnsynced left open to whoever syncs it; the list holds it no more.
  TFile TakeUnsynced() { return std::move(Unsynced); }

  // Saves the lists at once, each left open with its bytes not yet synced as SaveUnsynced
  // leaves it: this thread creates each list's file in turn, then each chunk of each list is a
  // piece of file calls (TPlatform::RunStreams) that a thread takes as it comes free: it fills
  // the chunk through a copy buffer once the buffer is free, and then, unless another thread is
  // writing that list, writes the list's filled chunks that are next, in order, at the end of its
  // file. So one thread at a time writes a file, on up to `streams` threads the fills go on
  // while the files are written, and no chunk's place in its file is computed beforehand. Only a
  // list whose lines are one source's, streamed, is saved so; saved[i] tells whether list i was,
  // and a list that was not (or whose file a call failed to write: it is then partly written) is
  // for the caller to save with SaveUnsynced, which begins it again from the start.
  static void SaveUnsyncedTogether(std::span<TNewFileList* const> lists,
                                   const TCopyBuffers& buffers, int streams, bool* saved);
  // Saves the lists, in their order, each left open with its bytes not yet synced as
  // SaveUnsynced leaves it: together (SaveUnsyncedTogether) where the plan puts their bytes in
  // pieces and there are buffers for more than one thread, and each that this did not save one
  // after another. Gives the first failure, and the list's file.
  static TFileError SaveAllUnsynced(std::span<TNewFileList* const> lists,
                                    const TCopyBuffers& buffers, const TStreamPlan& plan);

  const char* GetFileName() const { return FileName.get(); }
  int32_t GetLength() const { return Length; }
  // What the last successful save wrote: its bytes, and their digest.
  int64_t GetSavedSize() const { return Saved.Size; }
  uint64_t GetSavedDigest() const { return Saved.Digest; }

 private:
  // What was added, in order: texts collected in Buffer, or a source's lines.
  struct TPiece {
    uint32_t Begin = 0, End = 0;  // texts: where they lie in Buffer
    const TFileList* Source = nullptr;
    std::span<const int32_t> Order;
    bool WithPrefix = false;
    bool AllFit = false;                         // every line fits: streamed by the workers
    std::shared_ptr<std::vector<int32_t>> Kept;  // else: the lines that fit, which Order names
  };
  struct TChunkPlan;
  class TTogether;
  bool IsOneStream() const;
  TError CreateUnsynced(const TPiece& piece, TDigestStream* digest);
  TError Write(const TCopyBuffers& buffers, TFile* unsynced);
  TError Fill(TFileOutput& output) const;
  TError FillPiece(TFileOutput& output, const TPiece& piece) const;
  TError StreamLines(TFileOutput& output, const TPiece& piece) const;
  TError StreamChunks(TFileOutput& output, const TFileList& source, std::span<const int32_t> order,
                      size_t chunkLines) const;
  TError CopyLinesThatFit(TFileOutput& output, const TPiece& piece) const;
  char* Room();  // the buffer, taken at the first line added

  TBuffer<char> Buffer;
  std::unique_ptr<char[]> FileName;
  uint32_t Capacity = 0;
  int32_t Failed = 1;
  int32_t Length = 0;
  std::vector<TPiece> Pieces;
  uint32_t Collected = 0;  // bytes of texts in Buffer
  TNewFileOwner Owner;
  TStatDirectory* Directory = nullptr;
  const TCopyBuffers* Buffers = nullptr;  // during a save
  TWritten Saved;
  TFile Unsynced;  // after SaveUnsynced
};

}  // namespace resort
