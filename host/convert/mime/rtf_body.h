// What a message's RTF body holds ([MS-OXRTFEX]): HTML encapsulated in RTF (\fromhtml1 in the
// header), plain text encapsulated (\fromtext), or RTF of its own; and the HTML or text it
// carries.
//
// Recognising (the [MS-OXRTFEX] 2.2.3.1 rule): the document opens with "{\rtf"; \fromhtml1 or
// \fromtext is among its first 10 tokens, before any group or text.
// Reading (a reader of [MSFT-RTF] with the [MS-OXRTFEX] 2.1.3 rules):
// - HTML: the content of {\*\htmltagN ...} groups and the text outside them is copied; whatever
//   \htmlrtf (to \htmlrtf0, group-scoped) marks is dropped, and every other destination
//   ({\fonttbl}, {\colortbl}, {\*\...}, {\*\mhtmltag ...}, {\pict}, {\fldinst}) is skipped.
// - Text and plain RTF: the text of the document, destinations skipped as above.
// - In both: \par and \line are CRLF, \tab a tab, \cell a tab and \row CRLF (plain RTF), \'hh bytes
//   decoded in the code page of the current font (its \fcharsetN or \cpgN, else \ansicpgN; inside
//   an htmltag group \ansicpgN), \uN as the character (surrogate pairs joined; the \ucN fallback
//   characters skipped), \{ \} \\ as themselves, \~ U+00A0, \emdash, \lquote ... as their
//   characters, \binN data skipped.
//
// Charset: `content` is always UTF-8 (charset "UTF-8"): the encapsulated HTML's bytes are in the
// RTF's code pages, several in one document (each font its own), so they are converted here,
// each run in its code page with iconv; that is lossless for every byte the code page defines
// (an undefined one becomes U+FFFD, with a warning).  The HTML's own <meta charset> is left as
// written: the converter labels the part UTF-8.  `sourceCharset` names the document's code page.
//
// Written here rather than taken from a library: [MS-OXRTFEX] de-encapsulation is a small,
// exactly specified reader (the RTF libraries packaged for Debian render RTF; none de-encapsulates).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class RtfBodyKind { Html, Text, Rtf };

struct RtfBody {
  RtfBodyKind kind = RtfBodyKind::Rtf;
  std::string content;        // Html: the HTML de-encapsulated; Text: the text; Rtf: the text
                              // drawn from plain RTF; all UTF-8
  std::string charset;        // the charset of `content`: "UTF-8"
  std::string sourceCharset;  // the document's code page (\ansicpgN), e.g. "windows-1252"
  std::vector<std::string> warnings;
};

// The most `content` may hold and the deepest group nesting read; beyond them the rest is
// dropped with a warning.
constexpr size_t kRtfBodyMaxContent = size_t{64} << 20;
constexpr size_t kRtfBodyMaxDepth = 512;

// Reads the RTF into *out.  False (content empty, a warning) when `rtf` is not RTF at all;
// otherwise true, with what could be read and a warning for each fault (cut short, unbalanced
// groups, an unknown code page, undecodable bytes, a limit reached).  Never throws.
[[nodiscard]] bool ReadRtfBody(std::string_view rtf, RtfBody* out);

// The kind the document's header declares, without reading the rest: what ReadRtfBody would set
// in RtfBody::kind.  False when `rtf` is not RTF at all (ReadRtfBody would return false).  For
// the first bytes of a document: *reachedEnd (when given) says whether the header went on to
// their end, so that the whole might declare another kind.
[[nodiscard]] bool PeekRtfBodyKind(std::string_view rtf, RtfBodyKind* kind,
                                   bool* reachedEnd = nullptr);

// The body kind's name: "html", "text", "rtf".
const char* RtfBodyKindName(RtfBodyKind kind);
