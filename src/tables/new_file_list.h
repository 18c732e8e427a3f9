// A new line table collected in a buffer of fixed capacity and saved to its file in one piece,
// or streamed to its file in rank order through a few small buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/memory.h"
#include "platform/platform.h"
#include "tables/file_list.h"

namespace resort {

// The buffers through which TNewFileList::SaveLinesOf streams new tables: one for each worker,
// each of room for a chunk of lines. Taken before any file changes, so that saving allocates
// nothing.
class TCopyBuffers {
 public:
  // Room for chunks of lines of up to `longestLine` bytes each (with their line ends), for
  // tables of up to `largestTable` bytes. Small tables get one buffer, and no worker.
  TCopyBuffers(uint32_t longestLine, uint32_t largestTable);
  // How many lines of a table whose longest line has `longestLine` bytes fill a buffer; at
  // least one.
  static size_t ChunkLinesFor(uint32_t longestLine);
  size_t GetCount() const { return Buffers.size(); }
  char* Get(size_t i) const { return Buffers[i].Get(); }

 private:
  std::vector<TBuffer<char>> Buffers;
};

class TNewFileList {
 public:
  TNewFileList(const char* fileName, uint32_t capacity);
  TNewFileList(const TNewFileList&) = delete;
  TNewFileList& operator=(const TNewFileList&) = delete;

  // Appends the text and CR LF as one line; a line that does not fit is dropped whole.
  void AddLine(const char* text);
  void AddLine(const char* text, uint32_t length);
  // Appends lines order[0], order[1], ... of `source`, each as AddLine appends its text; lines
  // out of the source's range are skipped. An empty writer first takes the bytes the source
  // holds before line 1 (its byte-order mark).
  void AddLinesOf(const TFileList& source, std::span<const int32_t> order);
  // The owner, group and permission bits that the saved file is to have: those of the table it
  // replaces, always readable and writable by its owner. Without it, the file is the process's
  // own with mode 0600.
  void KeepOwner(const TFileOwner& owner, uint32_t permissions);
  // Writes the collected bytes to the file; gives 0, or the error number of the last failure.
  int Save();
  // Saves what AddLinesOf(source, order) and Save would save, on an empty writer, without
  // collecting the table, for an `order` that names no line twice: the workers fill the buffers
  // with chunks of lines in order, and this thread writes each chunk as it is ready. Gives 0, or
  // the error number of the last failure.
  int SaveLinesOf(const TFileList& source, std::span<const int32_t> order,
                  const TCopyBuffers& buffers);

  const char* GetFileName() const { return FileName.get(); }
  int32_t GetLength() const { return Length; }
  // The bytes the last successful save wrote.
  int64_t GetSavedSize() const { return Saved; }
  uint32_t GetCapacity() const { return Capacity; }

 private:
  // The bytes to write, produced anew for every attempt: gives 0 or an error number.
  using TProduce = int (TNewFileList::*)(TFileHandle file, const void* context);
  int SaveRetrying(TProduce produce, const void* context);
  int SaveOnce(TProduce produce, const void* context);
  int WriteBuffer(TFileHandle file, const void* context);
  int WriteLinesOf(TFileHandle file, const void* context);
  char* Room();  // the buffer, taken at the first line added
  void AddPrefixOf(const TFileList& source);

  TBuffer<char> Buffer;
  std::unique_ptr<char[]> FileName;
  uint32_t Capacity = 0;
  int32_t Failed = 1;
  int32_t Length = 0;
  TFileOwner Owner;
  bool HasOwner = false;
  uint32_t Permissions = 0600;
  int64_t Saved = 0;
};

}  // namespace resort
