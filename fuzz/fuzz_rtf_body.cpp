// Fuzz target: the RTF body reader (HTML and text de-encapsulation, plain RTF's text) and the
// RTF-to-HTML renderer over arbitrary RTF.  An input that is a compressed-RTF value is
// decompressed first, so seeds taken from stores reach them; any other input is read as RTF.
// The reader's content is always valid UTF-8 and within its bound; so is the renderer's HTML,
// whose every tag is one it writes, whose links are http, https or mailto and whose pictures
// are cid: parts within their bounds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtf_body.h"
#include "rtf_compressed.h"
#include "rtf_html.h"

namespace {

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || s.size() - i <= n) return n == 0;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// Every '<' opens a tag the renderer writes; every href and src points where it may; no style
// fetches anything.
bool IsSafeHtml(const std::string& h) {
  static const char* const kTags[] = {"!DOCTYPE ", "html>",   "head>",  "meta ", "body ",  "div ",
                                      "span ",     "a ",      "br>",    "img ",  "ul ",    "ol ",
                                      "li ",       "table ",  "tr>",    "td ",   "/html>", "/head>",
                                      "/body>",    "/div>",   "/span>", "/a>",   "/ul>",   "/ol>",
                                      "/li>",      "/table>", "/tr>",   "/td>"};
  for (size_t at = h.find('<'); at != std::string::npos; at = h.find('<', at + 1)) {
    bool known = false;
    for (const char* t : kTags) known = known || h.compare(at + 1, std::strlen(t), t) == 0;
    if (!known) return false;
  }
  for (size_t at = h.find(" href=\""); at != std::string::npos; at = h.find(" href=\"", at + 1)) {
    const std::string v = h.substr(at + 7, 8);
    if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0 && v.rfind("mailto:", 0) != 0)
      return false;
  }
  for (size_t at = h.find(" src=\""); at != std::string::npos; at = h.find(" src=\"", at + 1))
    if (h.compare(at + 6, 4, "cid:") != 0) return false;
  for (size_t at = h.find(" style=\""); at != std::string::npos; at = h.find(" style=\"", at + 1)) {
    const size_t end = h.find('"', at + 8);
    const std::string v =
        h.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    if (v.find("url(") != std::string::npos || v.find('\\') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtfDecompressResult value;
  std::string error;
  std::string_view rtf(reinterpret_cast<const char*>(data), size);
  if (DecompressRtf(data, size, &value, &error) || !value.rtf.empty()) rtf = value.rtf;
  RtfBody body;
  (void)ReadRtfBody(rtf, &body);  // not RTF: content empty, checked the same
  if (body.content.size() > kRtfBodyMaxContent || !IsUtf8(body.content) || body.charset != "UTF-8")
    std::abort();
  RtfHtml html;
  (void)RenderRtfHtml(rtf, &html);
  size_t pictureBytes = 0;
  for (const RtfPicture& p : html.pictures) {
    if (p.data.size() > kRtfHtmlMaxPicture) std::abort();
    pictureBytes += p.data.size();
  }
  if (html.html.size() > kRtfHtmlMaxSize + (size_t{1} << 20) || !IsUtf8(html.html) ||
      !IsSafeHtml(html.html) || html.pictures.size() > kRtfHtmlMaxPictures ||
      pictureBytes > kRtfHtmlMaxPictureTotal)
    std::abort();
  return 0;
}
