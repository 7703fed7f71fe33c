// The ground truth of a store's deleted and orphaned items, as BuildInfo records them and as
// `pststore build` writes it beside the store (OUT.truth.json).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "writer_internal.h"

namespace pstbuild {

std::vector<std::string> RemovedItem::MissingParts() const {
  std::set<std::string> missing;
  bool subnodesLost = false;
  for (const RemovedBlock& b : blocks)
    if (!b.intact) {
      missing.insert(b.part);
      subnodesLost |= b.part == "subnodes";
    }
  // Without the subnode tree nothing that hangs from it can be found from the message.
  if (subnodesLost)
    for (const RemovedBlock& b : blocks)
      if (b.part != "properties") missing.insert(b.part);
  return std::vector<std::string>(missing.begin(), missing.end());
}

std::string RemovedItem::Recoverable() const {
  if (removal == Removal::kOrphan) return "whole";
  if (compacted || blocks.empty()) return "none";
  std::vector<std::string> missing = MissingParts();
  if (missing.empty()) return "whole";
  const std::string first = kind == "attachment" ? "attachment" : "properties";
  if (std::find(missing.begin(), missing.end(), first) != missing.end()) return "none";
  return "partial";
}

namespace {

using nlohmann::json;

// Text as the store holds it: an 8-bit store keeps Latin-1 and writes '?' for the rest.
std::string Stored(const std::string& utf8, bool ansi) {
  if (!ansi) return utf8;
  std::string out;
  for (uint8_t c : Latin1Bytes(utf8)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A FILETIME as "2024-05-01T10:00:07Z", or null when unset.
json Iso(uint64_t ft) {
  if (!ft) return nullptr;
  int64_t secs = static_cast<int64_t>(ft / 10000000ull) - 11644473600ll;
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y + (m <= 2)), static_cast<long long>(m),
                static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

const char* RecipientType(int32_t t) {
  return t == 1 ? "to" : t == 2 ? "cc" : t == 3 ? "bcc" : "other";
}

}  // namespace

std::string GroundTruthJson(const BuildInfo& info) {
  const bool ansi = info.variant == Variant::kAnsi;
  json items = json::array();
  for (const RemovedItem& r : info.removed) {
    json j;
    j["kind"] = r.kind;
    j["state"] = r.removal == Removal::kOrphan ? "orphan" : r.superseded ? "superseded" : "deleted";
    j["nid"] = r.nid;
    j["parentNid"] = r.parentNid;
    j["folder"] = Stored(r.folder, ansi);
    if (!r.name.empty()) j["name"] = Stored(r.name, ansi);
    if (r.message) {
      const Message& m = *r.message;
      j["class"] = m.messageClass;
      j["subject"] = Stored(m.markSubject ? m.subjectPrefix + m.subject : m.subject, ansi);
      j["sender"] = Stored(m.senderName, ansi);
      j["senderEmail"] = Stored(m.senderEmail, ansi);
      j["delivered"] = Iso(m.deliveryTime);
      j["submitted"] = Iso(m.submitTime);
      j["modified"] = Iso(m.modificationTime);
      j["created"] = Iso(m.creationTime);
      if (!m.copyOf.empty()) j["copyOf"] = Stored(m.copyOf, ansi);  // its blocks are shared
    }
    if (r.kind == "message") {
      json rc = json::array();
      for (const Recipient& x : r.message->recipients)
        rc.push_back({{"name", Stored(x.displayName, ansi)},
                      {"email", Stored(x.email, ansi)},
                      {"type", RecipientType(x.type)}});
      j["recipients"] = rc;
      json at = json::array();
      for (const Attachment& a : r.message->attachments)
        if (!a.deleted)
          at.push_back(
              {{"filename", Stored(a.longFilename.empty() ? a.filename : a.longFilename, ansi)},
               {"size", a.data.size()}});
      j["attachments"] = at;
    }
    if (r.kind == "attachment") j["size"] = r.attachmentSize;
    j["compacted"] = r.compacted;
    j["recoverable"] = r.Recoverable();
    j["missing"] = r.MissingParts();
    json blocks = json::array();
    for (const RemovedBlock& b : r.blocks)
      blocks.push_back({{"bid", b.bid},
                        {"offset", b.offset},
                        {"size", b.size},
                        {"part", b.part},
                        {"intact", b.intact}});
    j["blocks"] = blocks;
    items.push_back(std::move(j));
  }
  json doc;
  doc["variant"] = info.variant == Variant::kAnsi      ? "ansi"
                   : info.variant == Variant::kUnicode ? "unicode"
                                                       : "4k";
  doc["fileSize"] = info.fileSize;
  doc["items"] = std::move(items);
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace pstbuild
