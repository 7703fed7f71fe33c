// The RTF-to-HTML renderer.  See rtf_html.h for what it renders and why it is safe.
//
// One pass over the tokens.  Character formatting is group-scoped, as [MSFT-RTF] has it;
// paragraph formatting lasts until \pard.  Text goes into the current paragraph, wrapped in a
// <span> (and an <a> inside a hyperlink's result) whenever its formatting changes; \par ends
// the paragraph as a <div> (an <li> of a list, a cell's line inside a table).
#include "rtf_html.h"

#include <cstdint>
#include <cstdio>
#include <map>

#include "rtf_compressed.h"
#include "rtf_read.h"

namespace {

using namespace rtfread;

constexpr size_t kMaxFonts = 4096;
constexpr size_t kMaxColors = 4096;
constexpr size_t kMaxLinks = 4096;
constexpr size_t kMaxInstruction = 8192;
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxListLevel = 8;
constexpr size_t kMaxCells = 64;
constexpr size_t kMaxRun = 65536;
constexpr int32_t kDefaultSize = 24;  // \fsN, in half-points: 12 pt

enum class Dest { Body, Skip, FontTable, ColorTable, Pict, FieldInstruction, Marker };

struct CharFormat {
  bool bold = false, italic = false, underline = false, strike = false, hidden = false;
  int8_t vertical = 0;  // 1 superscript, -1 subscript
  int32_t font = -1;    // -1: the default font (\deffN)
  int32_t size = kDefaultSize;
  int32_t color = 0, background = 0;  // colour table indexes; 0: automatic
  bool operator==(const CharFormat&) const = default;
};

struct GroupState {
  Dest dest = Dest::Body;
  CharFormat chr;
  int32_t uc = 1;     // \ucN: fallback characters after \uN
  int32_t link = -1;  // inside a hyperlink's result: its index in links_
};

struct ParaFormat {
  int align = 0;  // 0 left, 1 centre, 2 right, 3 justified
  int32_t left = 0, right = 0, first = 0, before = 0, after = 0;  // twips
  bool inTable = false, list = false;
  int32_t level = 0;
};

struct Font {
  unsigned codepage = 0;  // 0: the document's
  const char* generic = nullptr;
  std::string name;    // the bytes of its name, in its code page
  bool named = false;  // the name's ';' was read
};

struct Picture {
  size_t depth = 0;            // the group that holds it
  const char* type = nullptr;  // "png", "jpeg"; nullptr: a kind left out
  bool other = false;          // a kind that is left out
  int32_t width = 0, height = 0, goalWidth = 0, goalHeight = 0, scaleX = 100, scaleY = 100;
  std::string data;
  int nibble = -1;  // a high half-byte waiting for its low half
  bool tooBig = false;
};

struct Field {
  size_t depth = 0;  // the group of \field
  std::string instruction;
};

bool IsToggleOn(const Token& t) { return !t.hasParam || t.param != 0; }

// A word's parameter as a size of a paragraph or a picture (twips, pixels, percents), held to
// what a page may hold: +-31680 (22 inches in twips).
int32_t Bounded(const Token& t) {
  if (!t.hasParam) return 0;
  return t.param < -31680 ? -31680 : t.param > 31680 ? 31680 : t.param;
}

void AppendHtmlEscaped(std::string_view s, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->push_back(c); break;
    }
  }
}

std::string Points(int32_t twips) {
  char b[32];
  std::snprintf(b, sizeof b, "%gpt", twips / 20.0);
  return b;
}

// The URL of a HYPERLINK field instruction when its scheme is http, https or mailto, made
// into an attribute value's text (percent-encoded where URLs must be, HTML-escaped); "" for
// any other field, a link within the document (\l) or a URL of another scheme.
std::string HyperlinkHref(std::string_view inst) {
  size_t at = 0;
  auto skipSpaces = [&] {
    while (at < inst.size() && (inst[at] == ' ' || inst[at] == '\t')) ++at;
  };
  auto argument = [&] {
    skipSpaces();
    std::string arg;
    if (at < inst.size() && inst[at] == '"') {
      const size_t end = inst.find('"', at + 1);
      const size_t stop = end == std::string_view::npos ? inst.size() : end;
      arg = inst.substr(at + 1, stop - at - 1);
      at = stop == inst.size() ? stop : stop + 1;
    } else {
      while (at < inst.size() && inst[at] != ' ' && inst[at] != '\t') arg.push_back(inst[at++]);
    }
    return arg;
  };
  std::string word = argument();
  for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (word != "HYPERLINK") return "";
  std::string url;
  while (true) {
    skipSpaces();
    if (at >= inst.size()) break;
    if (inst[at] == '\\') {
      const char sw = at + 1 < inst.size() ? inst[at + 1] : 0;
      at += 2;
      if (sw == 'l') return "";                // a place in the document
      if (sw == 'o' || sw == 't') argument();  // a tip, a target frame
      continue;
    }
    url = argument();
    break;
  }
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.erase(0, 1);
  if (url.empty() || url.size() > kMaxUrl) return "";
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  const bool web = scheme == "http" || scheme == "https";
  if (!web && scheme != "mailto") return "";
  if (web && url.compare(colon + 1, 2, "//") != 0) return "";
  url.replace(0, colon, scheme);  // written in lower case, as readers look for it
  std::string encoded;
  for (char ch : url) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F) return "";
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(ch) != std::string_view::npos) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      encoded.append(b);
    } else {
      encoded.push_back(ch);
    }
  }
  std::string out;
  AppendHtmlEscaped(encoded, &out);
  return out;
}

// A font name as a CSS family: only letters, digits, spaces, '-', '_', '.' and characters
// beyond ASCII are kept, so it cannot leave its quotes.
std::string CssFamily(const std::string& utf8Name, const char* generic) {
  std::string name;
  for (char c : utf8Name) {
    const auto u = static_cast<uint8_t>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == ' ' || c == '-' || c == '_' || c == '.')
      name.push_back(c);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  std::string css = name.empty() ? std::string() : "'" + name + "'";
  if (generic != nullptr) css += (css.empty() ? "" : ",") + std::string(generic);
  return css;
}

bool HasMagic(const std::string& data, const char* type) {
  if (std::string_view(type) == "png") return data.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
  return data.size() >= 3 && data.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

class Renderer {
 public:
  explicit Renderer(std::string_view rtf, RtfHtml* out) : lex_(rtf), out_(out) {}

  void Run() {
    Groups<GroupState> groups(kRtfHtmlMaxDepth, &out_->warnings);
    GroupState st;
    bool afterStar = false, ended = false;
    (void)lex_.Next();  // the document's opening brace (checked by the caller)
    groups.Open(st);
    while (!full_) {
      Token t = lex_.Next();
      if (t.kind == Tok::End) break;
      const bool star = afterStar;
      afterStar = false;
      if (t.kind != Tok::Text && t.kind != Tok::Hex) Emit(st);
      if (t.kind == Tok::Open || t.kind == Tok::Close) {
        skip_ = 0;
        if (t.kind == Tok::Open) {
          groups.Open(st);
          continue;
        }
        const size_t depth = groups.depth();
        if (!groups.Close(&st)) continue;
        CloseGroup(depth);
        if (depth == 1) {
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
        StarDestination(t.text, &st, groups.depth());
        continue;
      }
      switch (st.dest) {
        case Dest::FontTable: FontTableToken(t); continue;
        case Dest::ColorTable: ColorTableToken(t); continue;
        case Dest::Pict: PictToken(t); continue;
        case Dest::FieldInstruction: InstructionToken(t); continue;
        case Dest::Marker: MarkerToken(t); continue;
        default: break;
      }
      if (DropFallback(&t, &skip_)) continue;
      const bool shown = !st.chr.hidden;
      const unsigned cp = FontCodepage(st.chr.font);
      switch (t.kind) {
        case Tok::Text:
          if (shown)
            for (char c : t.text) text_.Byte(static_cast<uint8_t>(c), cp);
          if (run_.size() >= kMaxRun) Emit(st);  // a long run written as it goes
          break;
        case Tok::Hex:
          if (shown) text_.Byte(t.byte, cp);
          break;
        case Tok::Symbol:
          if (shown) Symbol(t.symbol, st);
          break;
        case Tok::Word:
          if (skip_ > 0) {
            --skip_;
            if (t.text != "u") break;  // a \u inside a fallback is read, not skipped
          }
          Word(t, &st, groups.depth());
          break;
        default: break;
      }
    }
    Emit(st);
    if (!para_.empty() || paraHas_) EndParagraph();
    CloseTable();
    CloseLists();
    if (full_) {
      Warn("HTML over " + std::to_string(kRtfHtmlMaxSize >> 20) + " MiB: the rest dropped");
    } else if (!ended) {
      Warn("RTF ends inside " + std::to_string(groups.open()) + " open groups");
    }
    if (lex_.cutInBin()) Warn("RTF cut inside \\bin data");
    if (text_.bad() > 0)
      Warn(std::to_string(text_.bad()) + " bytes undefined in their code page (U+FFFD)");
    if (droppedPictures_ > 0)
      Warn(std::to_string(droppedPictures_) +
           " pictures left out (a kind browsers do not show, not what they say, or over a bound)");
    Document();
  }

 private:
  void Warn(std::string w) { out_->warnings.push_back(std::move(w)); }

  // ---- Destinations ----

  void StarDestination(std::string_view w, GroupState* st, size_t depth) {
    if (w == "fldinst" && !fields_.empty() && fields_.back().depth < depth) {
      st->dest = Dest::FieldInstruction;
    } else if (w == "shppict") {
      // the picture as Word shows it: read as the document's content
    } else if (w == "pn") {
      para_fmt_.list = true;  // an old-style list paragraph; its marker is in \pntext
      st->dest = Dest::Skip;
    } else {
      st->dest = Dest::Skip;
    }
  }

  // The group at `depth` closes: a picture or a field it holds ends.
  void CloseGroup(size_t depth) {
    if (picture_.depth == depth) {
      FinishPicture();
      picture_ = Picture{};
    }
    while (!fields_.empty() && fields_.back().depth >= depth) fields_.pop_back();
  }

  void FontTableToken(const Token& t) {
    if (t.kind == Tok::Word && t.text == "f" && t.hasParam) {
      fontDef_ = fonts_.size() < kMaxFonts ? &fonts_[t.param] : nullptr;
      return;
    }
    if (fontDef_ == nullptr) return;
    if (t.kind == Tok::Word) {
      const std::string_view w = t.text;
      if ((w == "fcharset" || w == "cpg") && t.hasParam) {
        const unsigned cp = w == "cpg" ? static_cast<unsigned>(t.param) : CharsetCodepage(t.param);
        if (w == "cpg" || fontDef_->codepage == 0) fontDef_->codepage = cp;
      }
      if (w == "froman") fontDef_->generic = "serif";
      if (w == "fswiss") fontDef_->generic = "sans-serif";
      if (w == "fmodern") fontDef_->generic = "monospace";
      if (w == "fscript") fontDef_->generic = "cursive";
      if (w == "fdecor") fontDef_->generic = "fantasy";
      return;
    }
    auto add = [&](char c) {
      if (fontDef_->named) return;
      if (c == ';') {
        fontDef_->named = true;
      } else if (fontDef_->name.size() < 256) {
        fontDef_->name.push_back(c);
      }
    };
    if (t.kind == Tok::Text)
      for (char c : t.text) add(c);
    if (t.kind == Tok::Hex) add(static_cast<char>(t.byte));
  }

  void ColorTableToken(const Token& t) {
    if (t.kind == Tok::Word && t.hasParam) {
      const int32_t v = t.param < 0 ? 0 : t.param > 255 ? 255 : t.param;
      if (t.text == "red") rgb_[0] = v;
      if (t.text == "green") rgb_[1] = v;
      if (t.text == "blue") rgb_[2] = v;
      return;
    }
    if (t.kind != Tok::Text) return;
    for (char c : t.text) {
      if (c != ';' || colors_.size() >= kMaxColors) continue;
      std::string css;
      if (rgb_[0] >= 0 || rgb_[1] >= 0 || rgb_[2] >= 0) {
        char b[32];
        std::snprintf(b, sizeof b, "#%02x%02x%02x", rgb_[0] < 0 ? 0 : rgb_[0],
                      rgb_[1] < 0 ? 0 : rgb_[1], rgb_[2] < 0 ? 0 : rgb_[2]);
        css = b;
      }
      colors_.push_back(css);
      rgb_[0] = rgb_[1] = rgb_[2] = -1;
    }
  }

  void PictToken(const Token& t) {
    Picture& p = picture_;
    if (t.kind == Tok::Word) {
      const std::string_view w = t.text;
      if (w == "pngblip") p.type = "png";
      if (w == "jpegblip") p.type = "jpeg";
      if (w == "emfblip" || w == "wmetafile" || w == "macpict" || w == "dibitmap" ||
          w == "wbitmap" || w == "pmmetafile")
        p.other = true;
      if (w == "picw") p.width = Bounded(t);
      if (w == "pich") p.height = Bounded(t);
      if (w == "picwgoal") p.goalWidth = Bounded(t);
      if (w == "pichgoal") p.goalHeight = Bounded(t);
      if (w == "picscalex") p.scaleX = Bounded(t);
      if (w == "picscaley") p.scaleY = Bounded(t);
      if (w == "bin") AddPictureBytes(t.data);
      return;
    }
    if (t.kind != Tok::Text || p.other || p.tooBig) return;
    for (char c : t.text) {
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) continue;
      if (p.nibble < 0) {
        p.nibble = v;
        continue;
      }
      const char byte = static_cast<char>(p.nibble << 4 | v);
      p.nibble = -1;
      AddPictureBytes(std::string_view(&byte, 1));
    }
  }

  void AddPictureBytes(std::string_view bytes) {
    Picture& p = picture_;
    if (p.tooBig || p.other) return;
    if (p.data.size() + bytes.size() > kRtfHtmlMaxPicture ||
        pictureBytes_ + p.data.size() + bytes.size() > kRtfHtmlMaxPictureTotal) {
      p.tooBig = true;
      p.data.clear();
      return;
    }
    p.data.append(bytes);
  }

  void FinishPicture() {
    const Picture& p = picture_;
    if (p.type == nullptr || p.other || p.tooBig || !HasMagic(p.data, p.type) ||
        out_->pictures.size() >= kRtfHtmlMaxPictures) {
      ++droppedPictures_;
      return;
    }
    const size_t n = out_->pictures.size() + 1;
    RtfPicture pic;
    pic.contentType = std::string("image/") + p.type;
    char id[64];
    std::snprintf(id, sizeof id, "picture%zu.%08x@rtf.invalid", n,
                  RtfCrc(reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size()));
    pic.contentId = id;
    pic.fileName = "picture" + std::to_string(n) + (p.type[0] == 'p' ? ".png" : ".jpg");
    pic.data = p.data;
    pictureBytes_ += pic.data.size();
    // The size shown: the goal in twips scaled, else the picture's own in pixels.
    std::string style;
    const int64_t w = int64_t{p.goalWidth} * p.scaleX / 100,
                  h = int64_t{p.goalHeight} * p.scaleY / 100;
    if (w > 0 && h > 0) {
      style =
          "width:" + Points(static_cast<int32_t>(w)) + ";height:" + Points(static_cast<int32_t>(h));
    } else if (p.width > 0 && p.height > 0) {
      style = "width:" + std::to_string(p.width) + "px;height:" + std::to_string(p.height) + "px";
    }
    para_ += "<img src=\"cid:" + pic.contentId + "\" alt=\"\"" +
             (style.empty() ? std::string() : " style=\"" + style + "\"") + ">";
    paraHas_ = true;
    spaceBefore_ = false;
    out_->pictures.push_back(std::move(pic));
  }

  void InstructionToken(const Token& t) {
    std::string& inst = fields_.back().instruction;
    auto add = [&](char c) {
      if (inst.size() < kMaxInstruction) inst.push_back(c);
    };
    if (t.kind == Tok::Text)
      for (char c : t.text) add(c);
    if (t.kind == Tok::Hex) add(static_cast<char>(t.byte));
    if (t.kind == Tok::Symbol && t.symbol == '\\') add('\\');
  }

  void MarkerToken(const Token& t) {
    if (t.kind == Tok::Text) marker_.append(t.text.substr(0, 16));
    if (t.kind == Tok::Hex) marker_.push_back(static_cast<char>(t.byte));
  }

  // ---- Body words ----

  void Word(const Token& t, GroupState* st, size_t depth) {
    const std::string_view w = t.text;
    CharFormat& c = st->chr;
    ParaFormat& p = para_fmt_;
    if (w == "u" && t.hasParam) {
      skip_ = static_cast<size_t>(st->uc);
      if (!c.hidden)
        text_.Unicode(static_cast<uint32_t>(t.param < 0 ? t.param + 65536 : t.param) & 0xFFFF);
      return;
    }
    if (w == "uc" && t.hasParam) {
      st->uc = t.param < 0 ? 0 : t.param > 16 ? 16 : t.param;
      return;
    }
    // characters
    if (w == "b")
      c.bold = IsToggleOn(t);
    else if (w == "i")
      c.italic = IsToggleOn(t);
    else if (w == "ul" || w == "uld" || w == "uldash" || w == "uldb" || w == "ulth" || w == "ulw" ||
             w == "ulwave" || w == "uldashd" || w == "uldashdd" || w == "ulhwave")
      c.underline = IsToggleOn(t);
    else if (w == "ulnone")
      c.underline = false;
    else if (w == "strike" || w == "striked")
      c.strike = IsToggleOn(t);
    else if (w == "v")
      c.hidden = IsToggleOn(t);
    else if (w == "super")
      c.vertical = 1;
    else if (w == "sub")
      c.vertical = -1;
    else if (w == "nosupersub")
      c.vertical = 0;
    else if (w == "plain")
      c = CharFormat{};
    else if (w == "f" && t.hasParam)
      c.font = t.param;
    else if (w == "fs" && t.hasParam)
      c.size = t.param < 2 ? 2 : t.param > 3276 ? 3276 : t.param;
    else if (w == "cf" && t.hasParam)
      c.color = t.param;
    else if ((w == "cb" || w == "highlight" || w == "chcbpat") && t.hasParam)
      c.background = t.param;
    // paragraphs
    else if (w == "pard")
      p = ParaFormat{};
    else if (w == "ql")
      p.align = 0;
    else if (w == "qc")
      p.align = 1;
    else if (w == "qr")
      p.align = 2;
    else if (w == "qj")
      p.align = 3;
    else if (w == "li")
      p.left = Bounded(t);
    else if (w == "ri")
      p.right = Bounded(t);
    else if (w == "fi")
      p.first = Bounded(t);
    else if (w == "sb")
      p.before = Bounded(t);
    else if (w == "sa")
      p.after = Bounded(t);
    else if (w == "intbl")
      p.inTable = true;
    else if (w == "ls" && t.hasParam)
      p.list = t.param > 0;
    else if (w == "ilvl" && t.hasParam)
      p.level = t.param < 0 ? 0 : t.param >= int32_t{kMaxListLevel} ? kMaxListLevel - 1 : t.param;
    else if (w == "par" || w == "sect" || w == "page")
      EndParagraph();
    else if (w == "line")
      LineBreak(*st);
    else if (w == "tab")
      Tab(*st);
    else if (w == "cell")
      EndCell();
    else if (w == "row")
      EndRow();
    else if (w == "nestcell")
      text_.Text(" ");
    // tables
    else if (w == "trowd") {
      cellRight_.clear();
      borders_ = false;
    } else if (w == "cellx" && t.hasParam) {
      if (cellRight_.size() < kMaxCells) cellRight_.push_back(Bounded(t));
    } else if (w.rfind("clbrdr", 0) == 0) {
      borders_ = true;
    }
    // destinations
    else if (w == "fonttbl")
      st->dest = Dest::FontTable;
    else if (w == "colortbl")
      st->dest = Dest::ColorTable;
    else if (w == "pict") {
      st->dest = Dest::Pict;
      picture_ = Picture{};
      picture_.depth = depth;
    } else if (w == "field") {
      if (fields_.size() < 64) fields_.push_back(Field{depth, {}});
    } else if (w == "fldrslt") {
      if (!fields_.empty() && fields_.back().depth < depth) {
        std::string href = HyperlinkHref(fields_.back().instruction);
        if (!href.empty() && links_.size() < kMaxLinks) {
          st->link = static_cast<int32_t>(links_.size());
          links_.push_back(std::move(href));
        }
      }
    } else if (w == "fldinst" && !fields_.empty() && fields_.back().depth < depth) {
      st->dest = Dest::FieldInstruction;
    } else if (w == "pntext" || w == "listtext") {
      p.list = true;
      st->dest = Dest::Marker;
    } else if (IsSkippedDestination(w)) {
      st->dest = Dest::Skip;
    }
    // the document
    else if (w == "ansicpg" && t.hasParam)
      defaultCp_ = t.param > 0 ? static_cast<unsigned>(t.param) : 1252;
    else if (w == "mac")
      defaultCp_ = 10000;
    else if (w == "pc")
      defaultCp_ = 437;
    else if (w == "pca")
      defaultCp_ = 850;
    else if (w == "deff" && t.hasParam)
      deff_ = t.param;
    else if (!c.hidden) {
      if (const char* text = WordText(w)) text_.Text(text);
    }
  }

  void Symbol(char c, const GroupState& st) {
    switch (c) {
      case '\\':
      case '{':
      case '}': text_.Text(std::string_view(&c, 1)); break;
      case '~': text_.Text("\xC2\xA0"); break;
      case '_': text_.Text("\xE2\x80\x91"); break;
      case '\n': EndParagraph(); break;
      case '\t': Tab(st); break;
      default: break;  // \- (optional hyphen), \: \| and unknown symbols: no text
    }
  }

  unsigned FontCodepage(int32_t font) const {
    auto it = fonts_.find(font < 0 ? deff_ : font);
    return it != fonts_.end() && it->second.codepage != 0 ? it->second.codepage : defaultCp_;
  }

  // ---- Inline HTML ----

  std::string CharStyle(const CharFormat& c) {
    std::string s;
    if (c.bold) s += "font-weight:bold;";
    if (c.italic) s += "font-style:italic;";
    if (c.underline || c.strike)
      s += std::string("text-decoration:") + (c.underline ? "underline" : "") +
           (c.underline && c.strike ? " " : "") + (c.strike ? "line-through" : "") + ";";
    if (c.font >= 0 && c.font != deff_) {
      const std::string family = FontFamily(c.font);
      if (!family.empty()) s += "font-family:" + family + ";";
    }
    if (c.size != kDefaultSize) s += "font-size:" + Points(c.size * 10) + ";";
    if (const std::string* color = Color(c.color)) s += "color:" + *color + ";";
    if (const std::string* color = Color(c.background)) s += "background-color:" + *color + ";";
    if (c.vertical != 0) s += c.vertical > 0 ? "vertical-align:super;" : "vertical-align:sub;";
    if (!s.empty()) s.pop_back();
    return s;
  }

  const std::string* Color(int32_t index) const {
    if (index <= 0 || static_cast<size_t>(index) >= colors_.size()) return nullptr;
    return colors_[index].empty() ? nullptr : &colors_[index];
  }

  // The CSS font-family of font `font`, its name decoded in its code page; "" when unknown.
  std::string FontFamily(int32_t font) {
    auto it = fonts_.find(font);
    if (it == fonts_.end()) return "";
    auto [at, added] = families_.emplace(font, std::string());
    if (added) {
      std::string utf8;
      size_t bad = 0;
      (void)names_.Decode(it->second.codepage != 0 ? it->second.codepage : defaultCp_,
                          it->second.name, &utf8, &bad);
      at->second = CssFamily(utf8, it->second.generic);
    }
    return at->second;
  }

  // Opens the <a> and <span> the text under `st` needs, closing the ones open when they differ.
  void OpenInline(const GroupState& st) {
    const int32_t link = st.link;
    if (inlineOpen_ && openFormat_ == st.chr && openLink_ == link) return;
    CloseInline();
    if (link >= 0) para_ += "<a href=\"" + links_[link] + "\" rel=\"noreferrer\">";
    const std::string style = CharStyle(st.chr);
    openSpan_ = !style.empty();
    if (openSpan_) para_ += "<span style=\"" + style + "\">";
    inlineOpen_ = true;
    openFormat_ = st.chr;
    openLink_ = link;
  }

  void CloseInline() {
    if (!inlineOpen_) return;
    if (openSpan_) para_ += "</span>";
    if (openLink_ >= 0) para_ += "</a>";
    inlineOpen_ = openSpan_ = false;
    openLink_ = -1;
  }

  // Writes the text decoded so far, in the formatting of `st`.
  void Emit(const GroupState& st) {
    text_.Flush();
    if (run_.empty()) return;
    OpenInline(st);
    for (char c : run_) {
      const auto u = static_cast<uint8_t>(c);
      if (c == ' ') {  // runs of spaces kept: every other one no-break
        para_ += spaceBefore_ ? "&nbsp;" : " ";
        spaceBefore_ = !spaceBefore_;
        continue;
      }
      spaceBefore_ = false;
      if (c == '\t') {
        para_ += "<span style=\"white-space:pre\">\t</span>";
      } else if (u >= 0x20) {  // control characters dropped
        AppendHtmlEscaped(std::string_view(&c, 1), &para_);
      }
    }
    run_.clear();
    paraHas_ = true;
    CheckSize();
  }

  void LineBreak(const GroupState& st) {
    OpenInline(st);
    para_ += "<br>";
    paraHas_ = true;
    spaceBefore_ = true;
  }

  void Tab(const GroupState& st) {
    if (st.chr.hidden) return;
    text_.Text("\t");
  }

  void CheckSize() {
    if (doc_.size() + para_.size() + cell_.size() + row_.size() > kRtfHtmlMaxSize) full_ = true;
  }

  // ---- Blocks ----

  std::string ParaStyle(bool listItem) const {
    const ParaFormat& p = para_fmt_;
    const int32_t left = listItem ? 0 : p.left;
    std::string s = p.before == 0 && p.right == 0 && p.after == 0 && left == 0
                        ? "margin:0"
                        : "margin:" + Points(p.before) + " " + Points(p.right) + " " +
                              Points(p.after) + " " + Points(left);
    if (p.first != 0 && !listItem) s += ";text-indent:" + Points(p.first);
    static const char* const kAlign[] = {nullptr, "center", "right", "justify"};
    if (p.align > 0) s += std::string(";text-align:") + kAlign[p.align];
    return s;
  }

  // The paragraph's content, its inline elements closed; an empty paragraph is an empty line.
  std::string TakeParagraph() {
    CloseInline();
    std::string content = paraHas_ ? std::move(para_) : std::string("<br>");
    para_.clear();
    paraHas_ = false;
    spaceBefore_ = true;
    return content;
  }

  void EndParagraph() {
    const bool listItem = para_fmt_.list && !para_fmt_.inTable;
    const std::string style = ParaStyle(listItem);
    const std::string content = TakeParagraph();
    if (para_fmt_.inTable) {
      cell_ += "<div style=\"" + style + "\">" + content + "</div>";
    } else {
      CloseTable();
      if (listItem) {
        OpenList(static_cast<size_t>(para_fmt_.level), MarkerStyle());
        doc_ += "<li style=\"" + style + "\">" + content + "</li>\n";
      } else {
        CloseLists();
        doc_ += "<div style=\"" + style + "\">" + content + "</div>\n";
      }
    }
    marker_.clear();
    CheckSize();
  }

  // The CSS list-style-type of the list marker read (\listtext, \pntext): its number's kind
  // ("1." "a)" "iv."), else a bullet ("disc").
  const char* MarkerStyle() const {
    std::string m;  // the marker up to its punctuation
    for (char c : marker_) {
      if (c == '.' || c == ')' || c == '\t' || c == ' ') break;
      m.push_back(c);
    }
    if (m.empty() || m.size() > 8) return "disc";
    auto all = [&](const char* set) { return m.find_first_not_of(set) == std::string::npos; };
    if (all("0123456789")) return "decimal";
    // "i." is taken for a number, a single other letter for a letter
    if (all("ivxlcdm") && (m.size() > 1 || m == "i")) return "lower-roman";
    if (all("IVXLCDM") && (m.size() > 1 || m == "I")) return "upper-roman";
    if (m.size() == 1 && m[0] >= 'a' && m[0] <= 'z') return "lower-alpha";
    if (m.size() == 1 && m[0] >= 'A' && m[0] <= 'Z') return "upper-alpha";
    return "disc";
  }

  void OpenList(size_t level, const char* style) {
    while (lists_.size() > level + 1) CloseList();
    if (lists_.size() == level + 1 && std::string_view(lists_.back()) != style) CloseList();
    while (lists_.size() < level + 1) {
      const bool ordered = std::string_view(style) != "disc";
      doc_ += std::string(ordered ? "<ol" : "<ul") +
              " style=\"margin:0pt;list-style-type:" + style + "\">";
      lists_.push_back(style);
    }
  }

  void CloseList() {
    doc_ += std::string_view(lists_.back()) != "disc" ? "</ol>\n" : "</ul>\n";
    lists_.pop_back();
  }

  void CloseLists() {
    while (!lists_.empty()) CloseList();
  }

  void EndCell() {
    if (paraHas_ || !para_.empty()) {
      const std::string style = ParaStyle(false);
      cell_ += "<div style=\"" + style + "\">" + TakeParagraph() + "</div>";
    }
    std::string style = "vertical-align:top;padding:0pt 4pt";
    if (borders_) style += ";border:1px solid #808080";
    const size_t i = cells_;
    if (i < cellRight_.size()) {
      const int32_t width = cellRight_[i] - (i == 0 ? 0 : cellRight_[i - 1]);
      if (width > 0) style += ";width:" + Points(width);
    }
    row_ += "<td style=\"" + style + "\">" + cell_ + "</td>";
    cell_.clear();
    ++cells_;
    CheckSize();
  }

  void EndRow() {
    if (paraHas_ || !para_.empty() || !cell_.empty()) EndCell();
    if (!tableOpen_) {
      CloseLists();
      doc_ += "<table style=\"border-collapse:collapse\">\n";
      tableOpen_ = true;
    }
    doc_ += "<tr>" + row_ + "</tr>\n";
    row_.clear();
    cells_ = 0;
  }

  void CloseTable() {
    if (!row_.empty() || !cell_.empty()) EndRow();
    if (!tableOpen_) return;
    doc_ += "</table>\n";
    tableOpen_ = false;
  }

  void Document() {
    std::string& h = out_->html;
    h = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "img-src cid:; style-src 'unsafe-inline'\"></head>\n<body style=\"";
    const std::string family = FontFamily(deff_);
    if (!family.empty()) h += "font-family:" + family + ";";
    h += "font-size:12pt\">\n";
    h += doc_;
    h += "</body></html>\n";
  }

  Lexer lex_;
  RtfHtml* out_;
  std::string run_;  // text decoded, not yet written
  DecodedText text_{&run_, kRtfHtmlMaxSize, &out_->warnings};
  std::map<int32_t, Font> fonts_;
  Font* fontDef_ = nullptr;
  std::map<int32_t, std::string> families_;  // CSS font families, made when first used
  CodepageDecoder names_;
  std::vector<std::string> colors_;
  int32_t rgb_[3] = {-1, -1, -1};
  int32_t deff_ = 0;
  unsigned defaultCp_ = 1252;
  size_t skip_ = 0;  // \ucN fallback characters still to skip
  ParaFormat para_fmt_;
  std::string marker_;  // the list marker of the paragraph
  std::string para_;    // the paragraph's HTML so far
  bool paraHas_ = false, spaceBefore_ = true;
  bool inlineOpen_ = false, openSpan_ = false;
  CharFormat openFormat_;
  int32_t openLink_ = -1;
  std::vector<std::string> links_;  // hyperlinks' href values, escaped
  std::vector<Field> fields_;
  Picture picture_;
  size_t pictureBytes_ = 0, droppedPictures_ = 0;
  std::vector<const char*> lists_;  // the lists open, outermost first: their marker styles
  std::string doc_;                 // the body's blocks
  std::string cell_, row_;
  std::vector<int32_t> cellRight_;
  size_t cells_ = 0;
  bool borders_ = false, tableOpen_ = false;
  bool full_ = false;
};

}  // namespace

bool RenderRtfHtml(std::string_view rtf, RtfHtml* out) {
  *out = RtfHtml{};
  if (rtf.size() < 5 || rtf.substr(0, 5) != "{\\rtf") {
    out->warnings.push_back("not RTF: it does not open with {\\rtf");
    return false;
  }
  Renderer renderer(rtf, out);
  renderer.Run();
  return true;
}
