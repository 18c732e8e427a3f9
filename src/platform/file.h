// An open file that is closed when it goes out of scope.
#pragma once

#include "platform/platform.h"

namespace resort {

// Writes every byte, looping over short writes; gives 0 or the error number (ENOSPC for a write
// that takes nothing).
int WriteAll(TFileHandle file, const char* bytes, size_t size);

class TFile {
 public:
  TFile() = default;
  ~TFile() { Close(); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  TFileHandle Get() const { return Handle; }
  // Where an opening operation puts the handle: TFileHandle* out = file.Receive().
  TFileHandle* Receive() {
    Close();
    return &Handle;
  }
  bool IsOpen() const { return Handle.IsOpen(); }
  // Closes now; gives 0 or the negated error number (0 when nothing was open).
  int Close() {
    if (!Handle.IsOpen()) return 0;
    int result = Platform().Close(Handle);
    Handle = {};
    return result;
  }

 private:
  TFileHandle Handle;
};

}  // namespace resort
