// The names an upload gives its resources: the same on every run (a rerun
// finds what it made), never more than one path segment whatever the store
// holds.  A server decodes %2F back to '/' before it looks at a path, so a
// UID that holds one is not encoded but replaced by its digest.
#include <cstdint>
#include <cstdio>

#include "dav/dav_client.h"

namespace {

constexpr size_t kUidBound = 120;  // longer UIDs become their digest
constexpr size_t kFolderNameBound = 40;

// FNV-1a, 64 bits: a name, not a secret.
uint64_t Digest(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string DavResourceName(const std::string& uid, const std::string& extension) {
  bool plain = !uid.empty() && uid.size() <= kUidBound && uid[0] != '.';
  for (unsigned char c : uid) plain = plain && c >= 0x20 && c < 0x7f && c != '/' && c != '\\';
  if (!plain) return "uid-" + Hex(Digest(uid)) + extension;
  std::string out;
  for (unsigned char c : uid) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out + extension;
}

std::string DavDecoded(const std::string& segment) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && segment.size() - i > 2 && hex(segment[i + 1]) >= 0 &&
        hex(segment[i + 2]) >= 0) {
      out += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

std::string DavCollectionName(const std::vector<std::string>& path, DavKind kind) {
  std::string whole = kind == DavKind::kCalendar ? "calendar" : "addressbook";
  for (const std::string& p : path) whole += '\0' + p;
  std::string name;
  const std::string folder = path.empty() ? "" : path.back();
  for (unsigned char c : folder) {
    if (name.size() >= kFolderNameBound) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep)
      name += static_cast<char>(c);
    else if (!name.empty() && name.back() != '-')
      name += '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty()) name = kind == DavKind::kCalendar ? "calendar" : "contacts";
  return name + "-" + Hex(Digest(whole)).substr(0, 12);
}
