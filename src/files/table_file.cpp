#include "files/table_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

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

// Opens the file for a read and takes its status, then provides the buffer its bytes go to.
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

// How a read ends: the file kept open only where an open file can be replaced.
int EndRead(int error, TReadFile* read) {
  if (error != 0 || !OpenFilesCanBeReplaced()) read->File.Close();
  if (error != 0) read->Data.Reset();
  return error;
}

int ReadOnce(TFileHandle directory, const char* path, size_t slack, int64_t largest,
             TReadFile* read) {
  int error = OpenTable(directory, path, slack, largest, read);
  // One spare byte, so that a file that grew since its length was taken shows in the read.
  if (error == 0) {
    error = ReadWhole(read->File.Get(), read->Data.Get(), static_cast<size_t>(read->Status.Size));
  }
  return EndRead(error, read);
}

// Reads bytes [offset, offset + size) of the file into `data`; a file that ends before gives
// EAGAIN.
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

// A range of a file that one stream reads.
struct TRange {
  int File = 0;
  int64_t Offset = 0;
  size_t Size = 0;
};

// The ranges a stream reads, of each file in turn.
constexpr size_t RangeBytes = size_t{2} << 20;

std::vector<TRange> RangesOf(const TReadFile* reads, const int* errors, int count) {
  std::vector<TRange> ranges;
  for (int64_t offset = 0;; offset += static_cast<int64_t>(RangeBytes)) {
    bool more = false;
    for (int i = 0; i < count; ++i) {
      const int64_t size = reads[i].Status.Size;
      if (errors[i] != 0 || offset >= size) continue;
      ranges.push_back({i, offset,
                        static_cast<size_t>(
                            std::min<int64_t>(size - offset, static_cast<int64_t>(RangeBytes)))});
      more = true;
    }
    if (!more) return ranges;
  }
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

void ReadTableFilesAtOnce(TFileHandle directory, const char* const* paths, int count, size_t slack,
                          int64_t largest, int streams, TReadFile* reads, int* errors) {
  for (int i = 0; i < count; ++i)
    errors[i] = OpenTable(directory, paths[i], slack, largest, &reads[i]);
  const std::vector<TRange> ranges = RangesOf(reads, errors, count);
  std::vector<std::atomic<int>> failures(static_cast<size_t>(count));
  const int stream_count =
      static_cast<int>(std::min({ranges.size(), static_cast<size_t>(std::max(streams, 1)),
                                 static_cast<size_t>(MostStreams)}));
  auto stream = [&](int s) {
    for (size_t r = static_cast<size_t>(s); r < ranges.size();
         r += static_cast<size_t>(stream_count)) {
      const TRange& range = ranges[r];
      TReadFile& read = reads[range.File];
      std::atomic<int>& failure = failures[static_cast<size_t>(range.File)];
      if (failure.load(std::memory_order_relaxed) != 0) continue;
      const int error =
          ReadRange(read.File.Get(), range.Offset, read.Data.Get() + range.Offset, range.Size);
      int none = 0;
      if (error != 0) failure.compare_exchange_strong(none, error);
    }
  };
  if (stream_count > 0) RunFileStreams<MostStreams>(stream_count, stream);
  for (int i = 0; i < count; ++i) {
    if (errors[i] == 0) errors[i] = failures[static_cast<size_t>(i)].load();
    // A file that grew since its length was taken has a byte past it.
    if (errors[i] == 0 && reads[i].File.IsOpen()) {
      const int64_t size = reads[i].Status.Size;
      const int64_t past =
          Platform().ReadAt(reads[i].File.Get(), size, reads[i].Data.Get() + size, 1);
      errors[i] = past < 0 ? ErrorOf(past) : past > 0 ? EAGAIN : 0;
    }
    EndRead(errors[i], &reads[i]);
  }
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
