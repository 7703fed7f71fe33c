// What the RTF body reader and the RTF-to-HTML renderer share.  See rtf_read.h.
#include "rtf_read.h"

#include <cerrno>

namespace rtfread {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Tokens ([MSFT-RTF] "RTF syntax") ----

Token Lexer::Next() {
  Token t;
  while (at_ < s_.size() && (s_[at_] == '\r' || s_[at_] == '\n' || s_[at_] == '\0')) ++at_;
  if (at_ >= s_.size()) return t;
  const char c = s_[at_];
  if (c == '{' || c == '}') {
    ++at_;
    t.kind = c == '{' ? Tok::Open : Tok::Close;
    return t;
  }
  if (c != '\\') {
    const size_t start = at_;
    while (at_ < s_.size() && s_[at_] != '\\' && s_[at_] != '{' && s_[at_] != '}' &&
           s_[at_] != '\r' && s_[at_] != '\n' && s_[at_] != '\0')
      ++at_;
    t.kind = Tok::Text;
    t.text = s_.substr(start, at_ - start);
    return t;
  }
  ++at_;  // the backslash
  if (at_ >= s_.size()) return t;
  const char d = s_[at_];
  if (IsLetter(d)) return Word();
  ++at_;
  if (d == '\'') {
    const int hi = at_ < s_.size() ? HexValue(s_[at_]) : -1;
    const int lo = at_ + 1 < s_.size() ? HexValue(s_[at_ + 1]) : -1;
    if (hi >= 0 && lo >= 0) {
      at_ += 2;
      t.kind = Tok::Hex;
      t.byte = static_cast<uint8_t>(hi << 4 | lo);
      return t;
    }
  }
  t.kind = Tok::Symbol;
  t.symbol = d == '\r' ? '\n' : d;
  return t;
}

Token Lexer::Word() {
  Token t;
  t.kind = Tok::Word;
  const size_t start = at_;
  while (at_ < s_.size() && IsLetter(s_[at_]) && at_ - start < 32) ++at_;
  t.text = s_.substr(start, at_ - start);
  while (at_ < s_.size() && IsLetter(s_[at_])) ++at_;  // an overlong name: the rest dropped
  bool negative = false;
  if (at_ + 1 < s_.size() && s_[at_] == '-' && IsDigit(s_[at_ + 1])) {
    negative = true;
    ++at_;
  }
  if (at_ < s_.size() && IsDigit(s_[at_])) {
    int64_t v = 0;
    for (int n = 0; at_ < s_.size() && IsDigit(s_[at_]); ++n, ++at_)
      if (n < 10) v = v * 10 + (s_[at_] - '0');
    if (v > INT32_MAX) v = INT32_MAX;
    t.hasParam = true;
    t.param = static_cast<int32_t>(negative ? -v : v);
  }
  if (at_ < s_.size() && s_[at_] == ' ') ++at_;  // the delimiting space belongs to the word
  if (t.text == "bin" && t.hasParam && t.param > 0) {
    const size_t n = static_cast<size_t>(t.param);
    if (n > s_.size() - at_) cutInBin_ = true;
    const size_t take = n <= s_.size() - at_ ? n : s_.size() - at_;
    t.data = s_.substr(at_, take);
    at_ += take;
  }
  return t;
}

// ---- Code pages ----

// [MSFT-RTF] \fcharsetN to a Windows code page; 0 for "the document's".
unsigned CharsetCodepage(int32_t charset) {
  switch (charset) {
    case 0: return 1252;
    case 2: return 1252;  // symbol fonts: their bytes as they are
    case 77: return 10000;
    case 78: return 932;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;
  }
}

std::string CodepageLabel(unsigned cp) {
  switch (cp) {
    case 65001: return "UTF-8";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 10000: return "macintosh";
    case 437: return "IBM437";
    case 850: return "IBM850";
    default: return "windows-" + std::to_string(cp);
  }
}

CodepageDecoder::~CodepageDecoder() {
  for (auto& [cp, cd] : open_)
    if (cd != kNone) iconv_close(cd);
}

bool CodepageDecoder::Decode(unsigned cp, const std::string& bytes, std::string* out, size_t* bad,
                             std::string* tail) {
  iconv_t cd = Open(cp);
  const bool known = cd != kNone;
  if (!known) cd = Open(1252);
  if (cd == kNone) {  // no iconv at all: ASCII through, the rest replaced
    for (char c : bytes) {
      if (static_cast<uint8_t>(c) < 0x80) {
        out->push_back(c);
      } else {
        out->append(kReplacement);
        ++*bad;
      }
    }
    return false;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out->append(buffer, static_cast<size_t>(o - buffer));
    if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno == EINVAL && tail != nullptr) {  // a character the next run completes
      tail->assign(in, inLeft);
      break;
    }
    // EILSEQ (an undefined byte) or EINVAL (a lead byte at the end): one byte
    // replaced
    out->append(kReplacement);
    ++*bad;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return known;
}

iconv_t CodepageDecoder::Open(unsigned cp) {
  auto it = open_.find(cp);
  if (it != open_.end()) return it->second;
  iconv_t cd = kNone;
  if (cp > 65535 || open_.size() >= 256) return cd;  // no such page, or a document naming hundreds
  const std::string n = std::to_string(cp);
  const std::string names[] = {cp == 65001   ? "UTF-8"
                               : cp == 10000 ? "MACINTOSH"
                               : cp == 20127 ? "ASCII"
                                             : "CP" + n,
                               "WINDOWS-" + n};
  for (const std::string& name : names) {
    cd = iconv_open("UTF-8", name.c_str());
    if (cd != kNone) break;
  }
  open_.emplace(cp, cd);
  return cd;
}

// Destinations whose content is not the document's text.
bool IsSkippedDestination(std::string_view w) {
  static const char* const kNames[] = {"colortbl",     "stylesheet",
                                       "info",         "pict",
                                       "fldinst",      "header",
                                       "headerl",      "headerr",
                                       "headerf",      "footer",
                                       "footerl",      "footerr",
                                       "footerf",      "footnote",
                                       "xe",           "tc",
                                       "txe",          "rxe",
                                       "listtable",    "listoverridetable",
                                       "revtbl",       "rsidtbl",
                                       "generator",    "filetbl",
                                       "themedata",    "colorschememapping",
                                       "latentstyles", "datastore",
                                       "xmlnstbl",     "objdata",
                                       "objclass",     "objname",
                                       "nonshppict",   "sp",
                                       "sn",           "sv",
                                       "shpinst",      "pgdsctbl",
                                       "bkmkstart",    "bkmkend",
                                       "template",     "userprops",
                                       "docvar",       "mmathPr",
                                       "fldtype",      "datafield",
                                       "formfield",    "pntext",
                                       "pntxta",       "pntxtb",
                                       "listtext",     "ftnsep",
                                       "ftnsepc",      "ftncn",
                                       "aftnsep",      "aftnsepc",
                                       "aftncn",       "atnid",
                                       "atnauthor",    "annotation",
                                       "atrfstart",    "atrfend",
                                       "mhtmltag"};
  for (const char* n : kNames)
    if (w == n) return true;
  return false;
}

// Control words that stand for a character.
const char* WordText(std::string_view w) {
  struct Entry {
    const char* word;
    const char* text;
  };
  static const Entry kWords[] = {{"par", "\r\n"},
                                 {"line", "\r\n"},
                                 {"sect", "\r\n"},
                                 {"row", "\r\n"},
                                 {"tab", "\t"},
                                 {"cell", "\t"},
                                 {"emdash", "\xE2\x80\x94"},
                                 {"endash", "\xE2\x80\x93"},
                                 {"emspace", "\xE2\x80\x83"},
                                 {"enspace", "\xE2\x80\x82"},
                                 {"qmspace", "\xE2\x80\x85"},
                                 {"bullet", "\xE2\x80\xA2"},
                                 {"lquote", "\xE2\x80\x98"},
                                 {"rquote", "\xE2\x80\x99"},
                                 {"ldblquote", "\xE2\x80\x9C"},
                                 {"rdblquote", "\xE2\x80\x9D"},
                                 {"zwj", "\xE2\x80\x8D"},
                                 {"zwnj", "\xE2\x80\x8C"},
                                 {"ltrmark", "\xE2\x80\x8E"},
                                 {"rtlmark", "\xE2\x80\x8F"}};
  for (const Entry& e : kWords)
    if (w == e.word) return e.text;
  return nullptr;
}

void AppendUtf8(uint32_t u, std::string* out) {
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | u >> 6));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | u >> 12));
    out->push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | u >> 18));
    out->push_back(static_cast<char>(0x80 | (u >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

bool DropFallback(Token* t, size_t* skip) {
  if (*skip == 0 || t->kind == Tok::Word) return false;
  if (t->kind != Tok::Text) {
    --*skip;
    return true;
  }
  const size_t n = t->text.size() < *skip ? t->text.size() : *skip;
  *skip -= n;
  t->text.remove_prefix(n);
  return t->text.empty();
}

// ---- Decoded text ----

void DecodedText::Byte(uint8_t b, unsigned cp) {
  if (high_ != 0 || cp != pendingCp_) Flush();
  pendingCp_ = cp;
  pending_.push_back(static_cast<char>(b));
  if (pending_.size() >= 4096) {  // a run converted; a character it cuts waits for its end
    std::string tail;
    Decode(&tail);
    pending_ = std::move(tail);
  }
}

void DecodedText::Unicode(uint32_t u) {
  if (u >= 0xDC00 && u <= 0xDFFF && high_ != 0) {
    const uint32_t cpt = 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00);
    high_ = 0;
    Flush();
    AppendUtf8(cpt, out_);
    Check();
    return;
  }
  Flush();
  if (u >= 0xD800 && u <= 0xDBFF) {
    high_ = u;
    return;
  }
  AppendUtf8(u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u, out_);
  Check();
}

void DecodedText::Text(std::string_view utf8) {
  Flush();
  out_->append(utf8);
  Check();
}

void DecodedText::Flush() {
  if (high_ != 0) {
    out_->append(kReplacement);
    high_ = 0;
  }
  if (pending_.empty()) return;
  Decode(nullptr);
  pending_.clear();
}

void DecodedText::Decode(std::string* tail) {
  if (!decoder_.Decode(pendingCp_, pending_, out_, &bad_, tail) && unknownCp_.size() < 8 &&
      unknownCp_.emplace(pendingCp_).second)
    warnings_->push_back("code page " + std::to_string(pendingCp_) +
                         " unknown: read as windows-1252");
  Check();
}

void DecodedText::Check() {
  if (out_->size() > limit_) {
    out_->resize(limit_);
    full_ = true;
  }
}

}  // namespace rtfread
