// Entry ids of distribution-list members.
//
// One-off entry id ([MS-OXCDATA] 2.2.5.1): u32 flags, ProviderUID
// 812B1FA4-BEA3-1019-9D6E-00DD010F5402, u16 version, u16 flags (0x8000:
// the strings are UTF-16), then display name, address type and address,
// each NUL-terminated.
// Wrapped entry id ([MS-OXOCNTC] 2.2.2.2.1): u32 flags, ProviderUID
// C091ADD3-519D-CF11-A4A9-00AA0047FAA4, u8 type (low bits 3, 4, 5: the
// contact's Email1, Email2, Email3; 6: a distribution list), then the
// wrapped message entry id: u32 flags, 16-byte store uid, u32 node id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct OneOffEntry {
  std::string displayName, addressType, address;  // UTF-8
};
struct WrappedEntry {
  int emailSlot = 0;  // 1-3 for a contact's address; 0 for another kind
  uint32_t nodeId = 0;
};

std::optional<OneOffEntry> ParseOneOffEntryId(const uint8_t* data, size_t length);
std::optional<WrappedEntry> ParseWrappedEntryId(const uint8_t* data, size_t length);
