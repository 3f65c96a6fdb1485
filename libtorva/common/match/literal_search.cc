#include "libtorva/common/match/literal_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SKARVEL_MATCH_X86 1
#endif

namespace torva::common::match {
namespace {

// Every search below tests the literal's first and last byte at a whole block of start positions
// at once and compares the middle only where both agree, which skips most of the candidates a
// first-byte scan would stop at. The block that would run past the last start position is moved
// back to end exactly there: positions tested twice do no harm to a yes/no answer, and no load
// leaves the text.

bool MiddleEquals(const char* at, std::string_view lit) {
  return lit.size() <= 2 || std::memcmp(at + 1, lit.data() + 1, lit.size() - 2) == 0;
}

// True when the literal starts at one of the positions at + (set bits of mask). Kept out of line
// so that the vector loops calling it hold their registers without saving them around a call.
[[gnu::noinline]] bool AnyCandidate(const char* at, uint64_t mask, std::string_view lit) {
  for (; mask != 0; mask &= mask - 1) {
    if (MiddleEquals(at + __builtin_ctzll(mask), lit)) return true;
  }
  return false;
}

[[gnu::noinline]] bool ContainsScalar(std::string_view s, std::string_view lit) {
  const size_t n = lit.size();
  const char first = lit[0];
  const char last = lit[n - 1];
  for (size_t i = 0, end = s.size() - n; i <= end; ++i) {
    if (s[i] == first && s[i + n - 1] == last && MiddleEquals(s.data() + i, lit)) return true;
  }
  return false;
}

#if defined(SKARVEL_MATCH_X86)

// Needs at least 16 start positions.
[[gnu::noinline]] bool ContainsSse2(std::string_view s, std::string_view lit) {
  const size_t n = lit.size();
  const char* p = s.data();
  const size_t candidates = s.size() - n + 1;
  const __m128i first = _mm_set1_epi8(lit[0]);
  const __m128i last = _mm_set1_epi8(lit[n - 1]);
  for (size_t i = 0;;) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    if (mask != 0 && AnyCandidate(p + i, mask, lit)) return true;
    if (i + 16 >= candidates) return false;
    i = i + 32 <= candidates ? i + 16 : candidates - 16;
  }
}

__attribute__((target("avx2"))) inline uint32_t CandidatesAvx2(const char* at, size_t n,
                                                               __m256i first, __m256i last) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + n - 1));
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
}

// Needs at least 32 start positions. Tests 64 of them per step (two 32-byte blocks), and the rest
// with one or two blocks ending at the last position, so a typical log line takes one or two steps.
__attribute__((target("avx2"))) bool ContainsAvx2(std::string_view s, std::string_view lit) {
  const size_t n = lit.size();
  const char* p = s.data();
  const size_t candidates = s.size() - n + 1;
  const __m256i first = _mm256_set1_epi8(lit[0]);
  const __m256i last = _mm256_set1_epi8(lit[n - 1]);
  size_t i = 0;
  for (; i + 64 <= candidates; i += 64) {
    const uint64_t mask = CandidatesAvx2(p + i, n, first, last) |
                          (uint64_t{CandidatesAvx2(p + i + 32, n, first, last)} << 32);
    if (mask != 0 && AnyCandidate(p + i, mask, lit)) return true;
  }
  if (i == candidates) return false;
  // Fewer than 64 positions left, and at least 32 positions lie before the end.
  const size_t tail = candidates - 32;
  uint64_t mask = CandidatesAvx2(p + tail, n, first, last);
  if (candidates - i > 32) {
    // [i, i + 32) and [tail, candidates) cover the rest; shift the tail block into place.
    mask = CandidatesAvx2(p + i, n, first, last) | (mask << (tail - i));
  } else {
    i = tail;
  }
  return mask != 0 && AnyCandidate(p + i, mask, lit);
}

// Zero (no AVX2) for a search made during another file's static initialization.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

#endif

}  // namespace

bool Contains(std::string_view s, std::string_view lit) {
  const size_t n = lit.size();
  if (n == 0) return true;
  if (n > s.size()) return false;
  if (n == 1) return std::memchr(s.data(), lit[0], s.size()) != nullptr;
#if defined(SKARVEL_MATCH_X86)
  const size_t candidates = s.size() - n + 1;
  if (candidates >= 32 && kHasAvx2) return ContainsAvx2(s, lit);
  if (candidates >= 16) return ContainsSse2(s, lit);
#endif
  return ContainsScalar(s, lit);
}

}  // namespace torva::common::match
