#include "pimout/item_rendering.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "mime/mime_text.h"
#include "pim/civil_time.h"
#include "ical/time_zone_blob.h"
#include "pim/pim_kind.h"
#include "pimout/convert_item.h"
#include "pimout/tree_item.h"
#include "vcard/entry_ids.h"

namespace {

// PSETID_Log {0006200A-0000-0000-C000-000000000046}: journal entries.
const PimPropertySet kPsetidLog = {0x0A, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// True when `text` is `prefix` or starts with it followed by '.' (any case);
// with `open`, when it starts with `prefix` at all.
bool ClassStarts(const std::string& text, const char* prefix, bool open = false) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return open || i == text.size() || text[i] == '.';
}

enum class Shown { kNone, kContact, kDistList, kEvent, kTask, kNote, kJournal };

Shown ShownOfClass(const std::string& c) {
  switch (PimKindOfClass(c)) {
    case PimKind::kContact: return Shown::kContact;
    case PimKind::kDistList: return Shown::kDistList;
    case PimKind::kAppointment: return Shown::kEvent;
    case PimKind::kTask: return Shown::kTask;
    default: break;
  }
  if (ClassStarts(c, "IPM.StickyNote")) return Shown::kNote;
  if (ClassStarts(c, "IPM.Activity")) return Shown::kJournal;
  return Shown::kNone;
}

// Text with control characters (but line ends and tabs) made blanks, line
// ends as LF, blanks at both ends dropped.
std::string Clean(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;
      out.push_back('\n');
    } else {
      out.push_back(c < 0x20 && c != '\n' && c != '\t' ? ' ' : s[i]);
    }
  }
  const size_t b = out.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(" \t\n") - b + 1);
}

std::string HtmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The zone an item shows its times in ([MS-OXOCAL]): its start's
// (PidLidAppointmentTimeZoneDefinitionStartDisplay), else
// PidLidTimeZoneStruct named by PidLidTimeZoneDescription; none: UTC.
struct ShownZone {
  ZoneDefinition zone;
  std::string name;
};

// FILETIME ticks as "2021-02-04 12:00 UTC" (in `zone`: "2021-02-04 13:00
// (W. Europe Standard Time)"), or the date alone (an all-day item's local
// midnight, kept in UTC).
std::string TimeText(int64_t ticks, bool dateOnly, const ShownZone* zone) {
  if (ticks <= 0 || ticks >= 0x7FFFFFFFFFFFFFFF / 2) return "";
  int64_t minutes = MinutesFromTicks(ticks);
  if (zone != nullptr) minutes += ZoneOffsetAtUtc(zone->zone, minutes);
  const CivilTime t = CivilFromMinutes(minutes);
  if (t.year < 1602 || t.year > 9999) return "";  // no date (Outlook's 4501-01-01 is "none")
  char text[40];
  if (dateOnly)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute);
  if (dateOnly) return text;
  return std::string(text) + (zone == nullptr ? " UTC" : " (" + zone->name + ")");
}

struct Page {
  const PimMessage& m;
  std::vector<std::pair<std::string, std::string>> rows;

  void Add(const char* label, const std::optional<std::string>& value) {
    if (!value) return;
    std::string v = Clean(*value);
    if (!v.empty()) rows.emplace_back(label, std::move(v));
  }
  std::optional<std::string> Text(uint16_t id) const { return PimMessageText(m, id); }
  std::optional<std::string> Named(const PimPropertySet& set, uint32_t lid) const {
    return PimNamedText(m, set, lid);
  }
  const PimValue* NamedValue(const PimPropertySet& set, uint32_t lid) const {
    return PimFindNamed(m, m.props, set, lid);
  }
  void AddTime(const char* label, const PimValue* v, bool dateOnly = false,
               const ShownZone* zone = nullptr) {
    if (const auto t = PimTime(v)) Add(label, TimeText(*t, dateOnly, zone));
  }
  // "Name <address>" of a recipient row.
  static std::string Person(const PimProps& r) {
    std::string name = Clean(PimText(PimFind(r, 0x3001)).value_or(""));
    std::string address = Clean(PimText(PimFind(r, 0x39FE)).value_or(""));
    if (address.find('@') == std::string::npos) {
      address = Clean(PimText(PimFind(r, 0x3003)).value_or(""));
      if (address.find('@') == std::string::npos) address.clear();
    }
    if (name.empty()) return address;
    return address.empty() || address == name ? name : name + " <" + address + ">";
  }
};

void ContactRows(Page& p) {
  p.Add("Name", p.Text(0x3001));
  p.Add("Company", p.Text(0x3A16));
  p.Add("Job title", p.Text(0x3A17));
  p.Add("Department", p.Text(0x3A18));
  static const char* const kEmail[] = {"E-mail", "E-mail 2", "E-mail 3"};
  for (int slot = 0; slot < 3; ++slot) {
    const uint32_t base = 0x8080 + 0x10 * slot;
    std::optional<std::string> address = p.Named(kPimPsetidAddress, base + 3);
    if (!address || address->find('@') == std::string::npos) {
      const auto original = p.Named(kPimPsetidAddress, base + 4);
      if (original && original->find('@') != std::string::npos) address = original;
    }
    p.Add(kEmail[slot], address);
  }
  struct Phone {
    const char* label;
    uint16_t id;
  };
  static const Phone kPhones[] = {
      {"Business phone", 0x3A08}, {"Business phone 2", 0x3A1B},
      {"Home phone", 0x3A09},     {"Home phone 2", 0x3A2F},
      {"Mobile phone", 0x3A1C},   {"Primary phone", 0x3A1A},
      {"Company phone", 0x3A57},  {"Assistant", 0x3A2E},
      {"Car phone", 0x3A1E},      {"Other phone", 0x3A1F},
      {"Pager", 0x3A21},          {"Business fax", 0x3A24},
      {"Home fax", 0x3A25},       {"Other fax", 0x3A23},
  };
  for (const Phone& phone : kPhones) p.Add(phone.label, p.Text(phone.id));
  p.Add("Business address", p.Named(kPimPsetidAddress, 0x801B));
  p.Add("Home address", p.Named(kPimPsetidAddress, 0x801A));
  p.Add("Other address", p.Named(kPimPsetidAddress, 0x801C));
  p.Add("Web page", p.Text(0x3A51));
  p.Add("IM address", p.Named(kPimPsetidAddress, 0x8062));
  p.AddTime("Birthday", PimFind(p.m.props, 0x3A42), true);
}

void DistListRows(Page& p) {
  p.Add("Name", p.Text(0x3001));
  if (p.rows.empty()) p.Add("Name", p.Text(0x0037));
  // The one-off entry ids name every member (the member entry ids may
  // point at contacts instead).
  const PimValue* oneOffs = p.NamedValue(kPimPsetidAddress, 0x8054);
  if (oneOffs == nullptr) return;
  std::string members;
  for (const auto& b : oneOffs->values) {
    const auto one = ParseOneOffEntryId(b.data(), b.size());
    if (!one) continue;
    std::string member = Clean(one->displayName);
    const std::string address = Clean(one->address);
    if (!address.empty() && address != member)
      member = member.empty() ? address : member + " <" + address + ">";
    if (!member.empty()) members += (members.empty() ? "" : "\n") + member;
  }
  p.Add("Members", members);
}

std::optional<ShownZone> ZoneOf(const Page& p) {
  ShownZone z;
  std::string error;
  const auto* definition = PimBinary(p.NamedValue(kPimPsetidAppointment, 0x825E));
  if (definition != nullptr &&
      ParseTimeZoneDefinition(definition->data(), definition->size(), &z.zone, &error)) {
    z.name = Clean(z.zone.keyName);
  } else {
    const auto* tz = PimBinary(p.NamedValue(kPimPsetidAppointment, 0x8233));
    if (tz == nullptr || !ParseTimeZoneStruct(tz->data(), tz->size(), &z.zone, &error))
      return std::nullopt;
    z.name = Clean(p.Named(kPimPsetidAppointment, 0x8234).value_or(""));
  }
  if (z.name.empty() || z.name.find('\n') != std::string::npos) z.name = "local time";
  return z;
}

void EventRows(Page& p) {
  const bool allDay = PimBool(p.NamedValue(kPimPsetidAppointment, 0x8215)).value_or(false);
  const std::optional<ShownZone> zone = ZoneOf(p);
  const ShownZone* shown = zone ? &*zone : nullptr;
  p.AddTime("Start", p.NamedValue(kPimPsetidAppointment, 0x820D), allDay, shown);
  p.AddTime("End", p.NamedValue(kPimPsetidAppointment, 0x820E), allDay, shown);
  if (allDay) p.Add("All day", std::string("yes"));
  p.Add("Recurrence", p.Named(kPimPsetidAppointment, 0x8232));
  p.Add("Location", p.Named(kPimPsetidAppointment, 0x8208));
  p.Add("Organizer", p.Text(0x0042));
  std::string attendees;
  for (const PimProps& r : p.m.recipients) {
    const std::string person = Page::Person(r);
    if (!person.empty()) attendees += (attendees.empty() ? "" : "\n") + person;
  }
  p.Add("Attendees", attendees);
  static const char* const kBusy[] = {"free", "tentative", "busy", "out of office",
                                      "working elsewhere"};
  if (const auto busy = PimInt(p.NamedValue(kPimPsetidAppointment, 0x8205));
      busy && *busy >= 0 && *busy <= 4)
    p.Add("Show as", std::string(kBusy[*busy]));
}

void TaskRows(Page& p) {
  p.AddTime("Start", p.NamedValue(kPimPsetidTask, 0x8104), true);
  p.AddTime("Due", p.NamedValue(kPimPsetidTask, 0x8105), true);
  static const char* const kStatus[] = {"not started", "in progress", "complete",
                                        "waiting on someone else", "deferred"};
  if (const auto status = PimInt(p.NamedValue(kPimPsetidTask, 0x8101));
      status && *status >= 0 && *status <= 4)
    p.Add("Status", std::string(kStatus[*status]));
  if (const auto done = PimDouble(p.NamedValue(kPimPsetidTask, 0x8102));
      done && *done >= 0 && *done <= 1) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(*done * 100 + 0.5));
    p.Add("Complete", std::string(text));
  }
  p.AddTime("Completed", p.NamedValue(kPimPsetidTask, 0x810F), true);
  p.Add("Owner", p.Named(kPimPsetidTask, 0x811F));
  if (const auto importance = PimInt(PimFind(p.m.props, 0x0017)); importance && *importance != 1)
    p.Add("Priority", std::string(*importance == 0 ? "low" : "high"));
}

void JournalRows(Page& p) {
  p.Add("Entry type", p.Named(kPsetidLog, 0x8700));
  p.AddTime("Start", p.NamedValue(kPsetidLog, 0x8706));
  p.AddTime("End", p.NamedValue(kPsetidLog, 0x8708));
  if (const auto minutes = PimInt(p.NamedValue(kPsetidLog, 0x8707)); minutes && *minutes > 0)
    p.Add("Duration", std::to_string(*minutes) + " minutes");
}

// The attached file's name: the item's name, what cannot stand in a file
// name made '_', at most 100 bytes (cut on a character boundary).
std::string FileNameOf(const std::string& title, const std::string& extension) {
  std::string name;
  for (char c : Clean(title)) {
    const unsigned char u = static_cast<unsigned char>(c);
    name.push_back(u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '"' ? '_' : c);
  }
  if (name.size() > 100) {
    size_t n = 100;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "item";
  return name + extension;
}

}  // namespace

bool IsNonMailClass(const std::string& c) { return ShownOfClass(c) != Shown::kNone; }

bool IsHiddenItemClass(const std::string& c) {
  static const char* const kHidden[] = {"IPM.Microsoft.ScheduleData",
                                        "IPM.Microsoft.FolderDesign",
                                        "IPM.Configuration",
                                        "IPM.Microsoft.WunderBar",
                                        "IPM.Microsoft.Conversation",
                                        "IPM.Rule",
                                        "IPM.ExtendedRule",
                                        "IPM.Aggregation",
                                        "IPM.Microsoft.CustomAction",
                                        "IPM.Sharing.Index",
                                        "IPM.Microsoft.MigrationStatus"};
  for (const char* prefix : kHidden)
    if (ClassStarts(c, prefix, true)) return true;
  return false;
}

bool RenderItem(const MessageTree& tree, uint32_t codepage, VcardVersion vcard,
                ItemRendering* out) {
  // The class first, from the tree: most messages are mail, and copying the
  // item is most of the cost of one.
  const uint32_t own = MessageCodepage(tree.props, codepage);
  if (ShownOfClass(PropText(tree.props, 0x001A, own)) == Shown::kNone) return false;
  PimMessage m;
  PimMessageFromTree(tree, codepage, &m);
  const Shown kind = ShownOfClass(PimMessageText(m, 0x001A).value_or(""));
  Page page{m, {}};
  const char* what = "";
  switch (kind) {
    case Shown::kNone: return false;
    case Shown::kContact:
      what = "Contact";
      ContactRows(page);
      break;
    case Shown::kDistList:
      what = "Distribution list";
      DistListRows(page);
      break;
    case Shown::kEvent:
      what = "Appointment";
      EventRows(page);
      break;
    case Shown::kTask:
      what = "Task";
      TaskRows(page);
      break;
    case Shown::kNote: what = "Note"; break;
    case Shown::kJournal:
      what = "Journal entry";
      JournalRows(page);
      break;
  }
  std::string title = Clean(PimMessageText(m, 0x0037).value_or(""));
  if (title.size() >= 2 && title[0] == '\x01') title.erase(0, 2);
  if (title.empty()) title = Clean(PimMessageText(m, 0x3001).value_or(""));
  const std::string heading = title.empty() ? std::string(what) : std::string(what) + ": " + title;

  *out = ItemRendering{};
  out->text = heading + "\n\n";
  out->html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
              HtmlEscaped(heading) + "</title></head>\n<body>\n<h2>" + HtmlEscaped(heading) +
              "</h2>\n<table>\n";
  for (const auto& [label, value] : page.rows) {
    std::string indented;
    for (char c : value) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
    out->text +=
        label + ": " + (value.find('\n') != std::string::npos ? "\n    " : "") + indented + "\n";
    out->html += "<tr><th align=\"left\" valign=\"top\">" + HtmlEscaped(label) + "</th><td>" +
                 HtmlEscaped(value) + "</td></tr>\n";
  }
  out->html += "</table>\n</body></html>\n";

  PimConvertOptions convert;
  convert.vcardVersion = vcard;
  ConvertedItem item;
  std::string why;
  if (IsPimItem(m) && ConvertPimItem(m, convert, &item, &why)) {
    out->file = std::move(item.text);
    out->fileName = FileNameOf(title, item.extension);
    out->fileType = item.extension == ".vcf" ? "vcard" : "calendar";
  }
  // A From for an item without a sender: the contact itself, the task's
  // owner, else whoever made the item.
  if (kind == Shown::kContact) {
    out->fromName = Clean(PimMessageText(m, 0x3001).value_or(""));
    const auto email = PimNamedText(m, kPimPsetidAddress, 0x8083);
    if (email && email->find('@') != std::string::npos &&
        email->find_first_of("<> \"") == std::string::npos)
      out->fromAddress = Clean(*email);
  } else if (kind == Shown::kTask) {
    out->fromName = Clean(PimNamedText(m, kPimPsetidTask, 0x811F).value_or(""));
  }
  if (out->fromName.empty()) out->fromName = Clean(PimMessageText(m, 0x3FF8).value_or(""));
  if (out->fromName.empty()) out->fromName = Clean(PimMessageText(m, 0x3FFA).value_or(""));
  if (out->fromName.find('\n') != std::string::npos) out->fromName.clear();
  return true;
}
