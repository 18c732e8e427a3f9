// What a file under a name holds now, by its bytes alone, against the size of bytes that a
// commit record tells: whether it begins with those bytes, and what follows them.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace resort {

// A file read whole: the digest of its first HeadSize bytes (as the digest of a file of that
// size, which a record holds), the lines among them, and every byte after them.
struct TFileBytes {
  bool Missing = true;  // nothing has the name
  TFileKind Kind = TFileKind::Other;
  TFileStatus Status;  // the file as it was opened, when it is a regular file
  int64_t Size = 0;
  int64_t HeadSize = 0;
  uint64_t HeadDigest = 0;  // valid when Size >= HeadSize
  int64_t HeadLines = 0;    // the LF bytes of the head
  std::vector<char> Tail;   // the bytes after the head
};

// Reads the file under `path` (in `directory`, see NameIn) whole, without following a link,
// taking the digest of its first `headSize` bytes; Missing when nothing has the name. A name
// that holds no regular file (a link, a directory, a FIFO) gives its Kind and no bytes. Gives
// the error that kept it from being read.
TError ReadFileBytes(TFileHandle directory, const char* path, int64_t headSize, TFileBytes* bytes);

// The number of LF bytes in a stretch of bytes.
int64_t CountLines(const char* bytes, size_t size);

}  // namespace resort
