#include "platform/wide_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

size_t WideLength(const uint16_t* text, size_t limit) {
  size_t n = 0;
#if defined(__SSE2__)
  // Eight units at a time while all eight lie within the limit.
  const __m128i zero = _mm_setzero_si128();
  for (; limit - n >= 8; n += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + n));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zero));
    if (mask != 0) return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  while (n < limit && text[n] != 0) ++n;
  return n;
}

void WideCopy(uint16_t* dest, size_t capacity, const uint16_t* src) {
  if (capacity == 0) return;
  size_t i = 0;
  for (; i + 1 < capacity && src[i] != 0; ++i) dest[i] = src[i];
  dest[i] = 0;
}

void WideFromNarrow(uint16_t* dest, size_t capacity, const char* src) {
  if (capacity == 0) return;
  size_t i = 0;
  for (; i + 1 < capacity && src[i] != 0; ++i) dest[i] = static_cast<uint8_t>(src[i]);
  dest[i] = 0;
}
