// What the RTF body reader and the RTF-to-HTML renderer share: the tokens of [MSFT-RTF], the
// Windows code pages of fonts, and text decoded from \'hh bytes and \uN characters.  Internal to
// pst_mime_rtf.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rtfread {

enum class Tok { End, Open, Close, Word, Symbol, Hex, Text };

struct Token {
  Tok kind = Tok::End;
  std::string_view text;  // Word: the name; Text: the run of bytes
  std::string_view data;  // \binN: the N bytes (as many as there are)
  bool hasParam = false;
  int32_t param = 0;
  char symbol = 0;   // Symbol: the character after the backslash
  uint8_t byte = 0;  // Hex: the byte of \'hh
};

// Splits RTF into tokens; \binN data is stepped over (bounded by what is there) and given in
// Token::data.  CR, LF and NUL bytes between tokens are dropped, as [MSFT-RTF] says readers
// ignore them.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  bool cutInBin() const { return cutInBin_; }
  // Whether the tokens so far reached the end of the text (the last may go on past it).
  bool atEnd() const { return at_ >= s_.size(); }
  Token Next();

 private:
  Token Word();

  std::string_view s_;
  size_t at_ = 0;
  bool cutInBin_ = false;
};

// [MSFT-RTF] \fcharsetN to a Windows code page; 0 for "the document's".
unsigned CharsetCodepage(int32_t charset);
// The MIME name of a Windows code page.
std::string CodepageLabel(unsigned cp);

// Converts byte runs of Windows code pages to UTF-8 with iconv, one converter per page.
class CodepageDecoder {
 public:
  CodepageDecoder() = default;
  CodepageDecoder(const CodepageDecoder&) = delete;
  CodepageDecoder& operator=(const CodepageDecoder&) = delete;
  ~CodepageDecoder();

  // Appends the UTF-8 of `bytes`; an undefined byte becomes U+FFFD and counts in *bad.  With
  // `tail`, a character cut short at the end of `bytes` (the lead byte of a double-byte one) is
  // left in *tail for the next run instead.  False when the page has no converter (the bytes
  // are then read as windows-1252).
  bool Decode(unsigned cp, const std::string& bytes, std::string* out, size_t* bad,
              std::string* tail = nullptr);

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t Open(unsigned cp);

  std::map<unsigned, iconv_t> open_;
};

// Destinations whose content is not the document's text.
bool IsSkippedDestination(std::string_view w);
// The UTF-8 of a control word that stands for a character; nullptr for others.
const char* WordText(std::string_view w);
void AppendUtf8(uint32_t u, std::string* out);

// The groups open, each with the reader's state as it was where the group opened (RTF scopes
// formatting and destinations by groups).  Past `maxDepth` groups are counted, not kept: the
// reader skips what they hold (a warning says so, once).
template <typename State>
class Groups {
 public:
  Groups(size_t maxDepth, std::vector<std::string>* warnings)
      : maxDepth_(maxDepth), warnings_(warnings) {}

  // A group opens inside the one whose state is `st`.
  void Open(const State& st) {
    if (tooDeep_ > 0 || stack_.size() >= maxDepth_) {
      if (tooDeep_++ == 0)
        warnings_->push_back("groups nested deeper than " + std::to_string(maxDepth_) + " skipped");
      return;
    }
    stack_.push_back(st);
  }
  // A group closes: *st becomes the state outside it.  True when that was a group kept (the
  // reader's own end of a group), false for one past the bound.
  bool Close(State* st) {
    if (tooDeep_ > 0) {
      --tooDeep_;
      return false;
    }
    *st = stack_.back();
    stack_.pop_back();
    return true;
  }
  // Whether the current group is past the bound.
  bool tooDeep() const { return tooDeep_ > 0; }
  // The groups kept open (the document's own counts once it opened).
  size_t depth() const { return stack_.size(); }
  size_t open() const { return stack_.size() + tooDeep_; }

 private:
  std::vector<State> stack_;
  size_t tooDeep_ = 0;
  size_t maxDepth_;
  std::vector<std::string>* warnings_;
};

// The \ucN fallback after \uN: while *skip characters are left to skip, drops them from the
// token (a text run loses its first ones; a \'hh or a symbol is one).  True when nothing of
// the token is left to read.  Control words are the caller's (one counts as a character).
bool DropFallback(Token* t, size_t* skip);

// Text as the document spells it, decoded into UTF-8 appended to *out: bytes in the code page
// of their font (converted a run at a time), \uN characters (surrogate pairs joined), text
// given as UTF-8.  Bounded: past `limit` bytes of *out the rest is dropped and full() says so.
class DecodedText {
 public:
  DecodedText(std::string* out, size_t limit, std::vector<std::string>* warnings)
      : out_(out), limit_(limit), warnings_(warnings) {}

  void Byte(uint8_t b, unsigned cp);
  void Unicode(uint32_t u);
  void Text(std::string_view utf8);
  // Converts the pending bytes; a lone high surrogate before them becomes U+FFFD.
  void Flush();
  bool full() const { return full_; }
  // Bytes undefined in their code page so far.
  size_t bad() const { return bad_; }

 private:
  void Decode(std::string* tail);
  void Check();

  std::string* out_;
  size_t limit_;
  std::vector<std::string>* warnings_;
  CodepageDecoder decoder_;
  std::set<unsigned> unknownCp_;
  std::string pending_;  // bytes not yet converted, all in pendingCp_
  unsigned pendingCp_ = 1252;
  uint32_t high_ = 0;  // a high surrogate waiting for its low half
  size_t bad_ = 0;
  bool full_ = false;
};

}  // namespace rtfread
