// The RTF body reader: [MS-OXRTFEX] de-encapsulation of HTML and text, and the text of plain
// RTF.  See rtf_body.h for the rules it follows.
#include "rtf_body.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kMaxFonts = 4096;
constexpr int kMaxHeaderTokens = 10;  // [MS-OXRTFEX] 2.2.3.1: \fromhtml1 / \fromtext among these

// ---- Tokens ([MSFT-RTF] "RTF syntax") ----

enum class Tok { End, Open, Close, Word, Symbol, Hex, Text };

struct Token {
  Tok kind = Tok::End;
  std::string_view text;  // Word: the name; Text: the run of bytes
  bool hasParam = false;
  int32_t param = 0;
  char symbol = 0;        // Symbol: the character after the backslash
  uint8_t byte = 0;       // Hex: the byte of \'hh
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits RTF into tokens; \binN data is stepped over (bounded by what is there).  CR, LF and
// NUL bytes between tokens are dropped, as [MSFT-RTF] says readers ignore them.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  bool cutInBin() const { return cutInBin_; }
  // Whether the tokens so far reached the end of the text (the last may go on past it).
  bool atEnd() const { return at_ >= s_.size(); }

  Token Next() {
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

 private:
  Token Word() {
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
      at_ += n <= s_.size() - at_ ? n : s_.size() - at_;
    }
    return t;
  }

  std::string_view s_;
  size_t at_ = 0;
  bool cutInBin_ = false;
};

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

// Converts byte runs of Windows code pages to UTF-8 with iconv, one converter per page.
class CodepageDecoder {
 public:
  CodepageDecoder() = default;
  CodepageDecoder(const CodepageDecoder&) = delete;
  CodepageDecoder& operator=(const CodepageDecoder&) = delete;
  ~CodepageDecoder() {
    for (auto& [cp, cd] : open_)
      if (cd != kNone) iconv_close(cd);
  }

  // Appends the UTF-8 of `bytes`; an undefined byte becomes U+FFFD and counts in *bad.  False
  // when the page has no converter (the bytes are then read as windows-1252).
  bool Decode(unsigned cp, const std::string& bytes, std::string* out, size_t* bad) {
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
      // EILSEQ (an undefined byte) or EINVAL (a lead byte at the end): one byte replaced
      out->append(kReplacement);
      ++*bad;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return known;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  iconv_t Open(unsigned cp) {
    auto it = open_.find(cp);
    if (it != open_.end()) return it->second;
    iconv_t cd = kNone;
    if (cp > 65535 || open_.size() >= 256) return cd;  // no such page, or a document naming hundreds
    const std::string n = std::to_string(cp);
    const std::string names[] = {
        cp == 65001 ? "UTF-8" : cp == 10000 ? "MACINTOSH" : cp == 20127 ? "ASCII" : "CP" + n,
        "WINDOWS-" + n};
    for (const std::string& name : names) {
      cd = iconv_open("UTF-8", name.c_str());
      if (cd != kNone) break;
    }
    open_.emplace(cp, cd);
    return cd;
  }

  std::map<unsigned, iconv_t> open_;
};

// ---- The reader ----

enum class Dest { Body, Skip, FontTable, HtmlTag };

struct GroupState {
  Dest dest = Dest::Body;
  int32_t font = -1;  // -1: the default font (\deffN)
  int32_t uc = 1;     // \ucN: fallback characters after \uN
  bool htmlrtf = false;
};

// Destinations whose content is not the document's text.
bool IsSkippedDestination(std::string_view w) {
  static const char* const kNames[] = {
      "colortbl", "stylesheet", "info", "pict", "fldinst", "header", "headerl", "headerr",
      "headerf", "footer", "footerl", "footerr", "footerf", "footnote", "xe", "tc", "txe", "rxe",
      "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator", "filetbl",
      "themedata", "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "objdata",
      "objclass", "objname", "nonshppict", "sp", "sn", "sv", "shpinst", "pgdsctbl", "bkmkstart",
      "bkmkend", "template", "userprops", "docvar", "mmathPr", "fldtype", "datafield",
      "formfield", "pntext", "pntxta", "pntxtb", "listtext", "ftnsep", "ftnsepc", "ftncn",
      "aftnsep", "aftnsepc", "aftncn", "atnid", "atnauthor", "annotation", "atrfstart",
      "atrfend", "mhtmltag"};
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
  static const Entry kWords[] = {
      {"par", "\r\n"},           {"line", "\r\n"},          {"sect", "\r\n"},
      {"row", "\r\n"},           {"tab", "\t"},             {"cell", "\t"},
      {"emdash", "\xE2\x80\x94"}, {"endash", "\xE2\x80\x93"}, {"emspace", "\xE2\x80\x83"},
      {"enspace", "\xE2\x80\x82"}, {"qmspace", "\xE2\x80\x85"}, {"bullet", "\xE2\x80\xA2"},
      {"lquote", "\xE2\x80\x98"}, {"rquote", "\xE2\x80\x99"}, {"ldblquote", "\xE2\x80\x9C"},
      {"rdblquote", "\xE2\x80\x9D"}, {"zwj", "\xE2\x80\x8D"}, {"zwnj", "\xE2\x80\x8C"},
      {"ltrmark", "\xE2\x80\x8E"}, {"rtlmark", "\xE2\x80\x8F"}};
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

// [MS-OXRTFEX] 2.2.3.1: the kind the header declares.
// *reachedEnd (when given): whether the header's tokens reached the end of `rtf`, so that the
// kind might be another were the text to go on.
RtfBodyKind DetectKind(std::string_view rtf, bool* reachedEnd = nullptr) {
  Lexer lex(rtf);
  RtfBodyKind kind = RtfBodyKind::Rtf;
  for (int n = 0; n < kMaxHeaderTokens; ++n) {
    const Token t = lex.Next();
    if (t.kind == Tok::End || t.kind == Tok::Close || t.kind == Tok::Text) break;
    if (t.kind == Tok::Open && n > 0) break;
    if (t.kind != Tok::Word) continue;
    if (t.text == "fromhtml" && t.hasParam && t.param == 1) {
      kind = RtfBodyKind::Html;
      break;
    }
    if (t.text == "fromtext") {
      kind = RtfBodyKind::Text;
      break;
    }
  }
  if (reachedEnd != nullptr) *reachedEnd = lex.atEnd();
  return kind;
}

class BodyReader {
 public:
  BodyReader(std::string_view rtf, RtfBody* out)
      : lex_(rtf), out_(out), html_(out->kind == RtfBodyKind::Html) {}

  void Run() {
    std::vector<GroupState> stack;
    GroupState st;
    size_t tooDeep = 0;     // groups opened beyond kRtfBodyMaxDepth, read as skipped
    bool afterStar = false;  // the last token was \*
    bool ended = false;
    Token t = lex_.Next();  // the document's opening brace (checked by the caller)
    stack.push_back(st);
    while (!full_) {
      t = lex_.Next();
      if (t.kind == Tok::End) break;
      const bool star = afterStar;
      afterStar = false;
      if (t.kind == Tok::Open) {
        skip_ = 0;
        if (tooDeep > 0 || stack.size() >= kRtfBodyMaxDepth) {
          if (tooDeep++ == 0) Warn("groups nested deeper than " +
                                   std::to_string(kRtfBodyMaxDepth) + " skipped");
          continue;
        }
        stack.push_back(st);
        continue;
      }
      if (t.kind == Tok::Close) {
        skip_ = 0;
        if (tooDeep > 0) {
          --tooDeep;
          continue;
        }
        st = stack.back();
        stack.pop_back();
        if (stack.empty()) {
          ended = true;
          break;
        }
        continue;
      }
      if (tooDeep > 0 || st.dest == Dest::Skip) continue;
      if (t.kind == Tok::Symbol && t.symbol == '*') {
        afterStar = true;
        continue;
      }
      if (star && t.kind == Tok::Word) {
        st.dest = (html_ && t.text == "htmltag" && st.dest != Dest::FontTable) ? Dest::HtmlTag
                                                                                : Dest::Skip;
        continue;
      }
      if (st.dest == Dest::FontTable) {
        ReadFontTable(t);
        continue;
      }
      if (skip_ > 0 && t.kind != Tok::Word) {  // \ucN fallback after \uN
        if (t.kind == Tok::Text) {
          const size_t n = t.text.size() < skip_ ? t.text.size() : skip_;
          skip_ -= n;
          t.text.remove_prefix(n);
          if (t.text.empty()) continue;
        } else {
          --skip_;
          continue;
        }
      }
      const bool emit = !(html_ && st.htmlrtf);
      const unsigned cp = st.dest == Dest::HtmlTag ? defaultCp_ : FontCodepage(st.font);
      switch (t.kind) {
        case Tok::Text:
          if (emit)
            for (char c : t.text) AppendByte(static_cast<uint8_t>(c), cp);
          break;
        case Tok::Hex:
          if (emit) AppendByte(t.byte, cp);
          break;
        case Tok::Symbol:
          if (emit) Symbol(t.symbol);
          break;
        case Tok::Word:
          if (skip_ > 0) {
            --skip_;
            if (t.text != "u") break;  // a \u inside a fallback is read, not skipped
          }
          Word(t, &st, emit);
          break;
        default:
          break;
      }
    }
    Flush();
    if (full_) {
      Warn("content over " + std::to_string(kRtfBodyMaxContent >> 20) + " MiB: the rest dropped");
    } else if (!ended) {
      Warn("RTF ends inside " + std::to_string(stack.size() + tooDeep) + " open groups");
    }
    if (lex_.cutInBin()) Warn("RTF cut inside \\bin data");
    if (bad_ > 0) Warn(std::to_string(bad_) + " bytes undefined in their code page (U+FFFD)");
  }

  unsigned defaultCodepage() const { return defaultCp_; }

 private:
  void Warn(std::string w) { out_->warnings.push_back(std::move(w)); }

  unsigned FontCodepage(int32_t font) const {
    auto it = fonts_.find(font < 0 ? deff_ : font);
    return it != fonts_.end() && it->second != 0 ? it->second : defaultCp_;
  }

  void ReadFontTable(const Token& t) {
    if (t.kind != Tok::Word || !t.hasParam) return;
    if (t.text == "f") {
      fontDef_ = t.param;
      if (fonts_.size() < kMaxFonts) fonts_.emplace(fontDef_, 0);
    } else if (t.text == "fcharset" || t.text == "cpg") {
      auto it = fonts_.find(fontDef_);
      if (it == fonts_.end()) return;
      const unsigned cp = t.text == "cpg" ? static_cast<unsigned>(t.param) : CharsetCodepage(t.param);
      if (t.text == "cpg" || it->second == 0) it->second = cp;
    }
  }

  void Word(const Token& t, GroupState* st, bool emit) {
    const std::string_view w = t.text;
    if (w == "u" && t.hasParam) {
      skip_ = static_cast<size_t>(st->uc);
      if (emit) Unicode(static_cast<uint32_t>(t.param < 0 ? t.param + 65536 : t.param) & 0xFFFF);
      return;
    }
    if (w == "htmlrtf") {
      st->htmlrtf = !t.hasParam || t.param != 0;
      return;
    }
    if (w == "f" && t.hasParam) {
      st->font = t.param;
      return;
    }
    if (w == "uc" && t.hasParam) {
      st->uc = t.param < 0 ? 0 : t.param > 16 ? 16 : t.param;
      return;
    }
    if (w == "fonttbl") {
      st->dest = Dest::FontTable;
      return;
    }
    if (IsSkippedDestination(w)) {
      st->dest = Dest::Skip;
      return;
    }
    if (w == "ansicpg" && t.hasParam) {
      defaultCp_ = t.param > 0 ? static_cast<unsigned>(t.param) : 1252;
      return;
    }
    if (w == "mac") defaultCp_ = 10000;
    if (w == "pc") defaultCp_ = 437;
    if (w == "pca") defaultCp_ = 850;
    if (w == "deff" && t.hasParam) deff_ = t.param;
    if (!emit) return;
    if (const char* text = WordText(w)) AppendText(text);
  }

  void Symbol(char c) {
    switch (c) {
      case '\\': case '{': case '}': AppendText(std::string(1, c).c_str()); break;
      case '~': AppendText("\xC2\xA0"); break;
      case '_': AppendText("\xE2\x80\x91"); break;
      case '\n': AppendText("\r\n"); break;
      case '\t': AppendText("\t"); break;
      default: break;  // \- (optional hyphen), \: \| and unknown symbols: no text
    }
  }

  void Unicode(uint32_t u) {
    if (u >= 0xDC00 && u <= 0xDFFF && high_ != 0) {
      const uint32_t cpt = 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00);
      high_ = 0;
      Flush();
      AppendUtf8(cpt, &out_->content);
      Check();
      return;
    }
    Flush();
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return;
    }
    AppendUtf8(u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u, &out_->content);
    Check();
  }

  void AppendByte(uint8_t b, unsigned cp) {
    if (high_ != 0 || cp != pendingCp_) Flush();
    pendingCp_ = cp;
    pending_.push_back(static_cast<char>(b));
    if (pending_.size() >= 4096) Flush();
  }

  void AppendText(const char* utf8) {
    Flush();
    out_->content.append(utf8);
    Check();
  }

  // Converts the pending bytes; a lone high surrogate before them becomes U+FFFD.
  void Flush() {
    if (high_ != 0) {
      out_->content.append(kReplacement);
      high_ = 0;
    }
    if (pending_.empty()) return;
    if (!decoder_.Decode(pendingCp_, pending_, &out_->content, &bad_) && unknownCp_.size() < 8 &&
        unknownCp_.emplace(pendingCp_).second)
      Warn("code page " + std::to_string(pendingCp_) + " unknown: read as windows-1252");
    pending_.clear();
    Check();
  }

  void Check() {
    if (out_->content.size() > kRtfBodyMaxContent) {
      out_->content.resize(kRtfBodyMaxContent);
      full_ = true;
    }
  }

  Lexer lex_;
  RtfBody* out_;
  bool html_;
  CodepageDecoder decoder_;
  std::map<int32_t, unsigned> fonts_;  // \fN -> code page (0: the document's)
  std::set<unsigned> unknownCp_;
  int32_t fontDef_ = -1;
  int32_t deff_ = 0;
  unsigned defaultCp_ = 1252;
  std::string pending_;  // bytes not yet converted, all in pendingCp_
  unsigned pendingCp_ = 1252;
  uint32_t high_ = 0;    // a high surrogate waiting for its low half
  size_t skip_ = 0;      // \ucN fallback characters still to skip
  size_t bad_ = 0;
  bool full_ = false;
};

bool IsRtf(std::string_view rtf) { return rtf.size() >= 5 && rtf.substr(0, 5) == "{\\rtf"; }

}  // namespace

const char* RtfBodyKindName(RtfBodyKind kind) {
  switch (kind) {
    case RtfBodyKind::Html: return "html";
    case RtfBodyKind::Text: return "text";
    default: return "rtf";
  }
}

bool PeekRtfBodyKind(std::string_view rtf, RtfBodyKind* kind, bool* reachedEnd) {
  if (!IsRtf(rtf)) return false;
  *kind = DetectKind(rtf, reachedEnd);
  return true;
}

bool ReadRtfBody(std::string_view rtf, RtfBody* out) {
  *out = RtfBody{};
  out->charset = "UTF-8";
  if (!IsRtf(rtf)) {
    out->sourceCharset = CodepageLabel(1252);
    out->warnings.push_back("not RTF: it does not open with {\\rtf");
    return false;
  }
  out->kind = DetectKind(rtf);
  BodyReader reader(rtf, out);
  reader.Run();
  out->sourceCharset = CodepageLabel(reader.defaultCodepage());
  return true;
}
