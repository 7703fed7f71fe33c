// pstfilter upload --dav: the run's .ics and .vcf items PUT to a CalDAV and
// CardDAV server as they come from the workers.  A store folder's calendar
// items go to one calendar, its contacts and lists to one address book,
// made on the first item that needs it (the iCalendar without its METHOD,
// which CalDAV forbids); the collection and item names are
// made from the folder path and the item's UID the same way on every run,
// and every PUT says If-None-Match: *, so a rerun adds only what is missing
// (the server, not the manifest, is the record).
#include "upload/dav_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string_view>

#include "base/shown_text.h"
#include "dav/dav_client.h"
#include "export/file_names.h"
#include "pimout/export_services.h"

namespace {

constexpr size_t kItemBound = 64u << 20;  // an item file longer than this is not sent

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string FolderOf(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "" : relative.substr(0, slash + 1);
}

bool ReadItemFile(int rootFd, const std::string& relative, std::string* bytes) {
  const int fd = openat(rootFd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && bytes->size() <= kItemBound)
    bytes->append(buffer, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// The iCalendar text without its METHOD, which a calendar object resource
// must not have (RFC 4791 section 4.1: a server may refuse the item for it):
// the VCALENDAR's METHOD line and its folded continuations.
std::string WithoutMethod(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  bool dropping = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    at = end;
    const bool continued = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continued) {
      dropping = depth == 1 && (line.substr(0, 7) == "METHOD:" || line.substr(0, 7) == "METHOD;");
      if (line.substr(0, 6) == "BEGIN:") ++depth;
      if (line.substr(0, 4) == "END:") --depth;
    }
    if (!dropping) out.append(line);
  }
  return out;
}

// The UID of the item's own component (the VEVENT, VTODO or VCARD, not a
// VALARM inside it), its lines unfolded; empty when it has none.
std::string ItemUid(const std::string& text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
        (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    unfolded += text[i];
  }
  std::vector<std::string> open;
  size_t at = 0;
  while (at < unfolded.size()) {
    size_t end = unfolded.find('\n', at);
    if (end == std::string::npos) end = unfolded.size();
    std::string line = unfolded.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 6, "BEGIN:") == 0) {
      open.push_back(line.substr(6));
    } else if (line.compare(0, 4, "END:") == 0) {
      if (!open.empty()) open.pop_back();
    } else if (!open.empty() &&
               (open.back() == "VEVENT" || open.back() == "VTODO" || open.back() == "VJOURNAL" ||
                open.back() == "VCARD") &&
               (line.compare(0, 4, "UID:") == 0 || line.compare(0, 4, "UID;") == 0)) {
      const size_t colon = line.find(':');
      return line.substr(colon + 1);
    }
  }
  return "";
}

// One calendar or address book: where it is, whether it could be had, and
// what went into it.
struct Collection {
  DavKind kind = DavKind::kCalendar;
  std::string name;  // the store folder's
  std::string url;
  bool ready = false;  // there or made (a dry run: or to be made)
  std::string why;     // not ready: the error every item of it fails with
  // The resources this run sent or found there, with their text's hash.
  std::map<std::string, size_t> names;
  std::set<std::string> held;  // a dry run: the names in a collection that is there
  uint64_t made = 0, there = 0, refused = 0;
  uint64_t copies = 0;  // items an item listed before them was the same as
  uint64_t twins = 0;   // items whose UID an item listed before them had
};

const char* KindWord(DavKind kind) {
  return kind == DavKind::kCalendar ? "calendar" : "address book";
}

class DavSink : public ExportSink {
 public:
  DavSink(const SinkSetting& setting, const DavTarget& target, std::unique_ptr<DavClient> client,
          std::string calendarHome, std::string addressBookHome)
      : s_(setting),
        target_(target),
        client_(std::move(client)),
        calendarHome_(std::move(calendarHome)),
        addressBookHome_(std::move(addressBookHome)) {}

  // A folder without items makes no collection.
  bool BeginEmptyFolder(uint32_t, const std::vector<std::string>&, std::string*) override {
    return true;
  }

  void PlaceItem(uint32_t folder, const std::string&, const std::string& name,
                 InHand* item) override {
    item->relative = s_.plan->RelativePath(folder, s_.plan->FileName(folder, name));
    if (s_.format != FormatId::kMsg)
      item->relative = WithExtension(item->relative, ExportExtension(s_.format));
    folderPaths_[FolderOf(item->relative)] = listedPath_;
  }

  // The folder's path as the store names it (BeginFolder comes before PlaceItem).
  void BeginFolder(uint32_t, const std::vector<std::string>& path) override { listedPath_ = path; }

  // Every item is converted and PUT again: the server keeps what it has.
  bool KeepsEarlier(const ManifestRecord&, InHand*) override { return false; }

  // In listing order, so that of the items of a folder that share a UID
  // the first listed is the one sent, whichever worker ends first.
  void AcceptResult(const WorkerOutcome& out, std::map<size_t, InHand>* inHand,
                    const Record& record) override {
    arrived_.emplace(out.item, out);
    for (auto it = arrived_.begin(); it != arrived_.end() && it->first == nextInOrder_;
         it = arrived_.erase(it), ++nextInOrder_) {
      WorkerOutcome ready = it->second;
      auto found = inHand->find(ready.item);
      if (found != inHand->end() && ready.result.status == ManifestStatus::kOk)
        Send(found->second, &ready);
      record(ready);
    }
  }

  bool Finish(std::string*) override {
    for (const auto& [key, c] : collections_) {
      if (!c.ready) continue;
      std::string line =
          std::string(KindWord(c.kind)) + " " + ShownText(c.name) + " (" + c.url + "): ";
      if (target_.dryRun)
        line += "would PUT " + std::to_string(c.made) + ", " + std::to_string(c.there) +
                " there already";
      else
        line += std::to_string(c.made) + " PUT, " + std::to_string(c.there) + " there already, " +
                std::to_string(c.refused) + " refused or not sent";
      if (c.copies != 0) line += ", " + std::to_string(c.copies) + " copies left out";
      if (c.twins != 0)
        line += ", " + std::to_string(c.twins) + " left out (a UID listed before them)";
      Say(line);
    }
    return true;
  }

 private:
  void Say(const std::string& line) {
    if (target_.report) target_.report(line);
  }

  Collection* CollectionFor(const std::string& folderKey, DavKind kind) {
    const std::string key = folderKey + (kind == DavKind::kCalendar ? "\nc" : "\na");
    auto found = collections_.find(key);
    if (found != collections_.end()) return &found->second;
    Collection& c = collections_[key];
    c.kind = kind;
    const std::vector<std::string>& path = folderPaths_[folderKey];
    c.name = path.empty() ? (kind == DavKind::kCalendar ? "Calendar" : "Contacts") : path.back();
    c.url = (kind == DavKind::kCalendar ? calendarHome_ : addressBookHome_) +
            DavCollectionName(path, kind) + "/";
    std::string why;
    const int there = client_->CollectionThere(c.url, kind, &why);
    if (there < 0) {
      c.why = why;
    } else if (there == 1 && target_.dryRun) {
      // What is there already is not counted as to be PUT.
      std::vector<std::string> members;
      c.ready = client_->ListMembers(c.url, &members, &c.why);
      for (std::string& m : members) c.held.insert(std::move(m));
    } else if (there == 1) {
      c.ready = true;
    } else if (target_.dryRun) {
      c.ready = true;
      Say("would make the " + std::string(KindWord(kind)) + " " + ShownText(c.name) + " at " +
          c.url);
    } else if (client_->MakeCollection(c.url, kind, c.name, &why)) {
      c.ready = true;
      Say("made the " + std::string(KindWord(kind)) + " " + ShownText(c.name) + " at " + c.url);
    } else {
      c.why = why;
    }
    if (!c.ready)
      Say(std::string("cannot have the ") + KindWord(kind) + " " + ShownText(c.name) + ": " +
          ShownText(c.why));
    return &c;
  }

  // The item's file PUT into its folder's collection; `out` says how it went.
  void Send(const InHand& item, WorkerOutcome* out) {
    ManifestResult& r = out->result;
    DavKind kind;
    if (EndsWith(item.relative, ".ics")) {
      kind = DavKind::kCalendar;
    } else if (EndsWith(item.relative, ".vcf")) {
      kind = DavKind::kAddressBook;
    } else {
      r.status = ManifestStatus::kSkipped;
      r.error = "not a calendar item or a contact: not uploaded";
      return;
    }
    std::string body;
    if (!ReadItemFile(s_.rootFd, item.relative, &body) || body.size() > kItemBound) {
      r.status = ManifestStatus::kFailed;
      r.error = "cannot read its file back to upload it";
      return;
    }
    if (kind == DavKind::kCalendar) body = WithoutMethod(body);
    Collection* c = CollectionFor(FolderOf(item.relative), kind);
    if (!c->ready) {
      r.status = ManifestStatus::kFailed;
      r.error = "not uploaded: " + c->why;
      return;
    }
    std::string uid = ItemUid(body);
    if (uid.empty()) uid = "item-" + std::to_string(item.key);
    const std::string name = DavResourceName(uid, kind == DavKind::kCalendar ? ".ics" : ".vcf");
    const size_t hash = std::hash<std::string>{}(body);
    if (auto [at, isNew] = c->names.emplace(name, hash); !isNew) {
      r.status = ManifestStatus::kSkipped;
      if (at->second == hash) {
        r.error = "a copy of an item listed before it in its folder: not uploaded again";
        ++c->copies;
      } else {
        r.error = "an item listed before it in its folder has the same UID: not uploaded";
        ++c->twins;
      }
      return;
    }
    if (target_.dryRun) {
      r.status = ManifestStatus::kSkipped;
      if (c->held.count(DavDecoded(name)) != 0) {
        ++c->there;
        r.error = "dry run: there already at " + c->url + name;
      } else {
        ++c->made;
        r.error = "dry run: would PUT " + c->url + name;
      }
      return;
    }
    std::string why;
    switch (client_->Put(c->url + name, kind, body, &why)) {
      case DavPut::kMade: ++c->made; break;
      case DavPut::kThere:
        ++c->there;
        out->kept = true;
        break;
      case DavPut::kRefused:
        ++c->refused;
        r.status = ManifestStatus::kFailed;
        r.error = "the server refused " + name + ": " + why;
        break;
      case DavPut::kNotSent:
        ++c->refused;
        r.status = ManifestStatus::kFailed;
        r.error = "cannot PUT " + name + ": " + why;
        break;
    }
  }

  SinkSetting s_;
  DavTarget target_;
  std::unique_ptr<DavClient> client_;
  std::string calendarHome_, addressBookHome_;
  std::vector<std::string> listedPath_;
  std::map<std::string, std::vector<std::string>> folderPaths_;  // by the folder of its files
  std::map<std::string, Collection> collections_;
  std::map<size_t, WorkerOutcome> arrived_;  // by index, waiting for their turn
  size_t nextInOrder_ = 0;
};

}  // namespace

std::unique_ptr<ExportSink> MakeDavSink(const SinkSetting& setting, const DavTarget& target,
                                        std::string* why, DavFailure* failure) {
  DavFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = DavFailure::kNone;
  DavLogin login;
  login.url = target.url;
  login.user = target.user;
  login.password = target.password;
  login.caFile = target.caFile;
  login.requireTls = target.requireTls;
  login.timeoutSeconds = target.timeoutSeconds > 0 ? target.timeoutSeconds : 60;
  std::unique_ptr<DavClient> client = DavClient::Open(login, why);
  if (!client) {
    *failure = DavFailure::kUsage;
    return nullptr;
  }
  std::string calendarHome, addressBookHome;
  bool loginRefused = false;
  if (!client->Discover(&calendarHome, &addressBookHome, why, &loginRefused)) {
    *failure = loginRefused ? DavFailure::kLoginRefused : DavFailure::kUnreachable;
    return nullptr;
  }
  if (target.report)
    target.report("calendars at " + calendarHome + ", address books at " + addressBookHome);
  return std::make_unique<DavSink>(setting, target, std::move(client), std::move(calendarHome),
                                   std::move(addressBookHome));
}
