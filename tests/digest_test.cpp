// The digest of a file's bytes: the same however its bytes are cut into pieces and whichever
// code hashes them, and different for different bytes.
#include "base/digest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace resort {
namespace {

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Sizes about the block boundaries, and a few blocks more.
const size_t Sizes[] = {0,    1,    63,   64,   65,   1023,          1024,      1025,
                        2047, 2048, 2049, 5000, 4096, 64 * 1024 + 7, 300 * 1024};

uint64_t InPieces(const std::string& bytes, unsigned seed) {
  std::mt19937 random(seed);
  TDigestStream stream;
  for (size_t done = 0; done < bytes.size();) {
    const size_t piece = std::min<size_t>(bytes.size() - done, random() % 3000);
    stream.Write(bytes.data() + done, piece);
    done += piece;
  }
  return stream.Finish();
}

TEST(Digest, IsTheSameHoweverTheBytesArePieced) {
  for (size_t size : Sizes) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const uint64_t whole = DigestOf(bytes.data(), bytes.size());
    for (unsigned seed = 1; seed <= 20; ++seed) {
      EXPECT_EQ(InPieces(bytes, seed), whole) << size << ", seed " << seed;
    }
    // Blocks summed in any order, as the workers sum a table's ranges.
    TDigestSum backwards;
    for (size_t block = (size + DigestBlockBytes - 1) / DigestBlockBytes; block-- > 0;) {
      const size_t at = block * DigestBlockBytes;
      backwards.AddBlocks(static_cast<int64_t>(at), bytes.data() + at,
                          std::min(DigestBlockBytes, size - at));
    }
    EXPECT_EQ(backwards.Finish(static_cast<int64_t>(size)), whole) << size;
  }
}

TEST(Digest, EveryProcessorHashesAlike) {
  for (size_t size : Sizes) {
    const std::string bytes = RandomBytes(size, 99);
    SetBlockHashing(TBlockHashing::Plain);
    const uint64_t plain = DigestOf(bytes.data(), bytes.size());
    SetBlockHashing(TBlockHashing::Fastest);
    EXPECT_EQ(DigestOf(bytes.data(), bytes.size()), plain) << size;
  }
}

TEST(Digest, TellsOtherBytesApart) {
  const std::string bytes = RandomBytes(5 * DigestBlockBytes + 300, 5);
  const uint64_t digest = DigestOf(bytes.data(), bytes.size());
  auto differs = [&](const std::string& other, const std::string& what) {
    EXPECT_NE(DigestOf(other.data(), other.size()), digest) << what;
  };
  // Each byte changed by one bit, and by every value at a few places.
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      differs(changed, "byte " + std::to_string(at) + " bit " + std::to_string(bit));
    }
  }
  for (size_t at : {size_t{0}, size_t{1023}, size_t{1024}, bytes.size() - 1}) {
    for (int value = 0; value < 256; ++value) {
      if (static_cast<char>(value) == bytes[at]) continue;
      std::string changed = bytes;
      changed[at] = static_cast<char>(value);
      differs(changed, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
  // Two blocks swapped, two lines swapped within a block, bytes added or cut at the end.
  std::string swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + DigestBlockBytes,
                   swapped.begin() + DigestBlockBytes);
  differs(swapped, "blocks swapped");
  std::string lines = bytes;
  std::swap_ranges(lines.begin() + 10, lines.begin() + 20, lines.begin() + 30);
  differs(lines, "lines swapped");
  differs(bytes + '\0', "a NUL added");
  differs(bytes.substr(0, bytes.size() - 1), "the last byte cut");
  differs(std::string(bytes.size(), '\0'), "NUL bytes");
  EXPECT_NE(DigestOf("", 0), DigestOf("\0", 1));
}

}  // namespace
}  // namespace resort
