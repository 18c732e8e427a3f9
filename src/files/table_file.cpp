#include "files/table_file.h"

#include <cerrno>
#include <cstring>

#include "files/file.h"

namespace resort {
namespace {

// Reads exactly `size` bytes into `data`, which has room for one more. A file that shrank or
// grew meanwhile gives EAGAIN.
int ReadWhole(TFileHandle file, char* data, size_t size) {
  size_t total = 0;
  for (;;) {
    const int64_t got = Platform().Read(file, data + total, size + 1 - total);
    if (got < 0) return ErrorOf(got);
    total += static_cast<size_t>(got);
    if (total > size) return EAGAIN;
    // A regular file reads short only at its end.
    if (got == 0 || total == size) break;
  }
  return total == size ? 0 : EAGAIN;
}

}  // namespace

int OpenTable(TFileHandle directory, const char* path, size_t slack, int64_t largest,
              TReadFile* read) {
  TFile& file = read->File;
  if (int error =
          ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()))) {
    return error;
  }
  if (int error = ErrorOf(Platform().Status(file.Get(), &read->Status))) return error;
  read->ReadAt = Platform().FileTimeNow();
  const TFileStatus& status = read->Status;
  if (status.Kind == TFileKind::Directory) return EISDIR;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (status.Size > largest) return EFBIG;
  read->Data = FreshBuffer<char>(static_cast<size_t>(status.Size) + slack);
  return 0;
}

int EndRead(int error, TReadFile* read) {
  if (error != 0 || !OpenFilesCanBeReplaced()) read->File.Close();
  if (error != 0) read->Data.Reset();
  return error;
}

int ReadRange(TFileHandle file, int64_t offset, char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t got = Platform().ReadAt(file, at, data + done, size - done);
    if (got < 0) return ErrorOf(got);
    if (got == 0) return EAGAIN;
    done += static_cast<size_t>(got);
  }
  return 0;
}

namespace {

int ReadOnce(TFileHandle directory, const char* path, size_t slack, int64_t largest,
             TReadFile* read) {
  int error = OpenTable(directory, path, slack, largest, read);
  // One spare byte, so that a file that grew since its length was taken shows in the read.
  if (error == 0) {
    error = ReadWhole(read->File.Get(), read->Data.Get(), static_cast<size_t>(read->Status.Size));
  }
  return EndRead(error, read);
}

// Whether the file under the name holds exactly `size` bytes equal to `data`: 0, EAGAIN, or
// the error that kept it from being compared.
int CompareWithFile(TFileHandle directory, const char* path, const char* data, size_t size) {
  TFile file;
  if (int error =
          ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()))) {
    return error == ENOENT ? EAGAIN : error;
  }
  // The run's thread alone compares, after the first file has changed: no allocation.
  static char chunk[256 << 10];
  size_t done = 0;
  for (;;) {
    const int64_t got = Platform().Read(file.Get(), chunk, sizeof chunk);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    const size_t length = static_cast<size_t>(got);
    if (length > size - done || std::memcmp(data + done, chunk, length) != 0) return EAGAIN;
    done += length;
  }
  return done == size ? 0 : EAGAIN;
}

}  // namespace

int ReadTableFile(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                  TRetryBudget& budget, TReadFile* read) {
  return Retry(budget, [&] { return ReadOnce(directory, path, slack, largest, read); });
}

int64_t TableSize(TFileHandle directory, const char* path) {
  TFileStatus status;
  if (ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), &status)) != 0) return 0;
  return status.Kind == TFileKind::Regular ? status.Size : 0;
}

int CheckStatus(TFileHandle directory, const char* path, const TFileStatus* loaded, int64_t readAt,
                bool* compare) {
  *compare = false;
  TFileStatus now;
  const int error = ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), &now));
  if (!loaded) {
    // Only a missing table is taken as empty; it must still be missing.
    if (error == ENOENT) return 0;
    return error ? error : EAGAIN;
  }
  if (error == ENOENT) return EAGAIN;
  if (error) return error;
  // The change time too: a program can put the modification time back, never the change time.
  const bool same = now.Kind == TFileKind::Regular && now.Identity == loaded->Identity &&
                    now.Size == loaded->Size && now.Modified == loaded->Modified &&
                    now.Changed == loaded->Changed;
  if (!same) return EAGAIN;
  // Where times are coarse, a rewrite of the same size within one tick of the write before
  // leaves every time as it was: a table written that recently is compared by its bytes.
  const int64_t tick = 2 * FileTimeUnitsPerSecond();
  *compare = loaded->Modified > readAt - tick;
  return 0;
}

int CheckUnchanged(TFileHandle directory, const char* path, const TFileStatus* loaded,
                   int64_t readAt, const char* data, size_t size) {
  bool compare = false;
  if (int error = CheckStatus(directory, path, loaded, readAt, &compare)) return error;
  return compare ? CompareWithFile(directory, path, data, size) : 0;
}

}  // namespace resort
