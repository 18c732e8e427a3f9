// A new line table collected in a buffer of fixed capacity and saved to its file in one piece.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/memory.h"
#include "platform/platform.h"
#include "tables/file_list.h"

namespace resort {

class TNewFileList {
 public:
  TNewFileList(const char* fileName, uint32_t capacity);
  TNewFileList(const TNewFileList&) = delete;
  TNewFileList& operator=(const TNewFileList&) = delete;

  // Appends the text and CR LF as one line; a line that does not fit is dropped whole.
  void AddLine(const char* text);
  void AddLine(const char* text, uint32_t length);
  // Appends lines order[0], order[1], ... of `source`, each as AddLine appends its text; lines
  // out of the source's range are skipped.
  void AddLinesOf(const TFileList& source, const std::vector<int32_t>& order);
  // The owner and group that the saved file is to have: those of the table it replaces.
  void KeepOwner(const TFileOwner& owner);
  // Writes the collected bytes to the file; gives 0, or the error number of the last failure.
  int Save();

  const char* GetFileName() const { return FileName.get(); }
  int32_t GetLength() const { return Length; }
  uint32_t GetCapacity() const { return Capacity; }

 private:
  int SaveOnce();

  TBuffer<char> Buffer;
  std::unique_ptr<char[]> FileName;
  uint32_t Capacity = 0;
  int32_t Failed = 1;
  int32_t Length = 0;
  TFileOwner Owner;
  bool HasOwner = false;
};

}  // namespace resort
