#include "tables/new_file_list.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {

TNewFileList::TNewFileList(const char* fileName, uint32_t capacity)
    // Room past the capacity for copies of whole words; never saved.
    : Buffer(size_t{capacity} + TFileList::LineSlack), Capacity(capacity) {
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
  char* end = Buffer.Get() + Length;
  std::memcpy(end, text, length);
  end[length] = '\r';
  end[length + 1] = '\n';
  Length = static_cast<int32_t>(grown);
}

// The copy that a re-sort spends its time in. The order is known in advance, so the index
// entries and bytes of lines a few picks ahead are fetched early; a well-formed line is its
// text and CR LF already, copied in one go, short ones as two whole words.
void TNewFileList::AddLinesOf(const TFileList& source, const std::vector<int32_t>& order) {
  if (source.FindFault().Kind != TTableFaultKind::None) {
    for (int32_t k : order) {
      if (const char* text = source.GetLineText(k)) {
        AddLine(text, static_cast<uint32_t>(source.GetLineLength(k)));
      }
    }
    return;
  }
  if (Failed || source.GetLineCount() == 0) return;
  constexpr size_t Ahead = 16;
  const size_t count = order.size();
  char* const out = Buffer.Get();
  uint64_t length = static_cast<uint32_t>(Length);
  for (size_t j = 0; j < count; ++j) {
    if (j + 2 * Ahead < count) source.PrefetchIndex(order[j + 2 * Ahead]);
    if (j + Ahead < count) source.PrefetchText(order[j + Ahead]);
    const TFileList::TLineBytes line = source.GetLineBytes(order[j]);
    if (!line.Bytes || length + line.Length > Capacity) continue;
    if (line.Length <= TFileList::LineSlack) {
      std::memcpy(out + length, line.Bytes, 8);
      std::memcpy(out + length + 8, line.Bytes + 8, 8);
    } else {
      std::memcpy(out + length, line.Bytes, line.Length);
    }
    length += line.Length;
  }
  Length = static_cast<int32_t>(length);
}

int TNewFileList::Save() {
  if (Failed) return EINVAL;
  for (int attempt = 0;; ++attempt) {
    int error = SaveOnce();
    if (error == 0 || !RetryAfter(error, attempt)) return error;
  }
}

void TNewFileList::KeepOwner(const TFileOwner& owner) {
  Owner = owner;
  HasOwner = true;
}

// One attempt: a fresh file under the name (a stale file or a symlink there is removed first,
// never followed), given the owner it is to keep, every byte written, synced and closed. Gives
// 0 or the error number.
int TNewFileList::SaveOnce() {
  const TPlatform& platform = Platform();
  if (int result = platform.Remove(FileName.get()); result < 0 && result != -ENOENT) {
    return -result;
  }
  TFile file;
  if (int result = platform.CreateExclusive(FileName.get(), file.Receive()); result < 0) {
    return -result;
  }
  if (HasOwner) {
    // Where the process may not give the file away, it stays the process's own.
    if (int result = platform.TakeOwner(file.Get(), Owner); result < 0 && result != -EPERM) {
      return -result;
    }
  }
  if (int result = platform.RestrictToOwner(file.Get()); result < 0) return -result;
  for (size_t done = 0, size = static_cast<size_t>(Length); done < size;) {
    int64_t written = platform.Write(file.Get(), Buffer.Get() + done, size - done);
    if (written < 0) return static_cast<int>(-written);
    if (written == 0) return ENOSPC;
    done += static_cast<size_t>(written);
  }
  if (int result = platform.Sync(file.Get()); result < 0) return -result;
  if (int result = file.Close(); result < 0) return -result;
  return 0;
}

}  // namespace resort
