// The properties of one calendar or contact item as the converters read
// them: a plain record filled from the message tree (pimout/tree_item.h).
//
// Values are kept as their bytes in the .msg layout ([MS-OXMSG] 2.4):
// fixed-size types little-endian (PT_BOOLEAN 2 bytes used, PT_LONG 4,
// PT_SYSTIME / PT_I8 8), strings as UTF-16LE (PT_UNICODE) or 8-bit
// (PT_STRING8) without a terminator, binaries as they are, multi-valued
// strings as one entry per value.  Named properties are reached through
// `named`: (property set, LID) -> the property id the message uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using PimPropertySet = std::array<uint8_t, 16>;

// The property sets of the converters, GUID bytes as stored ([MS-OXPROPS]).
extern const PimPropertySet kPimPsetidAppointment;  // {00062002-0000-0000-C000-000000000046}
extern const PimPropertySet kPimPsetidTask;         // {00062003-...}
extern const PimPropertySet kPimPsetidAddress;      // {00062004-...}
extern const PimPropertySet kPimPsetidCommon;       // {00062008-...}
extern const PimPropertySet kPimPsetidMeeting;      // {6ED8DA90-450B-101B-98DA-00AA003F1305}
extern const PimPropertySet kPimPsPublicStrings;    // {00020329-0000-0000-C000-000000000046}

struct PimValue {
  uint16_t type = 0;                         // PT_* (0x001F, 0x0003, 0x101F, ...)
  std::vector<uint8_t> bytes;                // single values
  std::vector<std::vector<uint8_t>> values;  // multi-valued types
};

struct PimProps {
  std::map<uint16_t, PimValue> byId;  // property id -> value (one type per id)
};

struct PimMessage;

struct PimAttachment {
  PimProps props;
  // An attached message (method 5), one level deep: e.g. the exception of
  // a recurring appointment ([MS-OXOCAL] 2.2.10).  Its named properties use
  // the top-level message's mapping.
  std::shared_ptr<PimMessage> embedded;
};

struct PimMessage {
  PimProps props;
  std::vector<PimProps> recipients;
  std::vector<PimAttachment> attachments;
  // (set, LID) -> property id for named properties with a numeric name,
  // (set, name) -> id for string names.
  std::map<std::pair<PimPropertySet, uint32_t>, uint16_t> namedIds;
  std::map<std::pair<PimPropertySet, std::string>, uint16_t> namedStrings;
};

// Lookups: none when absent or of another type family.
const PimValue* PimFind(const PimProps& props, uint16_t id);
const PimValue* PimFindNamed(const PimMessage& m, const PimProps& props, const PimPropertySet& set,
                             uint32_t lid);
std::optional<std::string> PimText(const PimValue* v);  // PT_UNICODE / PT_STRING8 as UTF-8
std::optional<int32_t> PimInt(const PimValue* v);       // PT_SHORT / PT_LONG / PT_BOOLEAN
std::optional<bool> PimBool(const PimValue* v);
std::optional<int64_t> PimTime(const PimValue* v);   // PT_SYSTIME: FILETIME ticks
std::optional<double> PimDouble(const PimValue* v);  // PT_DOUBLE, PT_FLOAT
const std::vector<uint8_t>* PimBinary(const PimValue* v);
std::vector<std::string> PimTexts(const PimValue* v);  // PT_MV_UNICODE / PT_MV_STRING8

// Shorthands on a message's own properties.
std::optional<std::string> PimMessageText(const PimMessage& m, uint16_t id);
std::optional<std::string> PimNamedText(const PimMessage& m, const PimPropertySet& set,
                                        uint32_t lid);

// 8-bit strings (PT_STRING8, PT_MV_STRING8) turned into UTF-16 (PT_UNICODE,
// PT_MV_UNICODE) by the message's code page (PidTagMessageCodepage, else
// PidTagInternetCodepage, else `fallbackCodepage`), in its recipients,
// attachments and attached messages too: the converters meet one form.
void PimWidenStrings(PimMessage* m, uint32_t fallbackCodepage = 1252);

// UTF-8 from UTF-16LE bytes (unpaired surrogates as U+FFFD, a trailing odd
// byte dropped) and from 8-bit text (Windows-1252).
std::string Utf8FromUtf16Bytes(const uint8_t* data, size_t length);
std::string Utf8FromCp1252(const uint8_t* data, size_t length);
