#include "files/table_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "files/file.h"

namespace resort {
namespace {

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

// Opens the file for a read and takes its status.
TError OpenTableFile(TFileHandle directory, const char* path, int64_t largest, TReadFile* read) {
  TFile& file = read->File;
  if (const TError error =
          ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()))) {
    // A socket, or a device without its driver, refuses the open: no regular file either.
    return error == Errno<ENXIO> ? Errno<ENODEV> : error;
  }
  if (const TError error = ErrorOf(Platform().Status(file.Get(), &read->Status))) return error;
  read->ReadAt = Platform().FileTimeNow();
  const TFileStatus& status = read->Status;
  if (status.Kind == TFileKind::Directory) return Errno<EISDIR>;
  if (status.Kind != TFileKind::Regular) return Errno<ENODEV>;
  if (status.Size > largest) return Errno<EFBIG>;
  return NoError;
}

// Provides the buffer the bytes go to: its pages touched by the workers first, unless the
// reads of its ranges provide them, each range its own.
void ProvideBuffer(size_t slack, bool inRanges, TReadFile* read) {
  const size_t bytes = static_cast<size_t>(read->Status.Size) + slack;
  read->Data = inRanges ? LargeBuffer<char>(bytes) : FreshBuffer<char>(bytes);
}

// Ends a read that gave `error`: the file stays open only where an open file can be replaced,
// and a read that failed keeps no bytes.
TError EndRead(TError error, TReadFile* read) {
  // A close of a file that was only read tells nothing of its bytes.
  if (error || !OpenFilesCanBeReplaced()) static_cast<void>(read->File.Close());
  if (error) read->Data.Reset();
  return error;
}

// Reads bytes [offset, offset + size) of the file into `data`; a file that ends before gives
// EAGAIN.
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

TError ReadOnce(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                TReadFile* read) {
  TError error = OpenTableFile(directory, path, largest, read);
  if (!error) {
    ProvideBuffer(slack, false, read);
    // One spare byte, so that a file that grew since its length was taken shows in the read.
    error = ReadWhole(read->File.Get(), read->Data.Get(), static_cast<size_t>(read->Status.Size));
  }
  return EndRead(error, read);
}

// The bytes of a range: a huge page of the buffer it is read into, which the read provides.
constexpr int64_t RangeBytes = int64_t{HugePageSize};

// The ranges of files 0 .. count - 1 of sizes[i] bytes (none when it is negative), numbered in
// the order they are dealt out: the first range of each file, then the second, and so on.
class TRanges {
 public:
  TRanges(const int64_t* sizes, int count) : Sizes(sizes), Files(count) {
    for (int i = 0; i < count; ++i) {
      Counts[i] = sizes[i] > 0 ? static_cast<size_t>((sizes[i] + RangeBytes - 1) / RangeBytes) : 0;
      Total += Counts[i];
    }
  }
  size_t Count() const { return Total; }

  struct TRange {
    int File = 0;
    int64_t Offset = 0;
    size_t Size = 0;
    bool Last = false;  // the file's last range
  };
  // Range p: rounds in which the same files still have ranges are taken together.
  TRange Get(size_t p) const {
    for (size_t round = 0;;) {
      int active = 0;
      size_t until = SIZE_MAX;  // the first round with fewer files
      for (int i = 0; i < Files; ++i) {
        if (Counts[i] <= round) continue;
        ++active;
        until = std::min(until, Counts[i]);
      }
      Check(active > 0, "a range is asked for past the last range of the files");
      const size_t block = (until - round) * static_cast<size_t>(active);
      if (p < block) {
        const size_t at = round + p / static_cast<size_t>(active);
        size_t nth = p % static_cast<size_t>(active);
        for (int i = 0; i < Files; ++i) {
          if (Counts[i] <= round || nth-- != 0) continue;
          const int64_t offset = static_cast<int64_t>(at) * RangeBytes;
          return {i, offset, static_cast<size_t>(std::min(Sizes[i] - offset, RangeBytes)),
                  at + 1 == Counts[i]};
        }
      }
      p -= block;
      round = until;
    }
  }

 private:
  const int64_t* Sizes;
  int Files;
  size_t Counts[MostTablesAtOnce] = {};
  size_t Total = 0;
};

// As many threads as there are ranges, up to `streams`.
int SlotsFor(const TRanges& ranges, int streams) {
  return static_cast<int>(std::min(ranges.Count(), static_cast<size_t>(std::max(streams, 1))));
}

// Whether the file has a byte past `size`: none when it has not, EAGAIN when it has.
TError CheckEnd(TFileHandle file, int64_t size, char* room) {
  const int64_t past = Platform().ReadAt(file, size, room, 1);
  return past < 0 ? ErrorOf(past) : past > 0 ? Errno<EAGAIN> : NoError;
}

// Whether bytes [offset, offset + size) of the file are those of `data` there, read through
// `room`, which has a byte of room past `roomBytes`; where they end the file, one byte more is
// asked for, so that a file that grew shows in the read that ends it.
TError CompareRange(TFileHandle file, int64_t offset, const char* data, size_t size, bool ends,
                    char* room, size_t roomBytes) {
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(roomBytes, size - done);
    const bool last = ends && done + piece == size;
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t got = Platform().ReadAt(file, at, room, piece + (last ? 1 : 0));
    if (got < 0) return ErrorOf(got);
    const size_t length = static_cast<size_t>(got);
    if (length == 0 || length > size - done) return Errno<EAGAIN>;  // shrank, or grew
    if (std::memcmp(data + at, room, length) != 0) return Errno<EAGAIN>;
    done += length;
  }
  return NoError;
}

// The first part of a check: the name's status against the loaded file's. *compare tells
// whether the file's bytes must be compared too.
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

}  // namespace

TError ReadTableFile(TFileHandle directory, const char* path, size_t slack, int64_t largest,
                     TRetryBudget& budget, TReadFile* read) {
  return Retry(budget, [&] { return ReadOnce(directory, path, slack, largest, read); });
}

void ReadTableFiles(TFileHandle directory, const char* const* paths, int count, size_t slack,
                    int64_t largest, const TStreamPlan& plan, TReadFile* reads, TError* errors) {
  Check(count <= MostTablesAtOnce, "no more tables are read together than MostTablesAtOnce");
  int64_t sizes[MostTablesAtOnce];
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    errors[i] = OpenTableFile(directory, paths[i], largest, &reads[i]);
    sizes[i] = !errors[i] ? reads[i].Status.Size : -1;
    total += std::max<int64_t>(sizes[i], 0);
  }
  const bool in_ranges = plan.InPieces(total);
  for (int i = 0; i < count; ++i) {
    if (errors[i]) {
      static_cast<void>(EndRead(errors[i], &reads[i]));
      continue;
    }
    ProvideBuffer(slack, in_ranges, &reads[i]);
    if (in_ranges) continue;
    errors[i] = ReadWhole(reads[i].File.Get(), reads[i].Data.Get(), static_cast<size_t>(sizes[i]));
    static_cast<void>(EndRead(errors[i], &reads[i]));
  }
  if (!in_ranges) return;
  TFirstError failures[MostTablesAtOnce];  // of each file's ranges
  const TRanges ranges(sizes, count);
  auto read = [&](int p) {
    const TRanges::TRange range = ranges.Get(static_cast<size_t>(p));
    const int i = range.File;
    if (failures[i].Get()) return;
    char* const data = reads[i].Data.Get() + range.Offset;
    if (const TError error = ReadRange(reads[i].File.Get(), range.Offset, data, range.Size)) {
      failures[i].Set(error);
    }
  };
  RunFileStreams(static_cast<int>(ranges.Count()), SlotsFor(ranges, plan.Streams), read);
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 0) continue;
    errors[i] = failures[i].Get();
    // The spare byte past the end is where a file that grew shows.
    if (!errors[i]) {
      errors[i] = CheckEnd(reads[i].File.Get(), sizes[i], reads[i].Data.Get() + sizes[i]);
    }
    static_cast<void>(EndRead(errors[i], &reads[i]));
  }
}

void CheckTablesUnchanged(TFileHandle directory, const TLoadedTable* tables, int count,
                          std::span<char* const> rooms, size_t roomBytes, const TStreamPlan& plan,
                          TError* errors) {
  Check(count <= MostTablesAtOnce, "no more tables are checked together than MostTablesAtOnce");
  Check(!rooms.empty(), "the tables' bytes are compared through a room at least");
  TFile opened[MostTablesAtOnce];
  TFileHandle files[MostTablesAtOnce];
  int64_t sizes[MostTablesAtOnce];
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const TLoadedTable& table = tables[i];
    bool compare = false;
    errors[i] = CheckStatus(directory, table.Path, table.Loaded, table.ReadAt, &compare);
    sizes[i] = -1;
    if (errors[i] || !compare) continue;
    // The name leads to the file that was read: where that is still open, it is read through.
    if (!table.File.IsOpen()) {
      const char* name = NameIn(directory, table.Path);
      errors[i] = ErrorOf(Platform().OpenRead(directory, name, opened[i].Receive()));
      if (errors[i] == Errno<ENOENT>) errors[i] = Errno<EAGAIN>;
    }
    files[i] = table.File.IsOpen() ? table.File : opened[i].Get();
    if (!errors[i]) sizes[i] = static_cast<int64_t>(table.Size);
    if (!errors[i]) total += sizes[i];
  }
  TFirstError failures[MostTablesAtOnce];  // of each file's ranges
  const TRanges ranges(sizes, count);
  auto compare = [&](int p, int slot) {
    const TRanges::TRange range = ranges.Get(static_cast<size_t>(p));
    const int i = range.File;
    if (failures[i].Get()) return;
    const TError error = CompareRange(files[i], range.Offset, tables[i].Data, range.Size,
                                      range.Last, rooms[static_cast<size_t>(slot)], roomBytes);
    if (error) failures[i].Set(error);
  };
  const int slots =
      std::min(SlotsFor(ranges, plan.StreamsFor(total)), static_cast<int>(rooms.size()));
  RunFileStreams(static_cast<int>(ranges.Count()), slots, compare);
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 0 || errors[i]) continue;
    errors[i] = failures[i].Get();
    // An empty file has no range: whether it grew is asked here.
    if (!errors[i] && sizes[i] == 0) errors[i] = CheckEnd(files[i], 0, rooms[0]);
  }
}

}  // namespace resort
