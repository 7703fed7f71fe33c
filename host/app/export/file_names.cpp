#include "export/file_names.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include "base/shown_text.h"
#include "base/utf.h"

namespace {

// '/', '\', NUL, C0 controls and DEL, and the characters a terminal obeys
// (C1 controls, bidirectional formatting, line and paragraph separators:
// "\u202Egpj.exe" would show as "exe.jpg") become one '_' each; with
// `portable` also the characters Windows keeps out of names.
void ReplaceUnsafeCharacters(std::string* name, bool portable) {
  std::string out;
  out.reserve(name->size());
  for (size_t i = 0; i < name->size();) {
    const size_t start = i;
    const int32_t c = DecodeUtf8At(*name, &i);
    if (c >= 0 &&
        (c < 0x20 || c == 0x7F || c == '/' || c == '\\' ||
         IsTerminalControl(static_cast<uint32_t>(c)) ||
         (portable && c < 0x80 && std::strchr(":*?\"<>|", static_cast<char>(c)) != nullptr)))
      out.push_back('_');
    else
      out.append(*name, start, i - start);
  }
  name->swap(out);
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

std::string SafeMessageFileName(const std::string& listedName, int n, bool portable) {
  static const std::string kExt = ".msg";
  std::string stem = listedName;
  if (stem.size() >= kExt.size() && stem.compare(stem.size() - kExt.size(), kExt.size(), kExt) == 0)
    stem.resize(stem.size() - kExt.size());
  ReplaceUnsafeCharacters(&stem, portable);
  if (stem.empty()) stem = "_";
  if (IsWindowsDeviceName(stem)) stem = "_" + stem;
  const std::string tail = (n > 1 ? " (" + std::to_string(n) + ")" : std::string()) + kExt;
  return CutUtf8(stem, kMaxFileNameBytes - tail.size()) + tail;
}

std::string SafeFolderName(const std::string& listedName, int n, bool portable) {
  std::string name = listedName;
  ReplaceUnsafeCharacters(&name, portable);
  if (name.find_first_not_of('.') == std::string::npos)
    name.assign(name.empty() ? 1 : name.size(), '_');
  if (IsWindowsDeviceName(name)) name = "_" + name;
  const std::string tail = n > 1 ? " (" + std::to_string(n) + ")" : std::string();
  name = CutUtf8(name, kMaxFileNameBytes - tail.size());
  // A cut may leave only dots ("." of a long "....é" name): not a name to make.
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  // Windows drops a trailing dot or blank: "Sent." would be "Sent".
  if (portable && tail.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  return name + tail;
}

std::string NameCaseKey(const std::string& name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const int32_t c = DecodeUtf8At(name, &i);
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c < 0x80 || utf8 == static_cast<locale_t>(0)) {
      key.append(name, start, i - start);
    } else {
      const auto lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), utf8));
      char16_t units[2];
      const size_t count = lower >= 0x10000 ? 2 : 1;
      if (count == 2) {
        units[0] = static_cast<char16_t>(0xD800 + ((lower - 0x10000) >> 10));
        units[1] = static_cast<char16_t>(0xDC00 + ((lower - 0x10000) & 0x3FF));
      } else {
        units[0] = static_cast<char16_t>(lower);
      }
      AppendUtf8FromUtf16(units, count, &key);
    }
  }
  return key;
}

std::string WithExtension(const std::string& name, const std::string& extension) {
  static const std::string kMsg = ".msg";
  if (name.size() >= kMsg.size() && name.compare(name.size() - kMsg.size(), kMsg.size(), kMsg) == 0)
    return name.substr(0, name.size() - kMsg.size()) + extension;
  return name + extension;
}
