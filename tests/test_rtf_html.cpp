// The RTF-to-HTML renderer (host/convert/mime/rtf_html): what each construct becomes, and that what
// comes out is safe to show whatever the RTF holds: only the elements and attributes it writes,
// links of http, https and mailto only, pictures only as cid: parts.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rtf_compressed.h"
#include "rtf_html.h"

namespace {

const std::string kHead =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
    "{\\f1\\froman\\fcharset0 Times New Roman;}{\\f2\\fmodern\\fcharset128 \\'82\\'6c\\'82\\'72 "
    "Gothic;}}{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\pard\\plain ";

// Every element and attribute is one the renderer writes, hyperlinks and pictures point where
// they may, and no style can fetch anything.
void ExpectSafe(const std::string& html) {
  static const std::set<std::string> kElements = {
      "!DOCTYPE", "html", "head", "meta", "body", "div",   "span", "a",
      "br",       "img",  "ul",   "ol",   "li",   "table", "tr",   "td"};
  static const std::set<std::string> kAttributes = {"style", "href",    "rel",        "src",
                                                    "alt",   "charset", "http-equiv", "content"};
  static const std::regex kTag("<(/?)([!A-Za-z0-9]+)([^<>]*)>");
  static const std::regex kAttr("\\s*([a-z-]+)=\"([^\"]*)\"|\\s*(html)");
  size_t tags = 0, outside = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kTag); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    ++tags;
    outside += static_cast<size_t>(m.position(0)) - outside;
    EXPECT_TRUE(kElements.count(m[2].str())) << m[0];
    std::string rest = m[3].str();
    for (std::smatch a; std::regex_search(rest, a, kAttr) && a.position(0) == 0;
         rest = a.suffix().str()) {
      if (a[3].matched) continue;  // <!DOCTYPE html>
      const std::string name = a[1].str(), value = a[2].str();
      EXPECT_TRUE(kAttributes.count(name)) << m[0];
      if (name == "href")
        EXPECT_TRUE(value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0 ||
                    value.rfind("mailto:", 0) == 0)
            << value;
      if (name == "src") EXPECT_EQ(value.rfind("cid:", 0), 0u) << value;
      if (name == "style") {
        EXPECT_EQ(value.find("url("), std::string::npos) << value;
        EXPECT_EQ(value.find('\\'), std::string::npos) << value;
        EXPECT_EQ(value.find("expression"), std::string::npos) << value;
      }
    }
    EXPECT_TRUE(rest.find_first_not_of(" ") == std::string::npos) << "unparsed: " << m[0];
  }
  EXPECT_GT(tags, 0u);
  // Text between tags holds no markup: every '<' and '>' is one of the tags above.
  const std::string text = std::regex_replace(html, kTag, "");
  EXPECT_EQ(text.find_first_of("<>"), std::string::npos) << text;
}

RtfHtml Render(const std::string& rtf) {
  RtfHtml got;
  EXPECT_TRUE(RenderRtfHtml(rtf, &got));
  ExpectSafe(got.html);
  return got;
}

struct Row {
  const char* what;
  std::string body;  // after kHead; the closing brace is added
  std::vector<std::string> expected, unexpected;
};

TEST(RtfHtml, Constructs) {
  const std::vector<Row> rows = {
      {"character formatting as spans",
       "a \\b bold\\b0  \\i it\\i0  \\ul un\\ulnone  \\strike st\\strike0  \\f1 times\\f0  "
       "\\fs36 big\\fs24  \\cf1 red\\cf0  \\highlight2 marked\\highlight0  x\\super "
       "2\\nosupersub\\par",
       {"<span style=\"font-weight:bold\">bold</span>",
        "<span style=\"font-style:italic\">it</span>",
        "<span style=\"text-decoration:underline\">un</span>",
        "<span style=\"text-decoration:line-through\">st</span>",
        "<span style=\"font-family:'Times New Roman',serif\">times</span>",
        "<span style=\"font-size:18pt\">big</span>", "<span style=\"color:#ff0000\">red</span>",
        "<span style=\"background-color:#0000ff\">marked</span>",
        "<span style=\"vertical-align:super\">2</span>",
        "<body style=\"font-family:'Arial',sans-serif;font-size:12pt\">"},
       {}},
      {"group-scoped formatting, \\plain, a font name in its code page",
       "{\\b a{\\i b}c}d \\b e\\plain f \\f2 g\\par",
       {"<span style=\"font-weight:bold\">a</span><span "
        "style=\"font-weight:bold;font-style:italic\">"
        "b</span><span style=\"font-weight:bold\">c</span>d <span style=\"font-weight:bold\">e"
        "</span>f <span style=\"font-family:'\xEF\xBC\xAD\xEF\xBC\xB3 "
        "Gothic',monospace\">g</span>"},
       {}},
      {"paragraphs: alignment, indents, spacing, empty lines, line breaks, tabs, spaces",
       "\\qc centred\\par\\pard\\li720\\fi-360\\sb120 indented\\par\\pard\\par a\\line b\\tab c  "
       "d\\par",
       {"<div style=\"margin:0;text-align:center\">centred</div>",
        "<div style=\"margin:6pt 0pt 0pt 36pt;text-indent:-18pt\">indented</div>",
        "<div style=\"margin:0\"><br></div>",
        "a<br>b<span style=\"white-space:pre\">\t</span>c &nbsp;d"},
       {}},
      {"lists by their markers' kinds, nested by \\ilvl, ended by a plain paragraph",
       "{\\listtext\\'95\\tab}\\ls1 one\\par{\\listtext\\'95\\tab}\\ls1\\ilvl1 sub\\par"
       "\\pard{\\listtext 1.\\tab}\\ls2 first\\par"
       "\\pard{\\pntext 2.\\tab}{\\*\\pn\\pnlvlbody\\pndec}second\\par"
       "\\pard{\\listtext b)\\tab}\\ls3 letter\\par\\pard{\\listtext iv.\\tab}\\ls4 roman\\par"
       "\\pard after\\par",
       {"<ul style=\"margin:0pt;list-style-type:disc\"><li style=\"margin:0\">one</li>\n"
        "<ul style=\"margin:0pt;list-style-type:disc\"><li "
        "style=\"margin:0\">sub</li>\n</ul>\n</ul>\n"
        "<ol style=\"margin:0pt;list-style-type:decimal\"><li style=\"margin:0\">first</li>\n"
        "<li style=\"margin:0\">second</li>\n</ol>\n"
        "<ol style=\"margin:0pt;list-style-type:lower-alpha\"><li style=\"margin:0\">letter</li>\n"
        "</ol>\n<ol style=\"margin:0pt;list-style-type:lower-roman\"><li style=\"margin:0\">roman"
        "</li>\n</ol>\n<div style=\"margin:0\">after</div>"},
       {"\xE2\x80\xA2", "1.", "iv.", "b)"}},
      {"a table: rows, cells, widths, borders",
       "\\trowd\\clbrdrt\\brdrs\\cellx1440\\clbrdrt\\brdrs\\cellx4320\\pard\\intbl A1\\cell "
       "B1\\cell"
       "\\row\\trowd\\cellx1440\\cellx4320\\pard\\intbl A2\\cell\\cell\\row\\pard after\\par",
       {"<table style=\"border-collapse:collapse\">\n<tr><td "
        "style=\"vertical-align:top;padding:0pt "
        "4pt;border:1px solid #808080;width:72pt\"><div style=\"margin:0\">A1</div></td>",
        "width:144pt\"><div style=\"margin:0\">B1</div></td></tr>",
        "<tr><td style=\"vertical-align:top;padding:0pt 4pt;width:72pt\"><div style=\"margin:0\">A2"
        "</div></td><td style=\"vertical-align:top;padding:0pt 4pt;width:144pt\"></td></tr>\n"
        "</table>\n<div style=\"margin:0\">after</div>"},
       {}},
      {"hyperlinks of safe schemes kept, encoded; the rest as their text",
       "{\\field{\\*\\fldinst{HYPERLINK \"https://example.org/a b?x=1&y=\\\\\"q\" }}"
       "{\\fldrslt{\\ul\\cf2 site}}} "
       "{\\field{\\*\\fldinst HYPERLINK mailto:bob@example.org}{\\fldrslt mail}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"  HTTP://Example.org/\"}}{\\fldrslt upper}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"javascript:alert(1)\"}}{\\fldrslt js}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"JaVaScRiPt:x\"}}{\\fldrslt js2}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"data:text/html,<b>\"}}{\\fldrslt data}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"file:///etc/passwd\"}}{\\fldrslt file}} "
       "{\\field{\\*\\fldinst{HYPERLINK \\\\l \"top\"}}{\\fldrslt anchor}} "
       "{\\field{\\*\\fldinst{HYPERLINK \"http:evil\"}}{\\fldrslt nohost}} "
       "{\\field{\\*\\fldinst{PAGE}}{\\fldrslt 7}}\\par",
       {"<a href=\"https://example.org/a%20b?x=1&amp;y=%5C\" rel=\"noreferrer\"><span "
        "style=\"text-decoration:underline;color:#0000ff\">site</span></a>",
        "<a href=\"mailto:bob@example.org\" rel=\"noreferrer\">mail</a> "
        "<a href=\"http://Example.org/\" rel=\"noreferrer\">upper</a>",
        " js js2 data file anchor nohost 7</div>"},
       {"javascript", "data:", "file:", "#top", "PAGE"}},
      {"text escaped; hidden text, \\uN fallbacks and control characters dropped",
       "<script>alert('x')</script> & \"q\" {\\v hidden}\\u26085?\\u-3913?\\u0 \\'01 end\\par",
       {"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot; "
        "\xE6\x97\xA5\xEF\x82\xB7 end"},
       {"hidden", "<script", "?"}},
      {"destinations that are not text: headers, fields' instructions, style sheets, objects",
       "{\\header head}{\\stylesheet{\\s0 Normal;}}{\\*\\generator gen;}{\\object{\\*\\objdata "
       "0102}"
       "{\\result shown}}\\par",
       {">shown</div>"},
       {"head", "Normal", "gen", "0102"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const RtfHtml got = Render(kHead + r.body + "}");
    for (const std::string& e : r.expected)
      EXPECT_NE(got.html.find(e), std::string::npos) << e << "\n" << got.html;
    for (const std::string& u : r.unexpected)
      EXPECT_EQ(got.html.substr(got.html.find("<body")).find(u), std::string::npos) << u << "\n"
                                                                                    << got.html;
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  }
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// PNG and JPEG pictures become parts named by cid:; other kinds and data that is not what its
// kind says are left out with a warning.
TEST(RtfHtml, Pictures) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
  const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg body";
  const RtfHtml got = Render(
      kHead +
      "a{\\*\\shppict{\\pict\\pngblip\\picw10\\pich20\\picwgoal1440\\pichgoal720\\picscalex50 " +
      Hex(png).substr(0, 7) + "\r\n" + Hex(png).substr(7) +
      "}}{\\nonshppict{\\pict\\wmetafile8 0102}}" + "{\\pict\\jpegblip\\picw3\\pich4\\bin" +
      std::to_string(jpeg.size()) + " " + jpeg + "}" +
      "{\\pict\\emfblip 0102}{\\pict\\pngblip 00112233}b\\par}");
  ASSERT_EQ(got.pictures.size(), 2u);
  EXPECT_EQ(got.pictures[0].contentType, "image/png");
  EXPECT_EQ(got.pictures[0].data, png);
  EXPECT_EQ(got.pictures[0].fileName, "picture1.png");
  EXPECT_EQ(got.pictures[1].contentType, "image/jpeg");
  EXPECT_EQ(got.pictures[1].data, jpeg);
  EXPECT_NE(got.pictures[0].contentId, got.pictures[1].contentId);
  EXPECT_NE(
      got.html.find("a<img src=\"cid:" + got.pictures[0].contentId +
                    "\" alt=\"\" style=\"width:36pt;height:36pt\"><img src=\"cid:" +
                    got.pictures[1].contentId + "\" alt=\"\" style=\"width:3px;height:4px\">b"),
      std::string::npos)
      << got.html;
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_NE(got.warnings[0].find("2 pictures left out"), std::string::npos) << got.warnings[0];
}

// Hostile documents: whatever they hold, the output stays within its bounds and safe.
TEST(RtfHtml, HostileDocuments) {
  RtfHtml got;
  EXPECT_FALSE(RenderRtfHtml("<html>not rtf</html>", &got));
  EXPECT_EQ(got.html, "");
  const std::string evilFont =
      "{\\rtf1{\\fonttbl{\\f0 A;}{\\f1 Evil'\\\"><script>x</script>;}{\\f2\\'27\\'3e;}}"
      "\\f1 one\\f2 two\\par}";
  got = Render(evilFont);
  EXPECT_NE(got.html.find("font-family:'Evilscriptxscript'"), std::string::npos) << got.html;
  EXPECT_EQ(got.html.find("style=\"\""), std::string::npos) << got.html;
  got = Render("{\\rtf1 a" + std::string(100000, '{') + "x" + std::string(100000, '}') + "b}");
  EXPECT_NE(got.html.find(">ab</div>"), std::string::npos);
  EXPECT_NE(got.warnings.at(0).find("nested deeper than 512"), std::string::npos);
  got = Render(
      "{\\rtf1\\b cut {\\field{\\*\\fldinst HYPERLINK \"http://x.example/\"}{\\fldrslt{in "
      "link\\par next");
  EXPECT_NE(got.html.find("<a href=\"http://x.example/\" rel=\"noreferrer\"><span "
                          "style=\"font-weight:bold\">in link</span></a></div>"),
            std::string::npos)
      << got.html;
  EXPECT_NE(got.warnings.at(0).find("ends inside"), std::string::npos);
  // Tables and lists that never end, a cell outside any table, \row with no cell.
  Render("{\\rtf1\\intbl a\\cell\\row\\row\\pard\\ls1 b\\par\\intbl\\ls1 c\\cell d");
  Render("{\\rtf1\\cell\\cell\\row\\ilvl99\\ls1 x\\par\\ls-5\\ilvl-3 y\\par}");
  Render("{\\rtf1{\\pict\\pngblip\\bin999999999 x}}");
  Render("{\\rtf1{\\colortbl\\red999\\green-4;;}\\cf1 a\\cf99999 b\\cf-1 c\\highlight1 d}");
}

}  // namespace
