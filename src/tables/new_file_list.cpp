#include "tables/new_file_list.h"

#include <cerrno>
#include <cstring>

#include "platform/descriptor.h"
#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {

TNewFileList::TNewFileList(const char* fileName, uint32_t capacity)
    : Buffer(new char[capacity > 0 ? capacity : 1]), Capacity(capacity) {
  size_t length = std::strlen(fileName);
  FileName.reset(new char[length + 1]);
  std::memcpy(FileName.get(), fileName, length + 1);
  Failed = 0;
}

void TNewFileList::AddLine(const char* text) {
  AddLine(text, static_cast<uint32_t>(std::strlen(text)));
}

void TNewFileList::AddLine(const char* text, uint32_t length) {
  if (Failed) return;
  const uint64_t grown = uint64_t{static_cast<uint32_t>(Length)} + length + 2;
  if (grown > Capacity) return;
  char* end = Buffer.get() + Length;
  std::memcpy(end, text, length);
  end[length] = '\r';
  end[length + 1] = '\n';
  Length = static_cast<int32_t>(grown);
}

int TNewFileList::Save() {
  if (Failed) return EINVAL;
  for (int attempt = 0;; ++attempt) {
    int error = SaveOnce();
    if (error == 0 || !RetryAfter(error, attempt)) return error;
  }
}

// One attempt: a fresh file under the name (a stale file or a symlink there is removed first,
// never followed), every byte written, synced and closed. Gives 0 or the error number.
int TNewFileList::SaveOnce() {
  const TPlatform& platform = Platform();
  if (int result = platform.Remove(FileName.get()); result < 0 && result != -ENOENT) {
    return -result;
  }
  TDescriptor file(platform.CreateExclusive(FileName.get()));
  if (!file.IsOpen()) return -file.Get();
  if (int result = platform.SetOwnerOnly(file.Get()); result < 0) return -result;
  for (size_t done = 0, size = static_cast<size_t>(Length); done < size;) {
    int64_t written = platform.Write(file.Get(), Buffer.get() + done, size - done);
    if (written < 0) return static_cast<int>(-written);
    if (written == 0) return ENOSPC;
    done += static_cast<size_t>(written);
  }
  if (int result = platform.Sync(file.Get()); result < 0) return -result;
  if (int result = file.Close(); result < 0) return -result;
  return 0;
}

}  // namespace resort
