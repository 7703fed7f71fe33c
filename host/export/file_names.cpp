#include "export/file_names.h"

namespace {

void ReplaceUnsafeCharacters(std::string* name) {
  for (char& c : *name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') c = '_';
  }
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool IsWindowsDeviceName(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = Upper(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

std::string SafeMessageFileName(const std::string& listedName, int n) {
  static const std::string kExt = ".msg";
  std::string stem = listedName;
  if (stem.size() >= kExt.size() && stem.compare(stem.size() - kExt.size(), kExt.size(), kExt) == 0)
    stem.resize(stem.size() - kExt.size());
  ReplaceUnsafeCharacters(&stem);
  if (stem.empty()) stem = "_";
  if (IsWindowsDeviceName(stem)) stem = "_" + stem;
  const std::string tail = (n > 1 ? " (" + std::to_string(n) + ")" : std::string()) + kExt;
  return CutUtf8(stem, kMaxFileNameBytes - tail.size()) + tail;
}

std::string SafeFolderName(const std::string& listedName, int n) {
  std::string name = listedName;
  ReplaceUnsafeCharacters(&name);
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.empty() ? 1 : name.size(), '_');
  if (IsWindowsDeviceName(name)) name = "_" + name;
  const std::string tail = n > 1 ? " (" + std::to_string(n) + ")" : std::string();
  name = CutUtf8(name, kMaxFileNameBytes - tail.size());
  // A cut may leave only dots ("." of a long "....é" name): not a name to make.
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  return name + tail;
}

std::string WithExtension(const std::string& name, const std::string& extension) {
  static const std::string kMsg = ".msg";
  if (name.size() >= kMsg.size() && name.compare(name.size() - kMsg.size(), kMsg.size(), kMsg) == 0)
    return name.substr(0, name.size() - kMsg.size()) + extension;
  return name + extension;
}
