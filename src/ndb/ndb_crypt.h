// Block decodings of [MS-PST] 5.1 (permutative) and 5.2 (cyclic), in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndb/crypt_tables.h"

// Each byte b becomes mpbbI[b].
void DecodePermutative(uint8_t* data, uint32_t length);
// The cyclic decoding keyed by the low 32 bits of the BID the block was
// requested with.
void DecodeCyclic(uint8_t* data, uint32_t length, uint32_t key);
