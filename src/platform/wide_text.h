// Small helpers over zero-terminated UTF-16 text held in uint16_t arrays.
#pragma once

#include <cstddef>
#include <cstdint>

// Units before the terminator, looking at no more than `limit` units.
size_t WideLength(const uint16_t* text, size_t limit);

// Copies at most capacity - 1 units and always terminates (capacity > 0).
void WideCopy(uint16_t* dest, size_t capacity, const uint16_t* src);

// Widens 8-bit text byte by byte (no code page) into dest, terminated.
void WideFromNarrow(uint16_t* dest, size_t capacity, const char* src);
