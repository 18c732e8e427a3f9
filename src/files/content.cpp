#include "files/content.h"

#include <algorithm>
#include <cerrno>

#include "base/digest.h"
#include "files/file.h"

namespace resort {

int64_t CountLines(const char* bytes, size_t size) {
  return std::count(bytes, bytes + size, '\n');
}

TError ReadFileBytes(TFileHandle directory, const char* path, int64_t headSize, TFileBytes* bytes) {
  *bytes = {};
  bytes->HeadSize = headSize;
  TFile file;
  const TError opened =
      ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()));
  if (opened == Errno<ENOENT>) return NoError;
  bytes->Missing = false;
  // Windows refuses to open a directory so, no system opens a link so, and a socket refuses
  // every open.
  if (opened == Errno<EISDIR> || opened == Errno<ELOOP> || opened == Errno<ENXIO>) {
    bytes->Kind = opened == Errno<EISDIR>  ? TFileKind::Directory
                  : opened == Errno<ELOOP> ? TFileKind::Symlink
                                           : TFileKind::Other;
    return NoError;
  }
  if (opened) return opened;
  if (const TError error = ErrorOf(Platform().Status(file.Get(), &bytes->Status))) return error;
  bytes->Kind = bytes->Status.Kind;
  if (bytes->Kind != TFileKind::Regular) return NoError;
  // Only the run's thread reads files so, and before it changes any: one buffer serves.
  static char piece[64 << 10];
  TDigestStream head;
  for (;;) {
    const int64_t got = Platform().Read(file.Get(), piece, sizeof piece);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    const size_t length = static_cast<size_t>(got);
    const size_t in_head =
        static_cast<size_t>(std::clamp<int64_t>(headSize - head.GetOffset(), 0, got));
    head.Write(piece, in_head);
    bytes->HeadLines += CountLines(piece, in_head);
    bytes->Tail.insert(bytes->Tail.end(), piece + in_head, piece + length);
  }
  bytes->Size = head.GetOffset() + static_cast<int64_t>(bytes->Tail.size());
  bytes->HeadDigest = head.Finish();
  return NoError;
}

}  // namespace resort
