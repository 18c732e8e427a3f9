#include "files/content.h"

#include <cerrno>

#include "base/digest.h"
#include "files/file.h"

namespace resort {

TError ReadContent(TFileHandle directory, const char* path, TFileContent* content) {
  *content = {};
  TFile file;
  const TError opened =
      ErrorOf(Platform().OpenRead(directory, NameIn(directory, path), file.Receive()));
  if (opened == Errno<ENOENT>) return NoError;
  // A directory (which Windows refuses to open so) or a link: no file of bytes.
  const bool no_file = opened == Errno<EISDIR> || opened == Errno<ELOOP>;
  if (opened && !no_file) return opened;
  TFileStatus status;
  if (!no_file) {
    if (const TError error = ErrorOf(Platform().Status(file.Get(), &status))) return error;
  }
  if (no_file || status.Kind != TFileKind::Regular) {
    content->Missing = false;
    content->Size = -1;  // no bytes that any record holds
    return Errno<ENODEV>;
  }
  // Only the run's thread reads files so, and before it changes any: one buffer serves.
  static char piece[64 << 10];
  TDigestStream digest;
  for (;;) {
    const int64_t got = Platform().Read(file.Get(), piece, sizeof piece);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    digest.Write(piece, static_cast<size_t>(got));
  }
  content->Missing = false;
  content->Size = digest.GetOffset();
  content->Digest = digest.Finish();
  return NoError;
}

}  // namespace resort
