// Unsigned 32-bit lanes to float for the AVX2 kernels.
#pragma once

#include <immintrin.h>

#include "similarity/target_region.hpp"

PIROVEX_TARGET_REGION_BEGIN("avx2")

namespace pirovex::similarity {

// Correctly rounded like a scalar conversion, also for counts of 2^31 and up:
// both 16-bit halves convert exactly, so only the final sum rounds.
inline __m128 unsigned_to_float(__m128i values) {
  const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(values, 16));
  const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(values, _mm_set1_epi32(0xffff)));
  return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
}

inline __m256 unsigned_to_float(__m256i values) {
  const __m256 high = _mm256_cvtepi32_ps(_mm256_srli_epi32(values, 16));
  const __m256 low = _mm256_cvtepi32_ps(_mm256_and_si256(values, _mm256_set1_epi32(0xffff)));
  return _mm256_add_ps(_mm256_mul_ps(high, _mm256_set1_ps(65536.0f)), low);
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
