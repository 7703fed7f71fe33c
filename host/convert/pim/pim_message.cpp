#include "pim/pim_message.h"

#include <cstring>

#include "base/utf.h"
#include "decode/text_decode.h"

const PimPropertySet kPimPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const PimPropertySet kPimPsetidTask = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const PimPropertySet kPimPsetidAddress = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const PimPropertySet kPimPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const PimPropertySet kPimPsetidMeeting = {0x90, 0xDA, 0xD8, 0x6E, 0x0B, 0x45, 0x1B, 0x10,
                                          0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05};
const PimPropertySet kPimPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

namespace {

uint64_t LittleEndian(const std::vector<uint8_t>& b, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

std::string DecodeUnits(const std::u16string& units, bool bytes) {
  thread_local TextDecoder wide, narrow;
  thread_local bool ready = false;
  if (!ready) {
    std::string error;
    ready = wide.Init(0x14B00000, &error) && narrow.InitBytes(kDefaultAnsiCodepage, &error);
    if (!ready) return {};
  }
  return bytes ? narrow.Decode(units) : wide.Decode(units);
}

}  // namespace

std::string Utf8FromUtf16Bytes(const uint8_t* data, size_t length) {
  std::u16string units(length / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  while (!units.empty() && units.back() == 0) units.pop_back();
  return DecodeUnits(units, false);
}

std::string Utf8FromCp1252(const uint8_t* data, size_t length) {
  std::u16string units(data, data + length);
  while (!units.empty() && units.back() == 0) units.pop_back();
  return DecodeUnits(units, true);
}

const PimValue* PimFind(const PimProps& props, uint16_t id) {
  const auto it = props.byId.find(id);
  return it == props.byId.end() ? nullptr : &it->second;
}

const PimValue* PimFindNamed(const PimMessage& m, const PimProps& props, const PimPropertySet& set,
                             uint32_t lid) {
  const auto it = m.namedIds.find({set, lid});
  return it == m.namedIds.end() ? nullptr : PimFind(props, it->second);
}

std::optional<std::string> PimText(const PimValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == 0x001F) return Utf8FromUtf16Bytes(v->bytes.data(), v->bytes.size());
  if (v->type == 0x001E) return Utf8FromCp1252(v->bytes.data(), v->bytes.size());
  return std::nullopt;
}

std::optional<int32_t> PimInt(const PimValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == 0x0003) return static_cast<int32_t>(LittleEndian(v->bytes, 4));
  if (v->type == 0x0002) return static_cast<int16_t>(LittleEndian(v->bytes, 2));
  if (v->type == 0x000B) return LittleEndian(v->bytes, 2) != 0 ? 1 : 0;
  return std::nullopt;
}

std::optional<bool> PimBool(const PimValue* v) {
  const auto i = PimInt(v);
  if (!i) return std::nullopt;
  return *i != 0;
}

std::optional<int64_t> PimTime(const PimValue* v) {
  if (v == nullptr || v->type != 0x0040 || v->bytes.size() < 8) return std::nullopt;
  return static_cast<int64_t>(LittleEndian(v->bytes, 8));
}

std::optional<double> PimDouble(const PimValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == 0x0005 && v->bytes.size() >= 8) {
    double d;
    std::memcpy(&d, v->bytes.data(), 8);
    return d;
  }
  if (v->type == 0x0004 && v->bytes.size() >= 4) {
    float f;
    std::memcpy(&f, v->bytes.data(), 4);
    return f;
  }
  return std::nullopt;
}

const std::vector<uint8_t>* PimBinary(const PimValue* v) {
  return v != nullptr && v->type == 0x0102 ? &v->bytes : nullptr;
}

std::vector<std::string> PimTexts(const PimValue* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& b : v->values) {
    if (v->type == 0x101F)
      out.push_back(Utf8FromUtf16Bytes(b.data(), b.size()));
    else if (v->type == 0x101E)
      out.push_back(Utf8FromCp1252(b.data(), b.size()));
  }
  return out;
}

std::optional<std::string> PimMessageText(const PimMessage& m, uint16_t id) {
  return PimText(PimFind(m.props, id));
}

std::optional<std::string> PimNamedText(const PimMessage& m, const PimPropertySet& set,
                                        uint32_t lid) {
  return PimText(PimFindNamed(m, m.props, set, lid));
}

namespace {

// 8-bit strings (PT_STRING8, PT_MV_STRING8) as UTF-16 (PT_UNICODE,
// PT_MV_UNICODE), decoded by the message's code page: PidTagMessageCodepage,
// else PidTagInternetCodepage, else Windows-1252.  Readers then meet one
// string form only.
void WidenStrings(PimProps* props, uint32_t codepage) {
  TextDecoder decoder;
  std::string error;
  if (!decoder.InitBytes(codepage, &error) && !decoder.InitBytes(kDefaultAnsiCodepage, &error))
    return;
  const auto widen = [&](std::vector<uint8_t>* b) {
    const std::string utf8 = decoder.Decode(std::u16string(b->begin(), b->end()));
    const std::u16string units = Utf16FromUtf8(utf8);
    b->clear();
    for (char16_t u : units) {
      b->push_back(static_cast<uint8_t>(u & 0xFF));
      b->push_back(static_cast<uint8_t>(u >> 8));
    }
  };
  for (auto& [id, v] : props->byId) {
    if (v.type == 0x001E) {
      widen(&v.bytes);
      v.type = 0x001F;
    } else if (v.type == 0x101E) {
      for (auto& value : v.values) {
        while (!value.empty() && value.back() == 0) value.pop_back();
        widen(&value);
      }
      v.type = 0x101F;
    }
  }
}

uint32_t MessageCodepage(const PimProps& props, uint32_t fallback) {
  for (uint16_t id : {uint16_t{0x3FFD}, uint16_t{0x3FDE}}) {
    const auto cp = PimInt(PimFind(props, id));
    if (cp && *cp > 0 && CodepageKnown(static_cast<uint32_t>(*cp)))
      return static_cast<uint32_t>(*cp);
  }
  return fallback;
}

}  // namespace

void PimWidenStrings(PimMessage* m, uint32_t fallbackCodepage) {
  const uint32_t codepage = MessageCodepage(m->props, fallbackCodepage);
  WidenStrings(&m->props, codepage);
  for (auto& r : m->recipients) WidenStrings(&r, codepage);
  for (auto& a : m->attachments) {
    WidenStrings(&a.props, codepage);
    if (a.embedded) PimWidenStrings(a.embedded.get(), codepage);
  }
}
