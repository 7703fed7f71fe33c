#include "file_names.h"

std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string SafeMessageFileName(const std::string& listedName, int n) {
  static const std::string kExt = ".msg";
  std::string stem = listedName;
  if (stem.size() >= kExt.size() && stem.compare(stem.size() - kExt.size(), kExt.size(), kExt) == 0)
    stem.resize(stem.size() - kExt.size());
  for (char& c : stem) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') c = '_';
  }
  if (stem.empty()) stem = "_";
  const std::string tail = (n > 1 ? " (" + std::to_string(n) + ")" : std::string()) + kExt;
  return CutUtf8(stem, kMaxFileNameBytes - tail.size()) + tail;
}
