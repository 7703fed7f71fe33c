#include "vcard/contact_card.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "pim/civil_time.h"
#include "pim/pim_kind.h"
#include "vcard/entry_ids.h"
#include "vcard/vcard_lines.h"

namespace {

// Tagged properties.
constexpr uint16_t kMessageClass = 0x001A, kNormalizedSubject = 0x0E1D, kBody = 0x1000,
                   kDisplayName = 0x3001, kLastModified = 0x3008, kSearchKey = 0x300B,
                   kGeneration = 0x3A05, kGivenName = 0x3A06, kSurname = 0x3A11, kCompany = 0x3A16,
                   kTitle = 0x3A17, kDepartment = 0x3A18, kWedding = 0x3A41, kBirthday = 0x3A42,
                   kMiddleName = 0x3A44, kPrefix = 0x3A45, kProfession = 0x3A46, kGender = 0x3A4D,
                   kNickname = 0x3A4F, kPersonalHomePage = 0x3A50, kBusinessHomePage = 0x3A51,
                   kAttachData = 0x3701, kAttachExtension = 0x3703, kAttachMime = 0x370E,
                   kContactPhoto = 0x7FFF;
// PSETID_Address.
constexpr uint32_t kFileUnder = 0x8005, kImAddress = 0x8062, kOneOffMembers = 0x8054,
                   kMembers = 0x8055;

struct Phone {
  uint16_t id;
  const char* v4;  // TYPE of vCard 4.0
  const char* v3;  // TYPE of vCard 3.0
};
const Phone kPhones[] = {
    {0x3A08, "work,voice", "WORK,VOICE"},
    {0x3A1B, "work,voice", "WORK,VOICE"},
    {0x3A09, "home,voice", "HOME,VOICE"},
    {0x3A2F, "home,voice", "HOME,VOICE"},
    {0x3A1C, "cell,voice", "CELL,VOICE"},
    {0x3A24, "work,fax", "WORK,FAX"},
    {0x3A25, "home,fax", "HOME,FAX"},
    {0x3A23, "fax", "FAX"},
    {0x3A21, "pager", "PAGER"},
    {0x3A1E, "voice,x-car", "CAR,VOICE"},
    {0x3A02, "voice,x-callback", "VOICE,X-CALLBACK"},
    {0x3A2E, "voice,x-assistant", "VOICE,X-ASSISTANT"},
    {0x3A57, "work,voice,x-company", "WORK,VOICE,X-COMPANY"},
    {0x3A2D, "voice,x-isdn", "ISDN"},
    {0x3A1F, "voice", "VOICE"},
    {0x3A1A, "voice", "VOICE,PREF"},
    {0x3A1D, "voice,x-radio", "VOICE,X-RADIO"},
    {0x3A2C, "x-telex", "X-TELEX"},
    {0x3A4B, "textphone", "X-TTYTDD"},
};

struct Address {
  const char* type;  // "work", "home", "" (other)
  // PO box, street, locality, region, postal code, country.
  uint32_t pobox, street, city, state, code, country;
  bool named;  // the fields are PSETID_Address LIDs
};
const Address kAddresses[] = {
    {"work", 0x804A, 0x8045, 0x8046, 0x8047, 0x8048, 0x8049, true},
    {"work", 0x3A2B, 0x3A29, 0x3A27, 0x3A28, 0x3A2A, 0x3A26, false},
    {"home", 0x3A5E, 0x3A5D, 0x3A59, 0x3A5C, 0x3A5B, 0x3A5A, false},
    {"", 0x3A64, 0x3A63, 0x3A5F, 0x3A62, 0x3A61, 0x3A60, false},
};

struct Card {
  const PimMessage& m;
  const CardOptions& o;
  CardText* out;
  bool v4() const { return o.version == VcardVersion::k40; }
  std::optional<std::string> Text(uint16_t id) { return Cut(PimText(PimFind(m.props, id)), id); }
  std::optional<std::string> Named(uint32_t lid) {
    return Cut(PimText(PimFindNamed(m, m.props, kPimPsetidAddress, lid)), 0x8000);
  }
  // Empty strings count as absent.
  std::optional<std::string> Cut(std::optional<std::string> s, uint16_t id) {
    if (s && s->empty()) return std::nullopt;
    return CutLong(std::move(s), id);
  }
  std::optional<std::string> CutLong(std::optional<std::string> s, uint16_t id) {
    if (s && s->size() > o.maxFieldBytes) {
      size_t n = o.maxFieldBytes;
      while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
      s->resize(n);
      char w[96];
      std::snprintf(w, sizeof w, "vcard: property 0x%04X cut to %zu bytes", id, n);
      out->warnings.push_back(w);
    }
    return s;
  }
  void Line(const std::string& name, std::vector<VcardParam> params, const std::string& value) {
    VcardAppendLine(name, params, value, &out->text);
  }
  void TextLine(const char* name, const std::optional<std::string>& v,
                std::vector<VcardParam> params = {}) {
    if (v && !v->empty()) Line(name, std::move(params), VcardEscapeText(*v));
  }
};

std::string DateValue(int64_t ticks, bool v4) {
  // Outlook keeps a local midnight in UTC: the nearest midnight is the date.
  const int64_t minutes = MinutesFromTicks(ticks) + 12 * 60;
  const CivilTime c = CivilFromMinutes(minutes);
  char s[16];
  std::snprintf(s, sizeof s, v4 ? "%04d%02d%02d" : "%04d-%02d-%02d", c.year, c.month, c.day);
  return s;
}

void AddNames(Card& c) {
  auto fn = c.Text(kDisplayName);
  if (!fn || fn->empty()) fn = c.Text(kNormalizedSubject);
  if (!fn || fn->empty()) fn = c.Named(kFileUnder);
  if (!fn || fn->empty()) fn = c.Named(0x8083);  // the first e-mail address
  c.Line("FN", {}, VcardEscapeText(fn.value_or("")));
  const auto surname = c.Text(kSurname), given = c.Text(kGivenName), middle = c.Text(kMiddleName),
             prefix = c.Text(kPrefix), generation = c.Text(kGeneration);
  if (surname || given || middle || prefix || generation || !c.v4())
    c.Line("N", {},
           VcardJoinComponents({surname.value_or(""), given.value_or(""), middle.value_or(""),
                                prefix.value_or(""), generation.value_or("")}));
  c.TextLine("NICKNAME", c.Text(kNickname));
}

void AddEmails(Card& c) {
  int pref = 1;
  for (uint32_t base : {0x8080u, 0x8090u, 0x80A0u}) {
    const auto type = c.Named(base + 2);
    const auto address = c.Named(base + 3);
    if (!address || address->empty()) continue;
    const bool smtp = (type && (*type == "SMTP" || *type == "smtp")) ||
                      (!type && address->find('@') != std::string::npos);
    if (!smtp) continue;
    std::vector<VcardParam> params;
    if (c.v4())
      params.push_back({"PREF", std::to_string(pref)});
    else
      params.push_back({"TYPE", pref == 1 ? "INTERNET,PREF" : "INTERNET"});
    ++pref;
    c.Line("EMAIL", params, VcardEscapeText(*address));
  }
}

void AddAddresses(Card& c) {
  bool haveWork = false;
  for (const auto& a : kAddresses) {
    const bool work = std::string(a.type) == "work";
    if (work && haveWork) continue;
    std::vector<std::string> parts(7);
    bool any = false;
    const uint32_t fields[] = {a.pobox, 0, a.street, a.city, a.state, a.code, a.country};
    for (int i = 0; i < 7; ++i) {
      if (i == 1) continue;  // the extended address: Outlook has none
      auto v = a.named ? c.Named(fields[i]) : c.Text(static_cast<uint16_t>(fields[i]));
      if (v && !v->empty()) {
        parts[i] = *v;
        any = true;
      }
    }
    if (!any) continue;
    haveWork = haveWork || work;
    std::vector<VcardParam> params;
    if (*a.type)
      params.push_back({"TYPE", c.v4() ? a.type : (work ? "WORK" : "HOME")});
    else if (!c.v4())
      params.push_back({"TYPE", "POSTAL"});
    c.Line("ADR", params, VcardJoinComponents(parts));
  }
}

// An image MIME type: image/ and a subtype of token characters ([RFC 2045]
// 5.1), as the data: URI and the TYPE parameter carry it.
bool ImageType(const std::string& mime) {
  if (mime.rfind("image/", 0) != 0 || mime.size() == 6) return false;
  for (size_t i = 6; i < mime.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(mime[i]);
    if (ch <= 0x20 || ch >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", ch) != nullptr) return false;
  }
  return true;
}

void AddPhoto(Card& c) {
  for (const auto& a : c.m.attachments) {
    if (!PimBool(PimFind(a.props, kContactPhoto)).value_or(false)) continue;
    const auto* data = PimBinary(PimFind(a.props, kAttachData));
    if (data == nullptr || data->empty()) continue;
    if (data->size() > c.o.maxPhotoBytes) {
      c.out->warnings.push_back("vcard: contact photo larger than the limit left out");
      return;
    }
    std::string mime = PimText(PimFind(a.props, kAttachMime)).value_or("");
    if (!ImageType(mime)) {
      std::string ext = PimText(PimFind(a.props, kAttachExtension)).value_or(".jpg");
      for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      mime = ext == ".png"   ? "image/png"
             : ext == ".gif" ? "image/gif"
             : ext == ".bmp" ? "image/bmp"
                             : "image/jpeg";
    }
    if (c.v4()) {
      // The data URI's comma escaped: vCard readers (vobject, so Radicale)
      // split an unescaped one as a list separator.
      c.Line("PHOTO", {}, "data:" + mime + ";base64\\," + Base64Encode(*data));
    } else {
      std::string type = mime.substr(mime.find('/') + 1);
      for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.Line("PHOTO", {{"ENCODING", "b"}, {"TYPE", type}}, Base64Encode(*data));
    }
    return;
  }
}

void AddMembers(Card& c) {
  const auto* members = PimFindNamed(c.m, c.m.props, kPimPsetidAddress, kMembers);
  const auto* oneOffs = PimFindNamed(c.m, c.m.props, kPimPsetidAddress, kOneOffMembers);
  const size_t n =
      std::max(members ? members->values.size() : 0, oneOffs ? oneOffs->values.size() : 0);
  std::vector<std::string> seen;
  for (size_t i = 0; i < n; ++i) {
    std::optional<std::string> address;
    if (members && i < members->values.size()) {
      const auto& b = members->values[i];
      if (const auto one = ParseOneOffEntryId(b.data(), b.size())) {
        if ((one->addressType == "SMTP" || one->addressType == "smtp") &&
            one->address.find('@') != std::string::npos)
          address = one->address;
      } else if (const auto w = ParseWrappedEntryId(b.data(), b.size());
                 w && w->emailSlot && c.o.resolveMember) {
        address = c.o.resolveMember(w->nodeId, w->emailSlot);
      }
    }
    if (!address && oneOffs && i < oneOffs->values.size()) {
      const auto& b = oneOffs->values[i];
      if (const auto one = ParseOneOffEntryId(b.data(), b.size()))
        if ((one->addressType == "SMTP" || one->addressType == "smtp") &&
            one->address.find('@') != std::string::npos)
          address = one->address;
    }
    if (!address) continue;
    const auto clean = VcardUri("mailto:" + VcardCleanText(*address));
    if (!clean) {
      c.out->warnings.push_back(
          "vcard: a member address with a control character or space left out");
      continue;
    }
    const std::string& uri = *clean;
    if (std::find(seen.begin(), seen.end(), uri) != seen.end()) continue;
    seen.push_back(uri);
    c.Line(c.v4() ? "MEMBER" : "X-ADDRESSBOOKSERVER-MEMBER", {}, uri);
  }
}

std::string HexOf(const std::vector<uint8_t>& b) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += k[x >> 4];
    s += k[x & 15];
  }
  return s;
}

}  // namespace

std::vector<std::string> ContactEmailSlots(const PimMessage& m) {
  std::vector<std::string> slots;
  for (uint32_t base : {0x8080u, 0x8090u, 0x80A0u}) {
    const auto type = PimNamedText(m, kPimPsetidAddress, base + 2);
    const auto address = PimNamedText(m, kPimPsetidAddress, base + 3);
    const bool smtp = address && address->find('@') != std::string::npos &&
                      (!type || *type == "SMTP" || *type == "smtp");
    slots.push_back(smtp ? *address : std::string());
  }
  return slots;
}

bool BuildCard(const PimMessage& m, const CardOptions& o, CardText* out, std::string* error) {
  *out = CardText{};
  const PimKind kind = PimKindOfClass(PimMessageText(m, kMessageClass).value_or(""));
  if (!PimKindIsCard(kind)) {
    *error = "not a contact or distribution list";
    return false;
  }
  Card c{m, o, out};
  c.Line("BEGIN", {}, "VCARD");
  c.Line("VERSION", {}, c.v4() ? "4.0" : "3.0");
  c.Line("PRODID", {}, "-//pstfilter//Contact export//EN");
  if (kind == PimKind::kDistList) c.Line(c.v4() ? "KIND" : "X-ADDRESSBOOKSERVER-KIND", {}, "group");
  std::string uid = o.uid;
  if (uid.empty())
    if (const auto* key = PimBinary(PimFind(m.props, kSearchKey)); key && !key->empty())
      uid = HexOf(*key);
  if (!uid.empty()) c.Line("UID", {}, VcardEscapeText(uid));
  AddNames(c);
  if (kind == PimKind::kContact) {
    const auto company = c.Text(kCompany), department = c.Text(kDepartment);
    if (company || department)
      c.Line("ORG", {},
             department ? VcardJoinComponents({company.value_or(""), *department})
                        : VcardEscapeText(company.value_or("")));
    c.TextLine("TITLE", c.Text(kTitle));
    c.TextLine("ROLE", c.Text(kProfession));
    AddEmails(c);
    for (const auto& p : kPhones) c.TextLine("TEL", c.Text(p.id), {{"TYPE", c.v4() ? p.v4 : p.v3}});
    AddAddresses(c);
    c.TextLine("URL", c.Text(kBusinessHomePage), {{"TYPE", c.v4() ? "work" : "WORK"}});
    c.TextLine("URL", c.Text(kPersonalHomePage), {{"TYPE", c.v4() ? "home" : "HOME"}});
    c.TextLine("IMPP", c.v4() ? c.Named(kImAddress) : std::nullopt);
    if (const auto b = PimTime(PimFind(m.props, kBirthday)); TimeUsable(b))
      c.Line("BDAY", {}, DateValue(*b, c.v4()));
    if (const auto a = PimTime(PimFind(m.props, kWedding)); TimeUsable(a))
      c.Line(c.v4() ? "ANNIVERSARY" : "X-ANNIVERSARY", {}, DateValue(*a, c.v4()));
    if (c.v4())
      if (const auto g = PimInt(PimFind(m.props, kGender)); g && (*g == 1 || *g == 2))
        c.Line("GENDER", {}, *g == 1 ? "F" : "M");
  } else {
    AddMembers(c);
  }
  c.TextLine("NOTE", c.Text(kBody));
  const auto keywords = m.namedStrings.find({kPimPsPublicStrings, "Keywords"});
  if (keywords != m.namedStrings.end()) {
    std::string list;
    for (const auto& k : PimTexts(PimFind(m.props, keywords->second))) {
      if (k.empty()) continue;
      if (!list.empty()) list += ',';
      list += VcardEscapeText(k);
    }
    if (!list.empty()) c.Line("CATEGORIES", {}, list);
  }
  if (kind == PimKind::kContact) AddPhoto(c);
  if (const auto t = PimTime(PimFind(m.props, kLastModified)); TimeUsable(t)) {
    const CivilTime r = CivilFromMinutes(MinutesFromTicks(*t));
    char rev[24];
    std::snprintf(rev, sizeof rev,
                  c.v4() ? "%04d%02d%02dT%02d%02d%02dZ" : "%04d-%02d-%02dT%02d:%02d:%02dZ", r.year,
                  r.month, r.day, r.hour, r.minute, SecondsOfTicks(*t));
    c.Line("REV", {}, rev);
  }
  c.Line("END", {}, "VCARD");
  return true;
}
