// JSON descriptions of stores (format: tools/storebuild/README.md and examples/demo.json).
#include <nlohmann/json.hpp>

#include <cstdio>

#include "writer_internal.h"

namespace pstbuild {
namespace {

using nlohmann::json;

struct Ctx {
  std::string error;
  bool Fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
};

bool ParseUint(const json& j, uint64_t* out) {
  if (j.is_number_unsigned() || j.is_number_integer()) {
    *out = j.get<uint64_t>();
    return true;
  }
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (end && *end == 0 && !s.empty()) {
      *out = v;
      return true;
    }
  }
  return false;
}

bool ParseHex(const std::string& s, Bytes* out) {
  out->clear();
  std::string h;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) h += c;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string byte = h.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// "2024-01-02T03:04:05Z" (or without time, or a raw FILETIME number).
bool ParseTime(const json& j, uint64_t* out) {
  if (j.is_number()) {
    *out = j.get<uint64_t>();
    return true;
  }
  if (!j.is_string()) return false;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string t = j.get<std::string>();
  int n = std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  if (n != 3 && n != 6) return false;
  *out = FileTime(y, mo, d, h, mi, s);
  return true;
}

bool ParseGuid(const json& j, std::array<uint8_t, 16>* g) {
  if (!j.is_string()) return false;
  std::string s = j.get<std::string>();
  if (s == "common")
    *g = PsetidCommon();
  else if (s == "address")
    *g = PsetidAddress();
  else if (s == "appointment")
    *g = PsetidAppointment();
  else if (s == "task")
    *g = PsetidTask();
  else if (s == "public-strings")
    *g = PsPublicStrings();
  else {
    // {aabbccdd-eeff-gghh-iijj-kkllmmnnoopp}: first three fields little-endian on disk.
    unsigned int a, b, c, d[8];
    if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1],
                    &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
      return false;
    Put32(g->data(), a);
    Put16(g->data() + 4, b);
    Put16(g->data() + 6, c);
    for (int i = 0; i < 8; ++i) (*g)[8 + i] = static_cast<uint8_t>(d[i]);
  }
  return true;
}

uint16_t TypeByName(const std::string& s) {
  static const std::pair<const char*, uint16_t> kNames[] = {
      {"int16", kPtInt16},        {"int32", kPtInt32},      {"bool", kPtBool},
      {"int64", kPtInt64},        {"time", kPtTime},        {"double", kPtDouble},
      {"string", kPtUnicode},     {"string8", kPtString8},  {"binary", kPtBinary},
      {"guid", kPtGuid},          {"mv-int32", kPtMvInt32}, {"mv-string", kPtMvUnicode},
      {"mv-binary", kPtMvBinary}, {"mv-int64", kPtMvInt64}, {"mv-time", kPtMvTime}};
  for (auto& n : kNames)
    if (s == n.first) return n.second;
  return 0;
}

// A value of the given type from JSON into p (tag already set).
bool ParseValue(const json& v, uint16_t type, Prop* p, Ctx& c) {
  uint16_t base = type & 0x0FFF;
  bool mv = (type & 0x1000) != 0;
  auto one = [&](const json& x, uint64_t* num, std::string* text, Bytes* bin) -> bool {
    switch (base) {
      case kPtUnicode:
      case kPtString8:
        if (!x.is_string()) return false;
        *text = x.get<std::string>();
        return true;
      case kPtBinary:
      case kPtGuid:
      case kPtObject:
        if (!x.is_string()) return false;
        return ParseHex(x.get<std::string>(), bin);
      case kPtTime: return ParseTime(x, num);
      case kPtBool:
        if (!x.is_boolean()) return false;
        *num = x.get<bool>() ? 1 : 0;
        return true;
      case kPtDouble: {
        if (!x.is_number()) return false;
        double d = x.get<double>();
        std::memcpy(num, &d, 8);
        return true;
      }
      default:
        if (x.is_number_integer()) {
          *num = static_cast<uint64_t>(x.get<int64_t>());
          return true;
        }
        return ParseUint(x, num);
    }
  };
  if (!mv) {
    if (!one(v, &p->num, &p->text, &p->bin))
      return c.Fail("bad value for property type " + std::to_string(type));
    return true;
  }
  if (!v.is_array()) return c.Fail("a multi-valued property takes an array");
  for (const json& x : v) {
    uint64_t n = 0;
    std::string t;
    Bytes b;
    if (!one(x, &n, &t, &b)) return c.Fail("bad element of a multi-valued property");
    p->nums.push_back(n);
    p->texts.push_back(t);
    p->bins.push_back(b);
  }
  return true;
}

bool ParseProps(const json& arr, std::vector<Prop>* out, Ctx& c) {
  if (!arr.is_array()) return c.Fail("\"props\" takes an array");
  for (const json& e : arr) {
    uint64_t tag;
    if (!e.contains("tag") || !ParseUint(e["tag"], &tag)) return c.Fail("property without a tag");
    Prop p;
    p.tag = static_cast<uint32_t>(tag);
    p.keepType = e.value("keepType", false);
    if (!e.contains("value") || !ParseValue(e["value"], p.tag & 0xFFFF, &p, c))
      return c.Fail("bad property value");
    out->push_back(std::move(p));
  }
  return true;
}

bool ParseMessage(const json& j, Message* m, Ctx& c, int depth);

// "deleted": true or "orphan": true (not both).
bool ParseRemoval(const json& j, Removal* r, Ctx& c) {
  bool deleted = j.value("deleted", false), orphan = j.value("orphan", false);
  if (deleted && orphan) return c.Fail("an item is deleted or orphaned, not both");
  *r = deleted ? Removal::kDeleted : orphan ? Removal::kOrphan : Removal::kNone;
  return true;
}

// "overwrite": ["properties", "values", "recipients", "attachments", "subnodes"].
bool ParseOverwrite(const json& j, uint32_t* bits, Ctx& c) {
  *bits = 0;
  if (!j.contains("overwrite")) return true;
  static const std::pair<const char*, uint32_t> kParts[] = {{"properties", kPartProperties},
                                                            {"values", kPartValues},
                                                            {"recipients", kPartRecipients},
                                                            {"attachments", kPartAttachments},
                                                            {"subnodes", kPartSubnodes}};
  for (const json& p : j["overwrite"]) {
    const std::string name = p.get<std::string>();
    uint32_t bit = 0;
    for (auto& [n, b] : kParts)
      if (name == n) bit = b;
    if (!bit)
      return c.Fail("overwrite names properties, values, recipients, attachments or subnodes");
    *bits |= bit;
  }
  return true;
}

bool ParseAttachment(const json& j, Attachment* a, Ctx& c, int depth) {
  std::string method = j.value("method", "value");
  if (method == "value")
    a->method = Attachment::kByValue;
  else if (method == "embedded")
    a->method = Attachment::kEmbedded;
  else if (method == "ole")
    a->method = Attachment::kOle;
  else
    return c.Fail("attachment method is value, embedded or ole");
  a->filename = j.value("filename", "");
  a->longFilename = j.value("longFilename", a->filename);
  a->mimeType = j.value("mime", "");
  if (j.contains("text")) {
    std::string t = j["text"].get<std::string>();
    a->data.assign(t.begin(), t.end());
  }
  if (j.contains("hex") && !ParseHex(j["hex"].get<std::string>(), &a->data))
    return c.Fail("bad attachment hex");
  if (j.contains("size")) {
    uint64_t n;
    if (!ParseUint(j["size"], &n) || n > (uint64_t(1) << 30)) return c.Fail("bad attachment size");
    a->data.resize(n);
    for (uint64_t i = 0; i < n; ++i) a->data[i] = static_cast<uint8_t>((i * 131 + (i >> 8)) & 0xFF);
  }
  if (a->method == Attachment::kEmbedded) {
    if (!j.contains("message")) return c.Fail("an embedded attachment needs \"message\"");
    a->embedded = std::make_shared<Message>();
    if (!ParseMessage(j["message"], a->embedded.get(), c, depth + 1)) return false;
  }
  if (j.contains("props") && !ParseProps(j["props"], &a->extra, c)) return false;
  a->deleted = j.value("deleted", false);
  a->overwritten = j.value("overwritten", false);
  return true;
}

bool ParseMessage(const json& j, Message* m, Ctx& c, int depth) {
  if (depth > 64) return c.Fail("embedded messages nested too deep");
  if (!j.is_object()) return c.Fail("a message is an object");
  uint64_t v;
  if (j.contains("nid")) {
    if (!ParseUint(j["nid"], &v)) return c.Fail("bad message nid");
    m->nid = static_cast<uint32_t>(v);
  }
  m->messageClass = j.value("class", m->messageClass);
  m->subject = j.value("subject", "");
  m->subjectPrefix = j.value("subjectPrefix", "");
  m->markSubject = j.value("markSubject", !m->subjectPrefix.empty());
  m->senderName = j.value("from", "");
  m->senderEmail = j.value("fromEmail", "");
  m->displayTo = j.value("to", "");
  m->displayCc = j.value("cc", "");
  m->displayBcc = j.value("bcc", "");
  m->displayName = j.value("displayName", "");
  for (auto [key, field] : {std::pair<const char*, uint64_t*>{"delivered", &m->deliveryTime},
                            {"submitted", &m->submitTime},
                            {"modified", &m->modificationTime},
                            {"created", &m->creationTime}}) {
    if (j.contains(key) && !ParseTime(j[key], field))
      return c.Fail(std::string("bad time in \"") + key + "\"");
  }
  m->size = j.value("size", -1);
  m->flags = j.value("flags", 1);
  if (j.contains("read")) m->flags = j["read"].get<bool>() ? (m->flags | 1) : (m->flags & ~1);
  m->importance = j.value("importance", 1);
  m->sensitivity = j.value("sensitivity", 0);
  m->status = j.value("status", 0);
  m->body = j.value("body", "");
  m->body8bit = j.value("body8bit", false);
  m->html = j.value("html", "");
  m->rtf = j.value("rtf", "");
  m->rtfUncompressed = j.value("rtfUncompressed", false);
  m->associated = j.value("associated", false);
  if (!ParseRemoval(j, &m->removal, c) || !ParseOverwrite(j, &m->overwrite, c)) return false;
  m->copyOf = j.value("copyOf", "");
  if (j.contains("earlier")) {
    m->earlier = std::make_shared<Message>();
    if (!ParseMessage(j["earlier"], m->earlier.get(), c, depth + 1)) return false;
  }
  if (m->overwrite && m->removal != Removal::kDeleted)
    return c.Fail("only a deleted message has blocks to overwrite");
  if (j.contains("recipients")) {
    for (const json& r : j["recipients"]) {
      Recipient rc;
      rc.displayName = r.value("name", "");
      rc.email = r.value("email", "");
      rc.addressType = r.value("addressType", "SMTP");
      if (r.contains("type")) {
        if (r["type"].is_string()) {
          std::string t = r["type"].get<std::string>();
          rc.type = t == "cc" ? 2 : t == "bcc" ? 3 : 1;
        } else {
          rc.type = r["type"].get<int32_t>();
        }
      }
      if (r.contains("props") && !ParseProps(r["props"], &rc.extra, c)) return false;
      m->recipients.push_back(std::move(rc));
    }
  }
  if (j.contains("attachments")) {
    for (const json& a : j["attachments"]) {
      Attachment at;
      if (!ParseAttachment(a, &at, c, depth)) return false;
      m->attachments.push_back(std::move(at));
    }
  }
  if (j.contains("named")) {
    for (const json& n : j["named"]) {
      NamedProp np;
      if (!n.contains("guid") || !ParseGuid(n["guid"], &np.guid))
        return c.Fail("named property without a usable guid");
      if (n.contains("name")) {
        np.byName = true;
        np.name = n["name"].get<std::string>();
      } else if (!n.contains("lid") || !ParseUint(n["lid"], &v)) {
        return c.Fail("named property needs \"lid\" or \"name\"");
      } else {
        np.lid = static_cast<uint32_t>(v);
      }
      uint16_t type = TypeByName(n.value("type", "string"));
      if (!type) return c.Fail("unknown named property type");
      np.value.tag = type;
      if (!n.contains("value") || !ParseValue(n["value"], type, &np.value, c))
        return c.Fail("bad named property value");
      m->named.push_back(std::move(np));
    }
  }
  if (j.contains("props") && !ParseProps(j["props"], &m->extra, c)) return false;
  return true;
}

bool ParseFolder(const json& j, Folder* f, Ctx& c, int depth) {
  if (depth > 64) return c.Fail("folders nested too deep");
  if (!j.is_object()) return c.Fail("a folder is an object");
  f->name = j.value("name", "");
  f->containerClass = j.value("class", "");
  f->search = j.value("search", false);
  if (!ParseRemoval(j, &f->removal, c)) return false;
  uint64_t v;
  if (j.contains("nid")) {
    if (!ParseUint(j["nid"], &v)) return c.Fail("bad folder nid");
    f->nid = static_cast<uint32_t>(v);
  }
  if (j.contains("folders"))
    for (const json& s : j["folders"]) {
      Folder sub;
      if (!ParseFolder(s, &sub, c, depth + 1)) return false;
      f->subfolders.push_back(std::move(sub));
    }
  if (j.contains("messages"))
    for (const json& mj : j["messages"]) {
      Message m;
      if (!ParseMessage(mj, &m, c, 0)) return false;
      // "count": N repeats the message N times, numbering the subjects " (k)".
      int count = mj.value("count", 1);
      for (int k = 0; k < count; ++k) {
        Message copy = m;
        if (count > 1) {
          copy.subject += " (" + std::to_string(k + 1) + ")";
          copy.nid = 0;
        }
        f->messages.push_back(std::move(copy));
      }
    }
  if (j.contains("props") && !ParseProps(j["props"], &f->extra, c)) return false;
  return true;
}

}  // namespace

static bool ParseDescriptionImpl(const std::string& text, StoreDesc* desc, std::string* error) {
  Ctx c;
  json j = json::parse(text, nullptr, false, true);
  if (j.is_discarded() || !j.is_object()) {
    if (error) *error = "not a JSON object";
    return false;
  }
  StoreOptions& o = desc->options;
  std::string variant = j.value("variant", "unicode");
  if (variant == "unicode")
    o.variant = Variant::kUnicode;
  else if (variant == "ansi")
    o.variant = Variant::kAnsi;
  else if (variant == "4k")
    o.variant = Variant::kUnicode4k;
  else
    c.Fail("variant is unicode, ansi or 4k");
  std::string enc = j.value("encoding", "permute");
  if (enc == "none")
    o.encoding = Encoding::kNone;
  else if (enc == "permute")
    o.encoding = Encoding::kPermute;
  else if (enc == "cyclic")
    o.encoding = Encoding::kCyclic;
  else
    c.Fail("encoding is none, permute or cyclic");
  o.wVerClient = j.value("wVerClient", o.variant == Variant::kUnicode4k ? 12 : 19);
  o.ostMagic = j.value("ostMagic", false);
  o.displayName = j.value("displayName", o.displayName);
  o.ipmSubtreeName = j.value("ipmSubtreeName", o.ipmSubtreeName);
  if (j.contains("password")) o.password = j["password"].get<std::string>();
  if (j.contains("recordKey")) {
    Bytes k;
    if (!ParseHex(j["recordKey"].get<std::string>(), &k) || k.size() != 16)
      c.Fail("recordKey is 16 bytes of hex");
    else
      std::copy(k.begin(), k.end(), o.recordKey.begin());
  }
  o.btreeFanout = j.value("fanout", 0);
  o.maxBlockData = j.value("maxBlockData", 0u);
  o.compress = j.value("compress", true);
  o.compressInternal = j.value("compressInternal", false);
  o.compressLevel = j.value("zlibLevel", 6);
  uint64_t v = 0;
  if (j.contains("placeAbove") && ParseUint(j["placeAbove"], &v)) o.placeAbove = v;
  o.growToAMapReach = j.value("growToAMapReach", true);
  o.auxSenderHeap = j.value("auxSenderHeap", true);
  o.compact = j.value("compact", false);
  if (j.contains("storeProps") && !ParseProps(j["storeProps"], &o.storeProps, c)) return false;
  for (const char* key : {"folders", "rootFolders"}) {
    if (!j.contains(key)) continue;
    for (const json& f : j[key]) {
      Folder folder;
      if (!ParseFolder(f, &folder, c, 0)) break;
      (std::string(key) == "folders" ? desc->folders : desc->rootFolders)
          .push_back(std::move(folder));
    }
  }
  if (!c.error.empty()) {
    if (error) *error = c.error;
    return false;
  }
  return true;
}

bool ParseDescription(const std::string& text, StoreDesc* desc, std::string* error) {
  try {
    return ParseDescriptionImpl(text, desc, error);
  } catch (const std::exception& e) {
    // A value of the wrong JSON type (a number where text belongs, say).
    if (error) *error = std::string("bad description: ") + e.what();
    return false;
  }
}

}  // namespace pstbuild
