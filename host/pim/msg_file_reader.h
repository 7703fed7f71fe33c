// A PimMessage from a message file ([MS-OXMSG]) read with libgsf: the
// top-level properties, recipients, attachments (their data too) and the
// named-property mapping.  Kept minimal (no embedded messages, no OLE
// attachments' storages): it serves the converters until the message tree
// of host/message/ is the input.
//
//   __properties_version1.0   header (32 bytes top level, 8 in recipient and
//                             attachment storages), then 16-byte entries:
//                             u32 tag, u32 flags, 8 bytes value or size
//   __substg1.0_TTTTTTTT      a variable-length value; multi-valued strings:
//                             a length stream and -0000000N value streams
//   __recip_version1.0_#N, __attach_version1.0_#N   the sub-objects
//   __nameid_version1.0       GUID stream 0x0002, entry stream 0x0003
//                             (u32 LID or string offset, u16 kind = GUID
//                             index x 2 + string flag, u16 number), string
//                             stream 0x0004 (u32 length, UTF-16 name)
#pragma once

#include <string>

#include "pim/pim_message.h"

[[nodiscard]] bool PimReadMessageFile(const std::string& path, PimMessage* out, std::string* error);
// The same from the file's bytes.
[[nodiscard]] bool PimReadMessageBytes(const uint8_t* data, size_t length, PimMessage* out,
                                    std::string* error);
