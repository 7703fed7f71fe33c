// Synthetic stores for benchmarks: messages are made, written and dropped one at a time, so
// memory holds only the index (B-tree entries and contents-table rows).
#include "writer_internal.h"

namespace pstbuild {
namespace {

struct Rng {
  uint64_t s;
  uint64_t Next() {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

const char* const kWords[] = {
    "quarterly", "report",   "meeting", "budget",  "draft",  "review",    "schedule", "project",
    "update",    "invoice",  "travel",  "plan",    "notes",  "follow-up", "agenda",   "summary",
    "proposal",  "contract", "status",  "release", "design", "question",  "lunch",    "team"};
const char* const kNames[] = {"Alice Archer", "Bob Baker", "Carol Chen",  "Dan Dorsey",
                              "Eve Ellis",    "Frank Fox", "Grace Green", "Hal Hughes",
                              "Ida Ito",      "Jon Jones"};
const char* const kClasses[] = {"IPM.Note",
                                "IPM.Note",
                                "IPM.Note",
                                "IPM.Note",
                                "IPM.Note",
                                "IPM.Note",
                                "IPM.Contact",
                                "IPM.Appointment",
                                "IPM.Task",
                                "IPM.StickyNote",
                                "IPM.Schedule.Meeting.Request",
                                "REPORT.IPM.Note.NDR",
                                "IPM.Activity",
                                "IPM.DistList",
                                "IPM"};

std::string Words(Rng& r, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += ' ';
    s += kWords[r.Below(sizeof(kWords) / sizeof(kWords[0]))];
  }
  s.resize(bytes);
  return s;
}

std::string Email(const std::string& name) {
  std::string e;
  for (char c : name)
    e += c == ' ' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e + "@example.com";
}

// The text between `open` and `close`, a blank after every 200 bytes or so replaced by `breakAt`.
std::string Paragraphs(const std::string& text, const char* open, const char* breakAt,
                       const char* close) {
  std::string out = open;
  size_t line = 0;
  for (char c : text) {
    if (c == ' ' && line >= 200) {
      out += breakAt;
      line = 0;
      continue;
    }
    out += c;
    ++line;
  }
  return out + close;
}

// The text as an HTML document, a paragraph per 200 bytes or so.
std::string HtmlBody(const std::string& text) {
  return Paragraphs(
      text,
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "</head><body>\r\n<p>",
      "</p>\r\n<p>", "</p>\r\n</body></html>\r\n");
}

// The text as an RTF document of its own (not encapsulated HTML or text): a font table and a
// \par per 200 bytes or so.
std::string RtfBody(const std::string& text) {
  return Paragraphs(text,
                    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
                    "\r\n\\viewkind4\\uc1\\pard\\f0\\fs20 ",
                    "\\par\r\n", "\\par\r\n}\r\n");
}

}  // namespace

bool BuildSynth(const SynthOptions& o, const std::string& path, BuildInfo* info,
                std::string* error) {
  StoreWriter w(o.store, path);
  Rng rng{o.seed};
  std::vector<uint32_t> folders;
  for (uint32_t i = 0; i < std::max<uint32_t>(1, o.folders); ++i) {
    Folder f;
    f.name = "Folder " + std::to_string(i + 1);
    f.containerClass = "IPF.Note";
    uint32_t nid = w.AddFolder(w.IpmSubtree(), f);
    if (!nid) break;
    folders.push_back(nid);
  }
  const size_t nClasses = sizeof(kClasses) / sizeof(kClasses[0]);
  const size_t nNames = sizeof(kNames) / sizeof(kNames[0]);
  uint64_t t = FileTime(2020, 1, 1);
  for (uint32_t i = 0; i < o.messages && !folders.empty(); ++i) {
    Message m;
    m.messageClass = kClasses[i % nClasses];
    m.subject = "#" + std::to_string(i + 1) + " " + Words(rng, 12 + rng.Below(40));
    m.senderName = kNames[rng.Below(nNames)];
    m.senderEmail = Email(m.senderName);
    for (uint32_t k = 0; k < o.recipients; ++k) {
      Recipient r;
      r.displayName = kNames[rng.Below(nNames)];
      r.email = Email(r.displayName);
      r.type = k == 0 ? 1 : 1 + static_cast<int32_t>(rng.Below(2));
      m.recipients.push_back(std::move(r));
    }
    t += 600000000ull * (1 + rng.Below(100));
    m.submitTime = t;
    m.deliveryTime = t + 50000000ull;
    m.modificationTime = t + 100000000ull;
    m.creationTime = t;
    m.flags = rng.Below(4) ? 1 : 0;
    m.importance = static_cast<int32_t>(rng.Below(3));
    m.body = Words(rng, o.bodyBytes);
    if (o.bodyKind == SynthOptions::BodyKind::kHtml) m.html = HtmlBody(m.body);
    if (o.bodyKind == SynthOptions::BodyKind::kRtf) {
      m.rtf = RtfBody(m.body);
      m.body.clear();
    }
    for (uint32_t k = 0; k < o.attachmentsPerMessage; ++k) {
      Attachment a;
      a.filename = "file" + std::to_string(k + 1) + ".bin";
      a.longFilename = a.filename;
      a.data.resize(1024 + rng.Below(3072));
      for (auto& b : a.data) b = static_cast<uint8_t>(rng.Next());
      m.attachments.push_back(std::move(a));
    }
    if (o.deleteEvery && (i + 1) % o.deleteEvery == 0) m.removal = Removal::kDeleted;
    if (!w.AddMessage(folders[i % folders.size()], m)) break;
  }
  bool ok = w.Error().empty() && w.Finish(info);
  if (!ok && error) *error = w.Error();
  return ok;
}

}  // namespace pstbuild
