// A 64-bit digest of a file's bytes, to tell later whether a file still holds the bytes a run
// saw, whatever happened to its name, its identity or its times meanwhile.
//
// The file is cut into blocks of DigestBlockBytes at fixed offsets; each block's hash depends on
// its bytes, its length and its place, and the digest is made of the sum of the blocks' hashes
// and the file's size. So the blocks may be hashed in any order, on any thread, from whatever
// pieces hold them: a table read whole, the chunks of a new table as they are filled, a file
// read back in pieces. The hash mixes every byte into 64 bits: a game's edit, a restore of
// other bytes or a cut-short file shows; it is no defence against someone who sets out to make
// two files look alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resort {

constexpr size_t DigestBlockBytes = 1024;

// The sum of the hashes of blocks of one file.
class TDigestSum {
 public:
  // Adds the blocks of bytes [offset, offset + size) of the file: `offset` is a multiple of
  // DigestBlockBytes, and so is `size` unless these bytes end the file.
  void AddBlocks(int64_t offset, const char* bytes, size_t size);
  void Add(const TDigestSum& other) { Sum += other.Sum; }
  // The digest of a file of `size` bytes once every one of its blocks has been added.
  uint64_t Finish(int64_t size) const;

 private:
  uint64_t Sum = 0;
};

// The digest of a file's bytes held whole.
uint64_t DigestOf(const char* bytes, size_t size);

// The digest of bytes that come in order, in pieces of any size, from offset `start` of a file
// on: the blocks it gets whole are hashed as they come, and the bytes of a block it gets only in
// part (one cut by `start`, and the last) are kept, so that the pieces of one file written in
// stretches by several threads can be joined (TDigestJoin). Holds no more than two blocks.
class TDigestStream {
 public:
  explicit TDigestStream(int64_t start = 0);
  void Write(const char* bytes, size_t size);
  // Where the next byte goes.
  int64_t GetOffset() const { return Offset; }
  // For a stream that began at 0 and has had the whole file: its digest.
  uint64_t Finish() const;

 private:
  friend class TDigestJoin;
  void Take(const char* bytes, size_t size);
  int64_t Start = 0;
  int64_t Offset = 0;
  TDigestSum Sum;
  // The bytes from Start to the first block boundary after it, when Start is not one.
  char Head[DigestBlockBytes];
  size_t HeadBytes = 0;
  // The bytes of the block under way.
  char Tail[DigestBlockBytes];
  size_t TailBytes = 0;
};

// The digest of a file from the streams that had its stretches, joined in the order of their
// offsets, the first at 0, each beginning where the one before ended.
class TDigestJoin {
 public:
  void Join(const TDigestStream& stretch);
  // The digest of the file, once its last stretch is joined.
  uint64_t Finish() const;

 private:
  TDigestStream Whole;
};

// Which code hashes whole blocks: the fastest that this processor runs, or the plain one that
// every processor runs; both give the same hashes. For tests.
enum class TBlockHashing { Fastest, Plain };
void SetBlockHashing(TBlockHashing hashing);

}  // namespace resort
