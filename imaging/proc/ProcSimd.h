#pragma once

// Vector helpers shared by the filters' own vector roads (private to imaging/proc/). Each
// road is chosen at run time (__builtin_cpu_supports and ieproc::VectorBits), so these carry
// target attributes instead of needing the whole program built for them.

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

#include "imaging/buffer/IEDefs.h"

namespace ieproc::simd {

/// Shuffle masks between three 16-byte words of pixels (blue, green, red, blue, ...) and one
/// word per channel: Split[c][w] picks channel c's bytes out of word w, Join[w][c] puts them
/// back into word w. Lanes of 0x80 give zero.
struct TShuffleMasks {
  alignas(16) uint8_t Split[3][3][16];
  alignas(16) uint8_t Join[3][3][16];
  constexpr TShuffleMasks() : Split{}, Join{} {
    for (int c = 0; c < 3; ++c)
      for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 16; ++i) {
          const int from = 3 * i + c - 16 * w;  // pixel i's channel c within word w
          Split[c][w][i] = from >= 0 && from < 16 ? uint8_t(from) : 0x80;
          const int k = 16 * w + i;  // byte k of the pixels is channel k % 3 of pixel k / 3
          Join[w][c][i] = k % 3 == c ? uint8_t(k / 3) : 0x80;
        }
  }
};
inline constexpr TShuffleMasks kShuffle;

__attribute__((target("avx2"))) inline __m128i Mask(const uint8_t (&m)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

/// Blue, green and red of the 16 pixels at p, one byte a pixel.
__attribute__((target("avx2"))) inline void SplitPixels(const TRGB* p, __m128i& b, __m128i& g,
                                                        __m128i& r) {
  const uint8_t* q = reinterpret_cast<const uint8_t*>(p);
  const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const __m128i w2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32));
  __m128i* out[3] = {&b, &g, &r};
  for (int c = 0; c < 3; ++c)
    *out[c] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(w0, Mask(kShuffle.Split[c][0])),
                                        _mm_shuffle_epi8(w1, Mask(kShuffle.Split[c][1]))),
                           _mm_shuffle_epi8(w2, Mask(kShuffle.Split[c][2])));
}

/// The 16 pixels at p from their channels.
__attribute__((target("avx2"))) inline void JoinPixels(TRGB* p, __m128i b, __m128i g, __m128i r) {
  uint8_t* q = reinterpret_cast<uint8_t*>(p);
  for (int w = 0; w < 3; ++w)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * w),
                     _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, Mask(kShuffle.Join[w][0])),
                                               _mm_shuffle_epi8(g, Mask(kShuffle.Join[w][1]))),
                                  _mm_shuffle_epi8(r, Mask(kShuffle.Join[w][2]))));
}

/// Eight lanes of 0..255 from each of lo and hi as 16 bytes, in lane order.
__attribute__((target("avx2"))) inline __m128i PackBytes(__m256i lo, __m256i hi) {
  const __m128i a = _mm_packus_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
  const __m128i b = _mm_packus_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
  return _mm_packus_epi16(a, b);
}

}  // namespace ieproc::simd

#endif
