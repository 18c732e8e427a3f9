#include "tables/file_list.h"

#include <cerrno>
#include <cstring>

#include "platform/decimal.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {
namespace {

constexpr int64_t LargestSize = INT32_MAX;

std::unique_ptr<char[]> CopyOf(const char* text) {
  size_t length = std::strlen(text);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), text, length + 1);
  return copy;
}

}  // namespace

TFileList::TFileList(const char* fileName) : FileName(CopyOf(fileName)) {
  for (int attempt = 0;; ++attempt) {
    Error = LoadOnce();
    if (Error == 0 || !RetryAfter(Error, attempt)) break;
  }
  if (Error == 0) Failed = 0;
}

// One attempt at loading: gives 0, or the error number that stopped it.
int TFileList::LoadOnce() {
  TDescriptor file(Platform().OpenRead(FileName.get()));
  if (!file.IsOpen()) return -file.Get();
  TFileStatus status;
  if (int result = Platform().Status(file.Get(), &status); result < 0) return -result;
  if (status.Kind == TFileKind::Directory) return EISDIR;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (status.Size > LargestSize) return EFBIG;
  Size = static_cast<int32_t>(status.Size);
  // One spare byte, so that a file that grew since its length was taken shows in the read.
  Data.reset(new char[static_cast<size_t>(Size) + 1]);
  int error = ReadWhole(file.Get());
  file.Close();
  if (error != 0) {
    Data.reset();
    return error;
  }
  IndexLines();
  return 0;
}

// Reads exactly `Size` bytes. A file that shrank or grew meanwhile gives EAGAIN.
int TFileList::ReadWhole(int fd) {
  size_t total = 0;
  const size_t size = static_cast<size_t>(Size);
  for (;;) {
    size_t asked = size + 1 - total;
    int64_t got = Platform().Read(fd, Data.get() + total, asked);
    if (got < 0) return static_cast<int>(-got);
    total += static_cast<size_t>(got);
    if (total > size) return EAGAIN;
    // A regular file reads short only at its end.
    if (got == 0 || total == size) break;
  }
  return total == size ? 0 : EAGAIN;
}

void TFileList::IndexLines() {
  const char* data = Data.get();
  const char* end = data + Size;
  uint32_t count = 0;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
    ++count;
    ++p;
  }
  LineCount = count;
  LineStart.reset(new uint32_t[count > 0 ? count : 1]);
  LineStart[0] = 0;
  uint32_t filled = 1;
  for (const char* p = data; filled < count; ++filled) {
    p = static_cast<const char*>(std::memchr(p, '\n', end - p)) + 1;
    LineStart[filled] = static_cast<uint32_t>(p - data);
  }
}

bool TFileList::InRange(int32_t k) const {
  return !Failed && k >= 1 && static_cast<uint32_t>(k) <= LineCount;
}

const char* TFileList::LineEnd(int32_t k) const {
  if (static_cast<uint32_t>(k) < LineCount) return Data.get() + LineStart[k] - 1;
  const char* p = Data.get() + Size - 1;
  while (*p != '\n') --p;
  return p;
}

const char* TFileList::GetLineText(int32_t k) const {
  return InRange(k) ? Data.get() + LineStart[k - 1] : nullptr;
}

int32_t TFileList::GetLineLength(int32_t k) const {
  if (!InRange(k)) return 0;
  const char* start = GetLineText(k);
  const char* lf = LineEnd(k);
  const void* cr = std::memchr(start, '\r', static_cast<size_t>(lf - start));
  return static_cast<int32_t>((cr ? static_cast<const char*>(cr) : lf) - start);
}

void TFileList::GetLine(int32_t k, char* out) const {
  if (!InRange(k)) return;
  int32_t length = GetLineLength(k);
  std::memcpy(out, GetLineText(k), static_cast<size_t>(length));
  out[length] = '\0';
}

double TFileList::GetLineValue(int32_t k) const {
  if (!InRange(k)) return 0.0;
  const char* text = GetLineText(k);
  return ParseDecimal(text, text + GetLineLength(k));
}

TTableFault TFileList::FindFault() const {
  for (int32_t k = 1; k <= GetLineCount(); ++k) {
    const uint32_t line = static_cast<uint32_t>(k);
    const char* start = GetLineText(k);
    const char* lf = LineEnd(k);
    const char* text_end = start + GetLineLength(k);
    if (text_end == lf) return {TTableFaultKind::BareLineFeed, line};
    if (text_end != lf - 1) return {TTableFaultKind::CarriageReturn, line};
    if (std::memchr(start, '\0', static_cast<size_t>(text_end - start))) {
      return {TTableFaultKind::NulByte, line};
    }
  }
  if (GetSize() > 0 && Data[Size - 1] != '\n') {
    return {TTableFaultKind::Unterminated, LineCount + 1};
  }
  return {};
}

int32_t TFileList::GetLongestLineLength() const {
  int32_t longest = 0;
  for (int32_t k = 1; k <= GetLineCount(); ++k) {
    int32_t length = GetLineLength(k);
    if (length > longest) longest = length;
  }
  return longest;
}

}  // namespace resort
