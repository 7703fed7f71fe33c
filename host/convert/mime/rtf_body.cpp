// The RTF body reader: [MS-OXRTFEX] de-encapsulation of HTML and text, and the text of plain
// RTF.  See rtf_body.h for the rules it follows.
#include "rtf_body.h"

#include <cstdint>
#include <map>

#include "rtf_read.h"

namespace {

using namespace rtfread;

constexpr size_t kMaxFonts = 4096;
constexpr int kMaxHeaderTokens = 10;  // [MS-OXRTFEX] 2.2.3.1: \fromhtml1 / \fromtext among these

// ---- The reader ----

enum class Dest { Body, Skip, FontTable, HtmlTag };

struct GroupState {
  Dest dest = Dest::Body;
  int32_t font = -1;  // -1: the default font (\deffN)
  int32_t uc = 1;     // \ucN: fallback characters after \uN
  bool htmlrtf = false;
};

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
    Groups<GroupState> groups(kRtfBodyMaxDepth, &out_->warnings);
    GroupState st;
    bool afterStar = false;  // the last token was \*
    bool ended = false;
    Token t = lex_.Next();  // the document's opening brace (checked by the caller)
    groups.Open(st);
    while (!text_.full()) {
      t = lex_.Next();
      if (t.kind == Tok::End) break;
      const bool star = afterStar;
      afterStar = false;
      if (t.kind == Tok::Open || t.kind == Tok::Close) {
        skip_ = 0;
        if (t.kind == Tok::Open) {
          groups.Open(st);
        } else if (groups.Close(&st) && groups.depth() == 0) {
          ended = true;
          break;
        }
        continue;
      }
      if (groups.tooDeep() || st.dest == Dest::Skip) continue;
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
      if (DropFallback(&t, &skip_)) continue;
      const bool emit = !(html_ && st.htmlrtf);
      const unsigned cp = st.dest == Dest::HtmlTag ? defaultCp_ : FontCodepage(st.font);
      switch (t.kind) {
        case Tok::Text:
          if (emit)
            for (char c : t.text) text_.Byte(static_cast<uint8_t>(c), cp);
          break;
        case Tok::Hex:
          if (emit) text_.Byte(t.byte, cp);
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
        default: break;
      }
    }
    text_.Flush();
    if (text_.full()) {
      Warn("content over " + std::to_string(kRtfBodyMaxContent >> 20) + " MiB: the rest dropped");
    } else if (!ended) {
      Warn("RTF ends inside " + std::to_string(groups.open()) + " open groups");
    }
    if (lex_.cutInBin()) Warn("RTF cut inside \\bin data");
    if (text_.bad() > 0)
      Warn(std::to_string(text_.bad()) + " bytes undefined in their code page (U+FFFD)");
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
      const unsigned cp =
          t.text == "cpg" ? static_cast<unsigned>(t.param) : CharsetCodepage(t.param);
      if (t.text == "cpg" || it->second == 0) it->second = cp;
    }
  }

  void Word(const Token& t, GroupState* st, bool emit) {
    const std::string_view w = t.text;
    if (w == "u" && t.hasParam) {
      skip_ = static_cast<size_t>(st->uc);
      if (emit)
        text_.Unicode(static_cast<uint32_t>(t.param < 0 ? t.param + 65536 : t.param) & 0xFFFF);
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
    if (const char* text = WordText(w)) text_.Text(text);
  }

  void Symbol(char c) {
    switch (c) {
      case '\\':
      case '{':
      case '}': text_.Text(std::string(1, c).c_str()); break;
      case '~': text_.Text("\xC2\xA0"); break;
      case '_': text_.Text("\xE2\x80\x91"); break;
      case '\n': text_.Text("\r\n"); break;
      case '\t': text_.Text("\t"); break;
      default: break;  // \- (optional hyphen), \: \| and unknown symbols: no text
    }
  }

  Lexer lex_;
  RtfBody* out_;
  bool html_;
  DecodedText text_{&out_->content, kRtfBodyMaxContent, &out_->warnings};
  std::map<int32_t, unsigned> fonts_;  // \fN -> code page (0: the document's)
  int32_t fontDef_ = -1;
  int32_t deff_ = 0;
  unsigned defaultCp_ = 1252;
  size_t skip_ = 0;  // \ucN fallback characters still to skip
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
