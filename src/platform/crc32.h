// The CRC-32 of [MS-PST] 5.3 (reflected polynomial 0xEDB88320, initial
// value 0, no final inversion): the store's password checksum, and the name
// checksum of a message file's named-property hash buckets ([MS-OXMSG]
// 2.2.3.1.2), which is computed the same way.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t StoreCrc32(const void* bytes, size_t count);
