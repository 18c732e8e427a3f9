#include "files/tables_at_once.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "files/file.h"

namespace resort {
namespace {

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
      if (active == 0) std::terminate();  // p is past the last range
      const size_t block = (until - round) * static_cast<size_t>(active);
      if (p < block) {
        const size_t at = round + p / static_cast<size_t>(active);
        size_t nth = p % static_cast<size_t>(active);
        for (int i = 0; i < Files; ++i) {
          if (Counts[i] <= round || nth-- != 0) continue;
          const int64_t offset = static_cast<int64_t>(at) * RangeBytes;
          return {i, offset, static_cast<size_t>(std::min(Sizes[i] - offset, RangeBytes))};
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
// `room`.
TError CompareRange(TFileHandle file, int64_t offset, const char* data, size_t size, char* room,
                    size_t roomBytes) {
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(roomBytes, size - done);
    const int64_t at = offset + static_cast<int64_t>(done);
    if (const TError error = ReadRange(file, at, room, piece)) return error;
    if (std::memcmp(data + at, room, piece) != 0) return Errno<EAGAIN>;
    done += piece;
  }
  return NoError;
}

}  // namespace

void ReadTableFilesAtOnce(TFileHandle directory, const char* const* paths, int count, size_t slack,
                          int64_t largest, int streams, TReadFile* reads, TError* errors,
                          int64_t rangesFrom) {
  if (count > MostTablesAtOnce) std::terminate();
  int64_t sizes[MostTablesAtOnce];
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    errors[i] = OpenTableFile(directory, paths[i], largest, &reads[i]);
    sizes[i] = !errors[i] ? reads[i].Status.Size : -1;
    total += std::max<int64_t>(sizes[i], 0);
  }
  const bool in_ranges = total >= rangesFrom;
  for (int i = 0; i < count; ++i) {
    if (errors[i]) continue;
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
  RunFileStreams(static_cast<int>(ranges.Count()), SlotsFor(ranges, streams), read);
  for (int i = 0; i < count; ++i) {
    if (!errors[i]) errors[i] = failures[i].Get();
    // The spare byte past the end is where a file that grew shows.
    if (!errors[i]) {
      errors[i] = CheckEnd(reads[i].File.Get(), sizes[i], reads[i].Data.Get() + sizes[i]);
    }
    static_cast<void>(EndRead(errors[i], &reads[i]));
  }
}

void CheckUnchangedAtOnce(TFileHandle directory, const TLoadedTable* tables, int count,
                          std::span<char* const> rooms, size_t roomBytes, int streams,
                          TError* errors) {
  if (count > MostTablesAtOnce || rooms.empty()) std::terminate();
  TFile opened[MostTablesAtOnce];
  TFileHandle files[MostTablesAtOnce];
  int64_t sizes[MostTablesAtOnce];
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
  }
  TFirstError failures[MostTablesAtOnce];  // of each file's ranges
  const TRanges ranges(sizes, count);
  auto compare = [&](int p, int slot) {
    const TRanges::TRange range = ranges.Get(static_cast<size_t>(p));
    const int i = range.File;
    if (failures[i].Get()) return;
    const TError error = CompareRange(files[i], range.Offset, tables[i].Data, range.Size,
                                      rooms[static_cast<size_t>(slot)], roomBytes);
    if (error) failures[i].Set(error);
  };
  const int slots = std::min(SlotsFor(ranges, streams), static_cast<int>(rooms.size()));
  RunFileStreams(static_cast<int>(ranges.Count()), slots, compare);
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 0 || errors[i]) continue;
    errors[i] = failures[i].Get();
    if (!errors[i]) errors[i] = CheckEnd(files[i], sizes[i], rooms[0]);
  }
}

}  // namespace resort
