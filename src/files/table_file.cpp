#include "files/table_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/file.h"

namespace resort {

// Reads exactly `size` bytes into `data`, which has room for one more. A file that shrank or
// grew meanwhile gives EAGAIN.
TError ReadWhole(TFileHandle file, char* data, size_t size) {
  size_t total = 0;
  for (;;) {
    const int64_t got = Platform().Read(file, data + total, size + 1 - total);
    if (got < 0) return ErrorOf(got);
    total += static_cast<size_t>(got);
    if (total > size) return Errno<EAGAIN>;
    // A regular file reads short only at its end.
    if (got == 0 || total == size) break;
  }
  return total == size ? NoError : Errno<EAGAIN>;
}

TError OpenTable(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                 TReadFile* read, bool inRanges) {
  const TError error = OpenTableFile(directory, path, largest, read);
  if (!error) ProvideBuffer(slack, inRanges, read);
  return error;
}

TError OpenTableFile(TFileHandle directory, const char* path, int64_t largest, TReadFile* read) {
  TFile& file = read->File;
  if (const TError error =
          ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()))) {
    return error;
  }
  if (const TError error = ErrorOf(Platform().Status(file.Get(), &read->Status))) return error;
  read->ReadAt = Platform().FileTimeNow();
  const TFileStatus& status = read->Status;
  if (status.Kind == TFileKind::Directory) return Errno<EISDIR>;
  if (status.Kind != TFileKind::Regular) return Errno<ENODEV>;
  if (status.Size > largest) return Errno<EFBIG>;
  return NoError;
}

void ProvideBuffer(size_t slack, bool inRanges, TReadFile* read) {
  const size_t bytes = static_cast<size_t>(read->Status.Size) + slack;
  read->Data = inRanges ? LargeBuffer<char>(bytes) : FreshBuffer<char>(bytes);
}

TError EndRead(TError error, TReadFile* read) {
  // A close of a file that was only read tells nothing of its bytes.
  if (error || !OpenFilesCanBeReplaced()) static_cast<void>(read->File.Close());
  if (error) read->Data.Reset();
  return error;
}

TError ReadRange(TFileHandle file, int64_t offset, char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t got = Platform().ReadAt(file, at, data + done, size - done);
    if (got < 0) return ErrorOf(got);
    if (got == 0) return Errno<EAGAIN>;
    done += static_cast<size_t>(got);
  }
  return NoError;
}

namespace {

TError ReadOnce(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                TReadFile* read) {
  TError error = OpenTable(directory, path, slack, largest, read);
  // One spare byte, so that a file that grew since its length was taken shows in the read.
  if (!error) {
    error = ReadWhole(read->File.Get(), read->Data.Get(), static_cast<size_t>(read->Status.Size));
  }
  return EndRead(error, read);
}

// Whether the file under the name holds exactly `size` bytes equal to `data`: none, EAGAIN, or
// the error that kept it from being compared. `loaded`, where it is still open, is the file that
// the name was just found to lead to: it is read from its start, and the name is not opened
// again.
TError CompareWithFile(TFileHandle directory, const char* path, TFileHandle loaded,
                       const char* data, size_t size) {
  TFile own;
  if (!loaded.IsOpen()) {
    if (const TError error =
            ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), own.Receive()))) {
      return error == Errno<ENOENT> ? Errno<EAGAIN> : error;
    }
  }
  const TFileHandle file = loaded.IsOpen() ? loaded : own.Get();
  // The run's thread alone compares, after the first file has changed: no allocation.
  static char chunk[256 << 10];
  size_t done = 0;
  for (;;) {
    // One byte more than is left, so that a file that grew shows in the read that ends it.
    const size_t wanted = std::min(sizeof chunk, size - done + 1);
    const int64_t got = loaded.IsOpen()
                            ? Platform().ReadAt(file, static_cast<int64_t>(done), chunk, wanted)
                            : Platform().Read(file, chunk, wanted);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    const size_t length = static_cast<size_t>(got);
    if (length > size - done || std::memcmp(data + done, chunk, length) != 0) {
      return Errno<EAGAIN>;
    }
    done += length;
    // A regular file reads short only at its end.
    if (done == size) break;
  }
  return done == size ? NoError : Errno<EAGAIN>;
}

}  // namespace

TError ReadTableFile(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                     TRetryBudget& budget, TReadFile* read) {
  return Retry(budget, [&] { return ReadOnce(directory, path, slack, largest, read); });
}

TError CheckStatus(TFileHandle directory, const char* path, const TFileStatus* loaded,
                   int64_t readAt, bool* compare) {
  *compare = false;
  TFileStatus now;
  const TError error = ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), &now));
  if (!loaded) {
    // Only a missing table is taken as empty; it must still be missing.
    if (error == Errno<ENOENT>) return NoError;
    return error ? error : Errno<EAGAIN>;
  }
  if (error == Errno<ENOENT>) return Errno<EAGAIN>;
  if (error) return error;
  // The change time too: a program can put the modification time back, never the change time.
  const bool same = now.Kind == TFileKind::Regular && now.Identity == loaded->Identity &&
                    now.Size == loaded->Size && now.Modified == loaded->Modified &&
                    now.Changed == loaded->Changed;
  if (!same) return Errno<EAGAIN>;
  // Where times are coarse, a rewrite of the same size within one tick of the write before
  // leaves every time as it was: a table written that recently is compared by its bytes.
  const int64_t tick = 2 * FileTimeUnitsPerSecond();
  *compare = loaded->Modified > readAt - tick;
  return NoError;
}

TError CheckUnchanged(TFileHandle directory, const char* path, const TFileStatus* loaded,
                      int64_t readAt, const char* data, size_t size, TFileHandle file) {
  bool compare = false;
  if (const TError error = CheckStatus(directory, path, loaded, readAt, &compare)) return error;
  return compare ? CompareWithFile(directory, path, file, data, size) : NoError;
}

}  // namespace resort
