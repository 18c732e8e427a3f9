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

// The digest of a file's bytes as they come in order, in pieces of any size, from its first byte
// on: the blocks it gets whole are hashed as they come, and the bytes of the block under way are
// kept. Holds no more than one block.
class TDigestStream {
 public:
  void Write(const char* bytes, size_t size);
  // Where the next byte goes.
  int64_t GetOffset() const { return Offset; }
  // The digest of the bytes so far, as a file of them.
  uint64_t Finish() const;

 private:
  int64_t Offset = 0;
  TDigestSum Sum;
  // The bytes of the block under way.
  char Tail[DigestBlockBytes];
  size_t TailBytes = 0;
};

// Which code hashes whole blocks: the fastest that this processor runs, or the plain one that
// every processor runs; both give the same hashes. For tests.
enum class TBlockHashing { Fastest, Plain };
void SetBlockHashing(TBlockHashing hashing);

}  // namespace resort
