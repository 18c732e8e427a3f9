#include "base/digest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define RESORT_X86 1
#endif

namespace resort {
namespace {

// A block is hashed as 16 stripes of 64 bytes; each stripe's eight 64-bit words go into eight
// lanes of sums: lane i adds the product of the two halves of word i mixed with a key of the
// stripe's own, and word i ^ 1 itself, so that no word is lost where its product is 0.
constexpr size_t StripeBytes = 64;
constexpr size_t Stripes = DigestBlockBytes / StripeBytes;
constexpr int Lanes = 8;

constexpr uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

struct TKeys {
  uint64_t Stripe[Stripes * Lanes];
  uint64_t Start[Lanes];
  uint64_t Fold[Lanes];
};

constexpr TKeys MakeKeys() {
  TKeys keys{};
  uint64_t state = 0x7265736F72742031u;  // "resort 1"
  for (uint64_t& key : keys.Stripe) key = SplitMix(state);
  for (uint64_t& key : keys.Start) key = SplitMix(state);
  for (uint64_t& key : keys.Fold) key = SplitMix(state);
  return keys;
}

alignas(32) constexpr TKeys Keys = MakeKeys();

uint64_t Load64(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

void PlainStripe(uint64_t* lanes, const char* stripe, size_t s) {
  uint64_t words[Lanes];
  for (int i = 0; i < Lanes; ++i) words[i] = Load64(stripe + 8 * i);
  for (int i = 0; i < Lanes; ++i) {
    const uint64_t mixed = words[i] ^ Keys.Stripe[s * Lanes + i];
    lanes[i] += (mixed & 0xFFFFFFFFu) * (mixed >> 32) + words[i ^ 1];
  }
}

void PlainStripes(uint64_t* lanes, const char* block) {
  for (size_t s = 0; s < Stripes; ++s) PlainStripe(lanes, block + s * StripeBytes, s);
}

#if RESORT_X86
// The same sums, four lanes an instruction.
__attribute__((target("avx2"))) void WideStripes(uint64_t* lanes, const char* block) {
  __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4));
  for (size_t s = 0; s < Stripes; ++s) {
    const char* stripe = block + s * StripeBytes;
    const uint64_t* key = Keys.Stripe + s * Lanes;
    const __m256i words0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe));
    const __m256i words1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stripe + 32));
    const __m256i mixed0 =
        _mm256_xor_si256(words0, _mm256_load_si256(reinterpret_cast<const __m256i*>(key)));
    const __m256i mixed1 =
        _mm256_xor_si256(words1, _mm256_load_si256(reinterpret_cast<const __m256i*>(key + 4)));
    // The low half of each word times its high half; then each word's neighbour in its pair.
    const __m256i product0 = _mm256_mul_epu32(mixed0, _mm256_shuffle_epi32(mixed0, 0x31));
    const __m256i product1 = _mm256_mul_epu32(mixed1, _mm256_shuffle_epi32(mixed1, 0x31));
    low = _mm256_add_epi64(low, _mm256_add_epi64(product0, _mm256_shuffle_epi32(words0, 0x4E)));
    high = _mm256_add_epi64(high, _mm256_add_epi64(product1, _mm256_shuffle_epi32(words1, 0x4E)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), high);
}

// Whether the processor has AVX2 and the system saves its registers. Asked with three
// instructions of its own, once, when a file first reaches WideFrom blocks: each cpuid stops a
// virtual machine for microseconds, and the C runtime's own inquiry (__builtin_cpu_supports)
// runs a dozen of them at every start, small runs' included.
bool HasWideStripes() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool avx = (ecx & bit_AVX) && (ecx & bit_OSXSAVE);
    if (!avx || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ebx & bit_AVX2)) {
      return false;
    }
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 6) == 6;  // the SSE and AVX states
  }();
  return has;
}
#endif

// Blocks below this index are hashed plainly: a small file costs no inquiry of the processor.
constexpr uint64_t WideFrom = 64;

TBlockHashing Hashing = TBlockHashing::Fastest;

void WholeStripes(uint64_t* lanes, const char* block, uint64_t index) {
#if RESORT_X86
  if (Hashing == TBlockHashing::Fastest && index >= WideFrom && HasWideStripes()) {
    WideStripes(lanes, block);
    return;
  }
#endif
  PlainStripes(lanes, block);
}

__extension__ typedef unsigned __int128 TWideProduct;

uint64_t FoldProduct(uint64_t a, uint64_t b) {
  const TWideProduct product = static_cast<TWideProduct>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t Avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 33;
  return h;
}

// The hash of block number `index`, of `size` bytes (DigestBlockBytes but for a file's last).
uint64_t BlockHash(const char* block, size_t size, uint64_t index) {
  uint64_t lanes[Lanes];
  std::memcpy(lanes, Keys.Start, sizeof lanes);
  if (size == DigestBlockBytes) {
    WholeStripes(lanes, block, index);
  } else {
    size_t s = 0;
    for (; (s + 1) * StripeBytes <= size; ++s) PlainStripe(lanes, block + s * StripeBytes, s);
    if (s * StripeBytes < size) {
      char last[StripeBytes] = {};
      std::memcpy(last, block + s * StripeBytes, size - s * StripeBytes);
      PlainStripe(lanes, last, s);
    }
  }
  uint64_t h = size * 0x9E3779B185EBCA87u + index * 0xC2B2AE3D27D4EB4Fu;
  for (int i = 0; i < Lanes; i += 2) {
    h += FoldProduct(lanes[i] ^ Keys.Fold[i], lanes[i + 1] ^ Keys.Fold[i + 1]);
  }
  return Avalanche(h);
}

}  // namespace

void SetBlockHashing(TBlockHashing hashing) {
  Hashing = hashing;
}

void TDigestSum::AddBlocks(int64_t offset, const char* bytes, size_t size) {
  uint64_t index = static_cast<uint64_t>(offset) / DigestBlockBytes;
  for (size_t done = 0; done < size; done += DigestBlockBytes, ++index) {
    Sum += BlockHash(bytes + done, std::min(DigestBlockBytes, size - done), index);
  }
}

uint64_t TDigestSum::Finish(int64_t size) const {
  return Avalanche(Sum ^ Avalanche(static_cast<uint64_t>(size) + 0x243F6A8885A308D3u));
}

uint64_t DigestOf(const char* bytes, size_t size) {
  TDigestSum sum;
  sum.AddBlocks(0, bytes, size);
  return sum.Finish(static_cast<int64_t>(size));
}

// Whole blocks are hashed at once (when no block is under way), the rest kept.
void TDigestStream::Write(const char* bytes, size_t size) {
  while (size > 0) {
    if (TailBytes == 0 && size >= DigestBlockBytes) {
      const size_t whole = size / DigestBlockBytes * DigestBlockBytes;
      Sum.AddBlocks(Offset, bytes, whole);
      Offset += static_cast<int64_t>(whole);
      bytes += whole;
      size -= whole;
      continue;
    }
    const size_t taken = std::min(size, DigestBlockBytes - TailBytes);
    std::memcpy(Tail + TailBytes, bytes, taken);
    TailBytes += taken;
    Offset += static_cast<int64_t>(taken);
    bytes += taken;
    size -= taken;
    if (TailBytes == DigestBlockBytes) {
      Sum.AddBlocks(Offset - static_cast<int64_t>(DigestBlockBytes), Tail, DigestBlockBytes);
      TailBytes = 0;
    }
  }
}

uint64_t TDigestStream::Finish() const {
  TDigestSum sum = Sum;
  sum.AddBlocks(Offset - static_cast<int64_t>(TailBytes), Tail, TailBytes);
  return sum.Finish(Offset);
}

}  // namespace resort
