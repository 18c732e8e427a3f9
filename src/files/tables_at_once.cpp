#include "files/tables_at_once.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "files/file.h"

namespace resort {
namespace {

// The bytes of a range.
constexpr int64_t RangeBytes = int64_t{2} << 20;

// Calls visit(i, offset, size) for each range that stream s of `streams` takes: the ranges of
// files 0 .. count - 1 of sizes[i] bytes (none when it is negative), the first range of each
// file, then the second, and so on, dealt out in turn. Gives how many ranges there are.
template <typename TVisit>
size_t ForEachRangeOf(const int64_t* sizes, int count, int s, int streams, TVisit visit) {
  size_t dealt = 0;
  for (int64_t offset = 0;; offset += RangeBytes) {
    bool more = false;
    for (int i = 0; i < count; ++i) {
      if (sizes[i] <= offset) continue;
      more = true;
      if (static_cast<int>(dealt++ % static_cast<size_t>(streams)) == s) {
        visit(i, offset, static_cast<size_t>(std::min(sizes[i] - offset, RangeBytes)));
      }
    }
    if (!more) return dealt;
  }
}

// As many streams as there are ranges, up to `streams`.
int StreamsFor(const int64_t* sizes, int count, int streams) {
  const size_t ranges = ForEachRangeOf(sizes, count, -1, 1, [](int, int64_t, size_t) {});
  return static_cast<int>(std::min(
      {ranges, static_cast<size_t>(std::max(streams, 1)), static_cast<size_t>(MostStreams)}));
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
                          int64_t largest, int streams, TReadFile* reads, TError* errors) {
  if (count > MostTablesAtOnce) std::terminate();
  int64_t sizes[MostTablesAtOnce];
  for (int i = 0; i < count; ++i) {
    errors[i] = OpenTable(directory, paths[i], slack, largest, &reads[i]);
    sizes[i] = !errors[i] ? reads[i].Status.Size : -1;
  }
  TFirstError failures[MostTablesAtOnce];  // of each file's ranges
  const int stream_count = StreamsFor(sizes, count, streams);
  auto stream = [&](int s) {
    ForEachRangeOf(sizes, count, s, stream_count, [&](int i, int64_t offset, size_t size) {
      if (failures[i].Get()) return;
      char* const data = reads[i].Data.Get() + offset;
      if (const TError error = ReadRange(reads[i].File.Get(), offset, data, size)) {
        failures[i].Set(error);
      }
    });
  };
  if (stream_count > 0) RunFileStreams<MostStreams>(stream_count, stream);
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
  TFile files[MostTablesAtOnce];
  int64_t sizes[MostTablesAtOnce];
  for (int i = 0; i < count; ++i) {
    const TLoadedTable& table = tables[i];
    bool compare = false;
    errors[i] = CheckStatus(directory, table.Path, table.Loaded, table.ReadAt, &compare);
    sizes[i] = -1;
    if (errors[i] || !compare) continue;
    const char* name = NameIn(directory, table.Path);
    errors[i] = ErrorOf(Platform().OpenRead(directory, name, files[i].Receive()));
    if (errors[i] == Errno<ENOENT>) errors[i] = Errno<EAGAIN>;
    if (!errors[i]) sizes[i] = static_cast<int64_t>(table.Size);
  }
  TFirstError failures[MostTablesAtOnce];  // of each file's ranges
  const int stream_count =
      std::min(StreamsFor(sizes, count, streams), static_cast<int>(rooms.size()));
  auto stream = [&](int s) {
    ForEachRangeOf(sizes, count, s, stream_count, [&](int i, int64_t offset, size_t size) {
      if (failures[i].Get()) return;
      const TError error = CompareRange(files[i].Get(), offset, tables[i].Data, size,
                                        rooms[static_cast<size_t>(s)], roomBytes);
      if (error) failures[i].Set(error);
    });
  };
  if (stream_count > 0) RunFileStreams<MostStreams>(stream_count, stream);
  for (int i = 0; i < count; ++i) {
    if (sizes[i] < 0 || errors[i]) continue;
    errors[i] = failures[i].Get();
    if (!errors[i]) errors[i] = CheckEnd(files[i].Get(), sizes[i], rooms[0]);
  }
}

}  // namespace resort
