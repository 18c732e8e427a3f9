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

int ReadOnce(TFileHandle directory, const char* path, size_t slack, int64_t largest,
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
  // One spare byte, so that a file that grew since its length was taken shows in the read.
  const size_t size = static_cast<size_t>(status.Size);
  read->Data = FreshBuffer<char>(size + slack);
  const int error = ReadWhole(file.Get(), read->Data.Get(), size);
  if (error != 0 || !OpenFilesCanBeReplaced()) file.Close();
  if (error != 0) read->Data.Reset();
  return error;
}

// Whether the file under the name holds exactly `size` bytes equal to `data`: 0, EAGAIN, or
// the error that kept it from being compared.
int CompareWithFile(TFileHandle directory, const char* path, const char* data, size_t size,
                    std::span<char> room) {
  TFile file;
  if (int error =
          ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()))) {
    return error == ENOENT ? EAGAIN : error;
  }
  // After the first file has changed nothing is allocated: without room of the caller's, the
  // run's thread compares through a buffer of its own.
  static char own[256 << 10];
  if (room.empty()) room = own;
  char* const chunk = room.data();
  size_t done = 0;
  for (;;) {
    const int64_t got = Platform().Read(file.Get(), chunk, room.size());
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

int CheckUnchanged(TFileHandle directory, const char* path, const TFileStatus* loaded,
                   int64_t readAt, const char* data, size_t size, std::span<char> room) {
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
  return loaded->Modified > readAt - tick ? CompareWithFile(directory, path, data, size, room) : 0;
}

}  // namespace resort
