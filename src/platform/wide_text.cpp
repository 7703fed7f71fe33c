#include "platform/wide_text.h"

size_t WideLength(const uint16_t* text, size_t limit) {
  // Four units a step, one limit test per step; no unit after the
  // terminator is read (the text may end its array there).
  size_t n = 0;
  for (; limit - n >= 4; n += 4) {
    if (text[n] == 0) return n;
    if (text[n + 1] == 0) return n + 1;
    if (text[n + 2] == 0) return n + 2;
    if (text[n + 3] == 0) return n + 3;
  }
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
