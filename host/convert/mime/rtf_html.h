// RTF of its own (a body neither \fromhtml1 nor \fromtext) rendered as an HTML document, for a
// message whose body is that RTF only: paragraphs (alignment, indents, spacing), bold, italic,
// underline, strike-through, super- and subscript, fonts and sizes, text and background
// colours, lists (\lsN and \pn paragraphs as <ul>/<ol>, by their marker), tables (\intbl,
// \cell, \row; widths from \cellxN), line breaks and tabs, hyperlinks (HYPERLINK fields) and
// pictures (\pict PNG and JPEG data, as cid: references to parts of their own).
//
// The HTML is safe to show: every text and every value taken from the document (font names,
// colours, URLs) is escaped or rebuilt from what it may hold, no script or event attribute is
// written, a hyperlink is kept only for http, https and mailto, and nothing is fetched: a
// picture is a cid: part, and a Content-Security-Policy meta element forbids everything else.
// Pictures of other kinds (metafiles, device-independent bitmaps) are left out.
//
// Written here rather than taken from a library: Debian packages no C or C++ library that
// converts RTF to HTML with these guarantees (its RTF converters are programs that trust their
// input's URLs and styles).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct RtfPicture {
  std::string contentType;  // "image/png" or "image/jpeg"
  std::string contentId;    // without angle brackets; the HTML names it as cid:
  std::string fileName;     // "picture1.png"
  std::string data;
};

struct RtfHtml {
  std::string html;  // a UTF-8 HTML document
  std::vector<RtfPicture> pictures;
  std::vector<std::string> warnings;
};

// Bounds: the HTML's size, the group nesting read (deeper groups are skipped), the pictures'
// number, each one's size and all of theirs.  Past them the rest is dropped with a warning.
constexpr size_t kRtfHtmlMaxSize = size_t{64} << 20;
constexpr size_t kRtfHtmlMaxDepth = 512;
constexpr size_t kRtfHtmlMaxPictures = 256;
constexpr size_t kRtfHtmlMaxPicture = size_t{16} << 20;
constexpr size_t kRtfHtmlMaxPictureTotal = size_t{64} << 20;

// Renders `rtf` into *out.  False (nothing rendered, a warning) when `rtf` is not RTF at all;
// otherwise true, with what could be read and a warning for each fault.  Never throws.
[[nodiscard]] bool RenderRtfHtml(std::string_view rtf, RtfHtml* out);
