// The body tree of a message: text and HTML bodies, attachments, attached
// messages and OLE objects ([MS-OXCMAIL] 2.2.3.3 bodies, 2.2.3.4
// attachments), and the S/MIME entity a secure message carries whole.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digests.h"
#include "storage/cfb_writer.h"
#include "mime/mime_internal.h"
#include "mime/mime_writer.h"
#include "mime/mime_text.h"
#include "mime/rtf_body.h"
#include "mime/rtf_html.h"
#include "mime/rtf_compressed.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Text with LF line ends (the writer puts CRLF back).
std::string LfText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // The run up to the next CR or NUL as it is.
    size_t end = i;
    while (end < n && text[end] != '\r' && text[end] != '\0') ++end;
    out.append(text, i, end - i);
    if (end == n) break;
    if (text[end] == '\r') {
      out.push_back('\n');
      if (end + 1 < n && text[end + 1] == '\n') ++end;
    }
    i = end + 1;
  }
  return out;
}

// A part of bytes in base64; `borrowed`: bytes that outlive the part (a property of the tree
// being written), not copied, for attachments of any size.
MimePart BinaryPart(const std::string& type, std::string_view bytes, bool borrowed = false) {
  MimePart part;
  const size_t slash = type.find('/');
  part.type = type.substr(0, slash);
  part.subtype = type.substr(slash + 1);
  if (borrowed)
    part.BorrowContent(bytes);
  else
    part.SetContent(std::string(bytes));
  part.encoding = MimePart::Encoding::kBase64;
  return part;
}

// Where the charset= values of an HTML's meta tags stand (offset, length),
// in its first 8 KiB.
std::vector<std::pair<size_t, size_t>> MetaCharsetValues(std::string_view html) {
  const std::string head = Lower(std::string(html.substr(0, 8192)));
  std::vector<std::pair<size_t, size_t>> values;
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t end = head.find('>', at);
    const size_t cs = head.find("charset=", at);
    if (cs == std::string::npos || (end != std::string::npos && cs > end)) continue;
    size_t v = cs + 8;
    while (v < head.size() && (head[v] == '"' || head[v] == '\'' || head[v] == ' ')) ++v;
    size_t e = v;
    while (e < head.size() && (g_ascii_isalnum(head[e]) || head[e] == '-' || head[e] == '_' ||
                               head[e] == '.' || head[e] == ':'))
      ++e;
    if (e > v) values.emplace_back(v, e - v);
  }
  return values;
}

// The first meta charset, lower-cased; "" when none.
std::string MetaCharset(std::string_view html) {
  const auto values = MetaCharsetValues(html);
  return values.empty() ? std::string()
                        : Lower(std::string(html.substr(values[0].first, values[0].second)));
}

// The HTML with every meta tag's charset= value made "utf-8".
std::string MetaCharsetUtf8(const std::string& html) {
  std::string out = html;
  const auto values = MetaCharsetValues(out);
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    out.replace(it->first, it->second, "utf-8");
  return out;
}

// HTML bytes as UTF-8: in the charset PidTagInternetCodepage names, else its
// meta charset, else the message code page (UTF-8 when the bytes are that).
std::string HtmlUtf8(std::string_view bytes, const std::string& named, uint32_t cp,
                     MimeContext* ctx) {
  std::string out;
  // Its own declaration first; UTF-8 only for bytes that are UTF-8 (a message
  // sent in UTF-8 may keep its HTML in its code page).
  for (const std::string& charset : {MetaCharset(bytes), named}) {
    if (charset.empty()) continue;
    if (g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 && !IsValidUtf8(bytes)) continue;
    if (Utf8FromCharset(bytes, charset, &out)) return MetaCharsetUtf8(out);
    ctx->Warn("HTML body in an unknown charset (" + charset + ")");
  }
  if (IsValidUtf8(bytes)) return MetaCharsetUtf8(std::string(bytes));
  return MetaCharsetUtf8(Utf8FromCodepage(bytes, cp));
}

// How much of an RTF beside a text body is decompressed to read its header.
constexpr size_t kRtfHeadBytes = 512;

struct Bodies {
  std::string plain, html;
  bool hasPlain = false, hasHtml = false;
  std::vector<RtfPicture> pictures;  // the pictures of HTML rendered from RTF
};

Bodies ReadBodies(const MessageTree& m, uint32_t cp, MimeContext* ctx) {
  Bodies b;
  const PropertySet& p = m.props;
  b.plain = PropText(p, kPidBody, cp, &b.hasPlain);
  // A body of blanks only is no text: the RTF's, when there is one, is taken instead.
  if (b.plain.find_first_not_of(" \t\r\n") == std::string::npos) b.hasPlain = false;
  int64_t internetCp = 0;
  const std::string named = p.Int(kPidInternetCodepage, &internetCp) && internetCp > 0
                                ? CharsetOfCodepage(static_cast<uint32_t>(internetCp))
                                : std::string();
  if (const MapiProp* h = p.Find(kPidHtml)) {
    if (h->type == kPtUnicode) {
      b.html = MetaCharsetUtf8(Utf8FromUtf16Le(h->bytes.data(), h->bytes.size()));
    } else {
      std::string_view raw(reinterpret_cast<const char*>(h->bytes.data()), h->bytes.size());
      while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
      b.html = HtmlUtf8(raw, named, cp, ctx);
    }
    b.hasHtml = !b.html.empty();
  }
  const std::vector<uint8_t>* rtf = p.Bytes(kPidRtfCompressed);
  if (b.hasHtml || rtf == nullptr || rtf->empty()) return b;
  if (b.hasPlain) {
    // Beside a text body only encapsulated HTML is taken from the RTF, as its header says: the
    // first bytes are decompressed for a look, the rest only for HTML (or a header that runs
    // on past them).  Where the head does not decode, the whole would not either.
    std::string head;
    bool whole = false, reachedEnd = false;
    RtfBodyKind kind = RtfBodyKind::Rtf;
    if (!DecompressRtfHead(rtf->data(), rtf->size(), kRtfHeadBytes, &head, &whole) ||
        !PeekRtfBodyKind(head, &kind, &reachedEnd))
      return b;
    if (kind != RtfBodyKind::Html && (whole || !reachedEnd)) return b;
  }
  RtfDecompressResult d;
  std::string error;
  if (!DecompressRtf(rtf->data(), rtf->size(), &d, &error)) {
    if (!b.hasPlain) ctx->Warn("the RTF body cannot be read: " + error);
    return b;
  }
  // Beside a text body only encapsulated HTML is taken from the RTF: the rest is not read.
  RtfBodyKind kind = RtfBodyKind::Rtf;
  if (b.hasPlain && (!PeekRtfBodyKind(d.rtf, &kind) || kind != RtfBodyKind::Html)) return b;
  RtfBody body;
  if (!ReadRtfBody(d.rtf, &body)) {
    if (!b.hasPlain) ctx->Warn("the RTF body holds no text that can be read");
    return b;
  }
  // The RTF's faults matter only where its content becomes a body.
  bool used = false;
  if (body.kind == RtfBodyKind::Html) {
    std::string out;
    if (body.charset.empty() || !Utf8FromCharset(body.content, body.charset, &out))
      out = HtmlUtf8(body.content, "", cp, ctx);
    b.html = MetaCharsetUtf8(out);
    b.hasHtml = used = !b.html.empty();
  } else if (!b.hasPlain) {
    std::string out;
    if (body.charset.empty() || !Utf8FromCharset(body.content, body.charset, &out))
      out = ValidUtf8(body.content);
    if (out.find_first_not_of(" \t\r\n") != std::string::npos) {
      b.plain = out;
      b.hasPlain = used = true;
    }
    // RTF of its own is also rendered as HTML, to keep its formatting beside the text.
    RtfHtml rendered;
    if (used && body.kind == RtfBodyKind::Rtf && RenderRtfHtml(d.rtf, &rendered)) {
      b.html = std::move(rendered.html);
      b.hasHtml = true;
      b.pictures = std::move(rendered.pictures);
      for (const std::string& w : rendered.warnings)  // its own, not the reader's again
        if (std::find(body.warnings.begin(), body.warnings.end(), w) == body.warnings.end())
          ctx->Warn("RTF body as HTML: " + w);
    }
  }
  if (used) {
    if (!d.warning.empty() && !d.harmless) ctx->Warn("RTF body: " + d.warning);
    for (const std::string& w : body.warnings) ctx->Warn("RTF body: " + w);
  }
  return b;
}

// Content types by file extension, for attachments that name none.
std::string TypeOfName(const std::string& name) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"xml", "text/xml"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"rtf", "application/rtf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"doc", "application/msword"},
      {"dot", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"msg", "application/vnd.ms-outlook"},
      {"eml", "message/rfc822"},
  };
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const std::string ext = Lower(name.substr(dot + 1));
  for (const auto& t : kTypes)
    if (ext == t.ext) return t.type;
  return "application/octet-stream";
}

// "type/subtype" from a stored MIME tag, lower-cased; "" when it is none.
std::string CleanType(const std::string& tag) {
  std::string t = Lower(tag);
  const size_t semi = t.find(';');
  if (semi != std::string::npos) t.resize(semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  const size_t slash = t.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (char c : t)
    if (!(g_ascii_isalnum(c) || std::strchr("/-+._", c) != nullptr)) return "";
  return t;
}

// ASCII text whose every line ends in CRLF and holds at most 998 octets:
// bytes that go out in 7 bits unchanged.
bool Plain7bit(std::string_view bytes) {
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || c >= 0x80) return false;
    if (c == '\n') {
      if (i == 0 || bytes[i - 1] != '\r') return false;
      line = 0;
    } else if (c == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
    } else if (++line > 998) {
      return false;
    }
  }
  return bytes.empty() || bytes.back() == '\n';
}

// An OLE object's storage as a compound file, children in name order (so a
// tree read back from a .msg file gives the same bytes as the one written).
std::string CompoundFileBytes(const MemoryNode* storage) {
  CfbWriter writer;
  writer.SetClassId(CfbWriter::kRootId, storage->classId);
  bool ok = true;
  std::function<void(const MemoryNode*, uint32_t, int)> add = [&](const MemoryNode* node,
                                                                  uint32_t parent, int depth) {
    std::vector<const MemoryNode*> children(node->children.begin(), node->children.end());
    std::sort(children.begin(), children.end(), [](const MemoryNode* a, const MemoryNode* b) {
      return CfbWriter::CompareNames(a->name, b->name) < 0;
    });
    for (const MemoryNode* c : children) {
      const uint32_t id = writer.Add(parent, c->name, c->storage);
      if (id == CfbWriter::kNone) {
        ok = false;
        continue;
      }
      if (c->storage) {
        writer.SetClassId(id, c->classId);
        if (depth < 64) add(c, id, depth + 1);
      } else if (!writer.Append(id, c->bytes.data(), c->bytes.size())) {
        ok = false;
      }
    }
  };
  add(storage, CfbWriter::kRootId, 0);
  std::string out;
  for (const iovec& v : writer.Layout())
    out.append(static_cast<const char*>(v.iov_base), v.iov_len);
  (void)ok;
  return out;
}

// A file: URI of a Windows or Unix path, or the text itself when it is a URI
// (what no URI holds percent-encoded).
void AppendPercent(unsigned char c, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

std::string UriOfPath(const std::string& path) {
  if (path.find("://") != std::string::npos) {
    // Already a URI: only what no URI holds (controls, space, 8-bit) is encoded.
    std::string out;
    for (unsigned char c : path) {
      if (c <= 0x20 || c >= 0x7F)
        AppendPercent(c, &out);
      else
        out.push_back(static_cast<char>(c));
    }
    return out;
  }
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string out = "file:";
  if (p.rfind("//", 0) == 0)
    out += "";  // \\server\share
  else if (p.size() > 1 && p[1] == ':')
    out += "///";
  else if (p.empty() || p[0] != '/')
    out += "///";
  else
    out += "//";
  for (unsigned char c : p) {
    if (g_ascii_isalnum(c) || std::strchr("/-._~:", c) != nullptr)
      out.push_back(static_cast<char>(c));
    else
      AppendPercent(c, &out);
  }
  return out;
}

// A text/uri-list ([RFC 2483]) of one reference: a comment line with the
// name (its controls, line ends among them, become spaces) and the URI.
std::string UriListText(const std::string& name, const std::string& path) {
  std::string text = "# ";
  for (unsigned char c : name) text.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  return text + "\r\n" + UriOfPath(path) + "\r\n";
}

// The part's file name (Content-Disposition filename, Content-Type name) and disposition.
void SetFileName(MimePart* part, const std::string& stored, const char* disposition) {
  part->disposition = disposition;
  part->fileName = HeaderText(stored);
}

std::string StripAngles(std::string id) {
  while (!id.empty() && (id.front() == '<' || id.front() == ' ')) id.erase(0, 1);
  while (!id.empty() && (id.back() == '>' || id.back() == ' ')) id.pop_back();
  return id;
}

// The part of one attachment; false when there is nothing to write.
bool AttachmentPart(const Attachment& a, size_t index, bool inlined, uint32_t cp,
                    MimeContext* ctx, MimePart* part) {
  const PropertySet& p = a.props;
  int64_t method = 1;
  p.Int(kPidAttachMethod, &method);
  std::string name = PropText(p, kPidAttachLongFilename, cp);
  if (name.empty()) name = PropText(p, kPidAttachFilename, cp);
  const std::string display = PropText(p, kPidDisplayName, cp);
  std::string type = CleanType(PropText(p, kPidAttachMimeTag, cp));
  const std::string label = "attachment " + std::to_string(index);

  const std::vector<uint8_t>* data = p.Bytes(kPidAttachDataBinary);
  if (method == 5) {
    if (a.embedded == nullptr) {
      ctx->Warn(label + ": the attached message cannot be read; left out");
      return false;
    }
    MimeContext inner = *ctx;
    inner.depth = ctx->depth + 1;
    std::string bytes = MessageBytes(*a.embedded, cp, &inner);
    part->type = "message";
    part->subtype = "rfc822";
    // A message/rfc822 part is never re-encoded (RFC 2046 5.2.1): one whose signed
    // entity is binary says so.
    if (bytes.find('\0') != std::string::npos) part->encoding = MimePart::Encoding::kBinary;
    part->SetContent(std::move(bytes));
    SetFileName(part, !name.empty() ? name : display.empty() ? "" : display + ".eml", "attachment");
    return true;
  }
  const bool byReference = method == 2 || method == 3 || method == 4 || method == 7;
  if (method == 6 && a.object != nullptr && data == nullptr) {
    *part = BinaryPart("application/octet-stream", CompoundFileBytes(a.object));
  } else if (data != nullptr &&
             !(byReference && data->empty())) {  // a reference's empty data is none
    // Bytes go as base64, which RFC 2046 forbids for multipart, message/rfc822
    // and message/partial: those get a type by the name instead.
    if (type.empty() || type.rfind("multipart/", 0) == 0 || type == "message/rfc822" ||
        type == "message/partial" || type == "message/external-body")
      type = TypeOfName(name.empty() ? display : name);
    if (type == "message/rfc822") type = "application/octet-stream";
    const std::string_view bytes =
        data->empty() ? std::string_view("")
                      : std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
    if (type.rfind("message/", 0) == 0 && !Plain7bit(bytes)) type = "text/plain";
    *part = BinaryPart(type, bytes, true);
    // A report (message/delivery-status, message/disposition-notification)
    // is header blocks that readers parse: written as it is, in 7 bits.
    if (type.rfind("message/", 0) == 0) part->encoding = MimePart::Encoding::kSevenBit;
  } else if (byReference) {
    std::string path = PropText(p, kPidAttachLongPathname, cp);
    if (path.empty()) path = PropText(p, kPidAttachPathname, cp);
    if (path.empty()) {
      ctx->Warn(label + ": an attachment by reference without a path");
      path = name.empty() ? display : name;
    }
    part->type = "text";
    part->subtype = "uri-list";
    part->params.emplace_back("charset", "utf-8");
    part->SetContent(UriListText(name.empty() ? display : name, path));
    part->encoding = MimePart::Encoding::kQuotedPrintable;
  } else {
    if (method != 0) ctx->Warn(label + ": no data (method " + std::to_string(method) + ")");
    *part = BinaryPart(type.empty() ? "application/octet-stream" : type, "");
  }
  const std::string cid = StripAngles(PropText(p, kPidAttachContentId, cp));
  if (!cid.empty() && cid.find_first_of(" \r\n\t\"") == std::string::npos)
    part->contentId = cid;
  const std::string location = PropText(p, kPidAttachContentLocation, cp);
  if (!location.empty() && location.find_first_of("\r\n") == std::string::npos)
    part->contentLocation = HeaderText(location);
  SetFileName(part, !name.empty() ? name : display, inlined ? "inline" : "attachment");
  return true;
}

MimePart Group(const char* subtype, std::vector<MimePart> parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  MimePart m;
  m.type = "multipart";
  m.subtype = subtype;
  m.parts = std::move(parts);
  return m;
}

bool StartsWithHeader(const std::string& bytes) {
  const std::string head = Lower(bytes.substr(0, 64));
  return head.rfind("content-", 0) == 0 || head.rfind("mime-version", 0) == 0;
}

// "signed-data" or "enveloped-data" from the content type OID near the
// start of a PKCS #7 ContentInfo.
std::string SmimeType(const std::string& der) {
  static const char kOid[] = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07";
  const size_t at = der.substr(0, 64).find(std::string(kOid, 10));
  if (at != std::string::npos && at + 10 < der.size()) {
    if (der[at + 10] == '\x03') return "enveloped-data";
    if (der[at + 10] == '\x02') return "signed-data";
  }
  return "";
}

std::string CrlfText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

MimePart TextPart(const char* subtype, const std::string& utf8) {
  MimePart part;
  part.subtype = subtype;
  part.params.emplace_back("charset", "utf-8");
  part.SetContent(LfText(ValidUtf8(utf8)));
  part.encoding = MimePart::Encoding::kBest;
  return part;
}

GMimeObject* MakeTextPart(const char* subtype, const std::string& utf8) {
  return MimePartObject(TextPart(subtype, utf8));
}

MimePart MakeBodyTree(const MessageTree& m, uint32_t cp, MimeContext* ctx) {
  Bodies b = ReadBodies(m, cp, ctx);
  const ItemRendering* shown = ctx->depth == 0 ? ctx->shown : nullptr;
  // An item that is no mail: its own text (a contact's notes) stays the first
  // body part, as the store holds it; its fields follow, or are the body
  // when it has no text.
  const bool ownText = b.hasPlain || b.hasHtml;
  if (shown != nullptr && !ownText) {
    b.plain = shown->text;
    b.html = shown->html;
    b.hasPlain = b.hasHtml = true;
  }
  std::vector<MimePart> alternatives;
  if (b.hasPlain || !b.hasHtml) alternatives.push_back(TextPart("plain", b.plain));
  if (b.hasHtml) alternatives.push_back(TextPart("html", b.html));
  if (ctx->options->calendar) {
    std::string ics, method;
    if (ctx->options->calendar(m, &ics, &method)) {
      MimePart cal = TextPart("calendar", ics);
      if (!method.empty()) cal.params.emplace_back("method", HeaderText(method));
      alternatives.push_back(std::move(cal));
    }
  }
  MimePart body = Group("alternative", std::move(alternatives));

  const std::string htmlLower = b.hasHtml ? Lower(b.html) : std::string();
  std::vector<MimePart> related, mixed;
  related.push_back(std::move(body));
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const Attachment& a = m.attachments[i];
    const std::string cid = Lower(StripAngles(PropText(a.props, kPidAttachContentId, cp)));
    const bool referenced = !cid.empty() && htmlLower.find("cid:" + cid) != std::string::npos;
    MimePart part;
    if (!AttachmentPart(a, i, referenced, cp, ctx, &part)) continue;
    (referenced ? related : mixed).push_back(std::move(part));
  }
  for (const RtfPicture& pic : b.pictures) {
    MimePart part = BinaryPart(pic.contentType, pic.data);
    part.contentId = pic.contentId;
    SetFileName(&part, pic.fileName, "inline");
    related.push_back(std::move(part));
  }
  if (related.size() > 1) {
    body = Group("related", std::move(related));
    body.params.emplace_back("type", b.hasPlain ? "multipart/alternative" : "text/html");
  } else {
    body = std::move(related[0]);
  }
  if (shown != nullptr) {
    std::vector<MimePart> added;
    if (ownText) {
      std::vector<MimePart> pair;
      pair.push_back(TextPart("plain", shown->text));
      pair.push_back(TextPart("html", shown->html));
      added.push_back(Group("alternative", std::move(pair)));
    }
    if (!shown->file.empty()) {
      MimePart file = TextPart(shown->fileType.c_str(), shown->file);
      SetFileName(&file, shown->fileName, "attachment");
      added.push_back(std::move(file));
    }
    mixed.insert(mixed.begin(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  }
  if (mixed.empty()) return body;
  mixed.insert(mixed.begin(), std::move(body));
  return Group("mixed", std::move(mixed));
}

bool SmimeEntity(const MessageTree& m, uint32_t cp, MimeContext* ctx, std::string* entity) {
  const std::string cls = Lower(PropText(m.props, kPidMessageClass, cp));
  if (cls.rfind("ipm.note.smime", 0) != 0 || m.attachments.empty()) return false;
  const bool clearSigned = cls.rfind("ipm.note.smime.multipartsigned", 0) == 0;
  for (const Attachment& a : m.attachments) {
    const std::vector<uint8_t>* data = a.props.Bytes(kPidAttachDataBinary);
    if (data == nullptr || data->empty()) continue;
    const std::string bytes = AsString(*data);
    const std::string tag = CleanType(PropText(a.props, kPidAttachMimeTag, cp));
    if (StartsWithHeader(bytes)) {
      *entity = CrlfText(bytes);
      // The message's own MIME-Version goes before it: a second one is dropped.
      if (Lower(entity->substr(0, 13)) == "mime-version:") {
        const size_t end = entity->find("\r\n");
        entity->erase(0, end == std::string::npos ? entity->size() : end + 2);
      }
      return true;
    }
    if (clearSigned) continue;  // the signed multipart comes with its headers
    if (tag != "application/pkcs7-mime" && tag != "application/x-pkcs7-mime" &&
        SmimeType(bytes).empty())
      continue;
    const std::string smimeType = SmimeType(bytes);
    gchar* b64 = g_base64_encode(data->data(), data->size());
    std::string lines;
    for (size_t at = 0, n = std::strlen(b64); at < n; at += 76)
      lines += std::string(b64 + at, std::min<size_t>(76, n - at)) + "\r\n";
    g_free(b64);
    *entity = "Content-Type: application/pkcs7-mime;" +
              (smimeType.empty() ? std::string() : " smime-type=" + smimeType + ";") +
              " name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n" +
              lines;
    return true;
  }
  ctx->Warn("an S/MIME message whose signed or encrypted content is not in its attachment");
  return false;
}

namespace {

// A write-only GMime stream that appends to a string: what is written goes
// straight where it is kept (a memory stream's array would be copied once
// more, as large as the whole message).
struct StringStream {
  GMimeStream parent;
  std::string* out;
};
struct StringStreamClass {
  GMimeStreamClass parent_class;
};

GType StringStreamType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(StringStreamClass);
    info.instance_size = sizeof(StringStream);
    info.class_init = [](gpointer klass, gpointer) {
      auto* c = static_cast<GMimeStreamClass*>(klass);
      c->read = [](GMimeStream*, char*, size_t) -> ssize_t { return -1; };
      c->write = [](GMimeStream* st, const char* buf, size_t len) -> ssize_t {
        reinterpret_cast<StringStream*>(st)->out->append(buf, len);
        st->position += static_cast<gint64>(len);
        return static_cast<ssize_t>(len);
      };
      c->flush = [](GMimeStream*) { return 0; };
      c->close = [](GMimeStream*) { return 0; };
      c->eos = [](GMimeStream*) -> gboolean { return TRUE; };
      c->reset = [](GMimeStream*) { return -1; };
      c->seek = [](GMimeStream*, gint64, GMimeSeekWhence) -> gint64 { return -1; };
      c->tell = [](GMimeStream* st) -> gint64 { return st->position; };
      c->length = [](GMimeStream* st) -> gint64 { return st->position; };
      c->substream = [](GMimeStream*, gint64, gint64) -> GMimeStream* { return nullptr; };
    };
    return g_type_register_static(GMIME_TYPE_STREAM, "PstStringStream", &info, GTypeFlags(0));
  }();
  return type;
}

// The object written with CRLF line ends, appended to *out.
void WriteInto(GMimeObject* object, GMimeFormatOptions* options, std::string* out) {
  auto* stream = static_cast<StringStream*>(g_object_new(StringStreamType(), nullptr));
  stream->out = out;
  g_mime_stream_construct(&stream->parent, 0, -1);
  g_mime_object_write_to_stream(object, options, &stream->parent);
  g_object_unref(stream);
}

// The object's bytes, all of them (an attached message kept in binary may hold a NUL).
struct ObjectBytes {
  std::string text;
  std::string_view bytes;
  explicit ObjectBytes(GMimeObject* object, GMimeFormatOptions* options) {
    WriteInto(object, options, &text);
    bytes = text;
  }
};

GMimeFormatOptions* NewDosFormat() {
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  return options;
}

// The boundary of a multipart whose children's bytes `sum` has taken: the SHA-256 of them and
// the multipart's subtype, hexadecimal (its first 32 digits).
std::string FinishBoundary(Digester* sum, GMimeObject* multipart) {
  const GMimeContentType* type = g_mime_object_get_content_type(multipart);
  const char* subtype = g_mime_content_type_get_media_subtype(const_cast<GMimeContentType*>(type));
  sum->Update(subtype, std::strlen(subtype));
  // "=_" cannot occur in base64 or quoted-printable text.
  return "=_" + sum->Finish().sha256.substr(0, 32);
}

void SetBoundariesWith(GMimeObject* object, GMimeFormatOptions* options) {
  if (!GMIME_IS_MULTIPART(object)) return;
  GMimeMultipart* m = GMIME_MULTIPART(object);
  Digester sum;
  const int n = g_mime_multipart_get_count(m);
  for (int i = 0; i < n; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(m, i);
    SetBoundariesWith(child, options);
    const ObjectBytes written(child, options);
    sum.Update(written.bytes.data(), written.bytes.size());
  }
  g_mime_multipart_set_boundary(m, FinishBoundary(&sum, object).c_str());
}

}  // namespace

std::string WriteObject(GMimeObject* object) {
  GMimeFormatOptions* options = NewDosFormat();
  std::string out;
  WriteInto(object, options, &out);
  g_mime_format_options_free(options);
  return out;
}

void SetBoundaries(GMimeObject* object) {
  GMimeFormatOptions* options = NewDosFormat();
  SetBoundariesWith(object, options);
  g_mime_format_options_free(options);
}

namespace {

// A multipart and the stand-in boundary it is written with: "=_", then 32 hexadecimal digits
// like a real one (same length, same quoting and folding of the header).
struct StandIn {
  GMimeMultipart* multipart;
  std::string boundary;
};

constexpr size_t kBoundaryLength = 34;

// Gives every multipart below `object` a stand-in, children before their parent.
void SetStandIns(GMimeObject* object, std::vector<StandIn>* out) {
  if (!GMIME_IS_MULTIPART(object)) return;
  GMimeMultipart* m = GMIME_MULTIPART(object);
  const int n = g_mime_multipart_get_count(m);
  for (int i = 0; i < n; ++i) SetStandIns(g_mime_multipart_get_part(m, i), out);
  char digits[33];
  std::snprintf(digits, sizeof digits, "5e1f0b3c9d7a%020zx", out->size());
  out->push_back({m, std::string("=_") + digits});
  g_mime_multipart_set_boundary(m, out->back().boundary.c_str());
}

// Replaces the stand-in of `s` in `bytes` by the boundary SetBoundaries gives it: the hash of
// its children as written (the text between its delimiter lines, the children's own boundaries
// already in place) and its subtype.  False when the stand-in is not found exactly where the
// multipart's header and delimiter lines put it (then nothing is changed).
bool PutBoundary(const StandIn& s, std::string* bytes) {
  const size_t n = static_cast<size_t>(g_mime_multipart_get_count(s.multipart));
  if (n == 0) return false;
  std::vector<size_t> at;
  for (size_t p = bytes->find(s.boundary); p != std::string::npos;
       p = bytes->find(s.boundary, p + 1)) {
    if (at.size() == n + 2) return false;
    at.push_back(p);
  }
  // The header's parameter, n delimiter lines and the closing one.
  if (at.size() != n + 2) return false;
  const std::string& b = *bytes;
  auto is = [&](size_t pos, const char* text) {
    const size_t len = std::strlen(text);
    return pos <= b.size() && b.size() - pos >= len && b.compare(pos, len, text) == 0;
  };
  for (size_t k = 1; k <= n + 1; ++k) {
    if (at[k] < 2 || !is(at[k] - 2, "--")) return false;
    if (k > 1 && (at[k] < 4 || !is(at[k] - 4, "\r\n"))) return false;
    if (!is(at[k] + kBoundaryLength, k <= n ? "\r\n" : "--")) return false;
  }
  for (size_t k = 1; k <= n; ++k)
    if (at[k + 1] - 4 < at[k] + kBoundaryLength + 2) return false;
  // One digest for every boundary of the thread (they are made one after another).
  static thread_local Digester sum;
  sum.Reset();
  for (size_t k = 1; k <= n; ++k) {
    const size_t start = at[k] + kBoundaryLength + 2;
    sum.Update(b.data() + start, at[k + 1] - 4 - start);
  }
  const std::string boundary = FinishBoundary(&sum, GMIME_OBJECT(s.multipart));
  for (size_t p : at) bytes->replace(p, kBoundaryLength, boundary);
  g_mime_multipart_set_boundary(s.multipart, boundary.c_str());
  return true;
}

}  // namespace

namespace {

// About as many bytes as `object` takes written (base64 for every part's
// content, the longest encoding), so that the string written into is made
// once rather than grown (and copied) while a large attachment goes in.
size_t WrittenEstimate(GMimeObject* object) {
  size_t n = 1024;
  if (object != nullptr && GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* m = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(m); ++i)
      n += WrittenEstimate(g_mime_multipart_get_part(m, i));
  } else if (object != nullptr && GMIME_IS_PART(object)) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = w != nullptr ? g_mime_data_wrapper_get_stream(w) : nullptr;
    const gint64 length = stream != nullptr ? g_mime_stream_length(stream) : 0;
    if (length > 0) n += static_cast<size_t>(length) / 57 * 78 + 78;
  }
  return n;
}

}  // namespace

std::string WriteWithBoundaries(GMimeObject* top, GMimeObject* body) {
  std::vector<StandIn> standIns;
  SetStandIns(body, &standIns);
  GMimeFormatOptions* options = NewDosFormat();
  std::string out;
  out.reserve(WrittenEstimate(body) + 4096);
  WriteInto(top, options, &out);
  g_mime_format_options_free(options);
  // A stand-in that the content repeats: the parts are written again for every level, as
  // SetBoundaries does.
  bool put = true;
  for (size_t i = 0; put && i < standIns.size(); ++i) put = PutBoundary(standIns[i], &out);
  if (put) return out;
  SetBoundaries(body);
  return WriteObject(top);
}
