#include "upload/imap_upload.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/fd_write.h"
#include "export/folder_root.h"
#include "export/mailbox_output.h"
#include "imap/mailbox_names.h"

namespace {

// The store's top folders that have a special use (RFC 6154), any case.
const char* SpecialUseOf(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "sent items" || lower == "sent") return "\\sent";
  if (lower == "deleted items" || lower == "trash") return "\\trash";
  if (lower == "drafts") return "\\drafts";
  if (lower == "junk e-mail" || lower == "junk email" || lower == "junk") return "\\junk";
  return nullptr;
}

std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The IMAP flags of a Maildir file name's ":2,FLAGS".
std::vector<std::string> FlagsOfName(const std::string& name) {
  std::vector<std::string> out;
  const size_t info = name.rfind(":2,");
  if (info == std::string::npos) return out;
  for (char c : name.substr(info + 3)) {
    switch (c) {
      case 'D': out.push_back("\\Draft"); break;
      case 'F': out.push_back("\\Flagged"); break;
      case 'P': out.push_back("$Forwarded"); break;
      case 'R': out.push_back("\\Answered"); break;
      case 'S': out.push_back("\\Seen"); break;
      default: break;
    }
  }
  return out;
}

// Reads and removes the file at `relative` below rootFd.
bool TakeFile(int rootFd, const std::string& relative, std::string* bytes, std::string* why) {
  const int fd = openat(rootFd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot read the converted message: " + std::string(std::strerror(errno));
    return false;
  }
  bytes->clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read the converted message: " + std::string(std::strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  unlinkat(rootFd, relative.c_str(), 0);
  return true;
}

// The run forks its worker processes (and their replacements) while the
// connections' threads work: a thread inside malloc or OpenSSL at that
// moment would leave the child a lock held for ever.  A thread holds the
// gate shared while it works; a fork takes it whole (pthread_atfork), so
// it waits for the message in hand and forks with every thread idle.
std::shared_mutex& ForkGate() {
  static std::shared_mutex gate;
  static const bool registered = [] {
    pthread_atfork([] { gate.lock(); }, [] { gate.unlock(); }, [] { gate.unlock(); });
    return true;
  }();
  (void)registered;
  return gate;
}

class ImapSink : public ExportSink {
 public:
  ImapSink(ImapUpload* upload, const SinkSetting& setting) : u_(upload), s_(setting) {}

  void BeginFolder(uint32_t folder, const std::vector<std::string>& path) override {
    u_->BeginFolder(folder, path);
  }
  bool BeginEmptyFolder(uint32_t folder, const std::vector<std::string>& path,
                        std::string* why) override {
    u_->BeginFolder(folder, path);
    return u_->FolderReady(folder, why);
  }
  // The worker writes the message into DIR/f<folder>/cur/, where the
  // sink takes it; the name it gives holds the flags.
  void PlaceItem(uint32_t folder, const std::string&, const std::string&, InHand* item) override {
    item->relative = "f" + std::to_string(folder) + "/cur/*";
  }
  bool KeepsEarlier(const ManifestRecord&, InHand*) override { return false; }
  void AcceptResult(const WorkerOutcome& out, std::map<size_t, InHand>* inHand,
                    const Record& record) override {
    u_->Accept(out, inHand, record);
  }
  bool Finish(std::string*) override {
    u_->Finish();
    return true;
  }

 private:
  ImapUpload* u_;
  SinkSetting s_;
};

}  // namespace

ImapUpload::ImapUpload(ImapTarget target)
    : t_(std::move(target)), started_(std::chrono::steady_clock::now()) {}

ImapUpload::~ImapUpload() {
  Finish();
  ImapError ignored;
  if (Gone(&ignored))
    control_.Abandon();
  else
    control_.Close();
  if (logFd_ >= 0) close(logFd_);
}

UploadOpen ImapUpload::Open(std::string* why) {
  ImapError e;
  if (!control_.Open(t_.server, &e)) {
    *why = e.text;
    return e.kind == ImapFailure::kLogin ? UploadOpen::kLogin : UploadOpen::kFailed;
  }
  std::vector<ImapMailbox> boxes;
  if (!control_.Separator(&separator_, &e) || !control_.List(&boxes, &e)) {
    *why = "cannot list the server's mailboxes: " + e.text;
    return UploadOpen::kFailed;
  }
  if (separator_ == 0) separator_ = '/';
  if (!control_.PersonalPrefix(&personal_, &e)) {
    if (e.kind != ImapFailure::kRefused) {
      *why = "cannot ask the server's namespace: " + e.text;
      return UploadOpen::kFailed;
    }
    personal_.clear();
  }
  // A prefix is a name's start, no more: one with a wildcard or a control
  // character is none.
  for (char c : personal_)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '%' || c == '*') personal_.clear();
  if (personal_.size() > 200) personal_.clear();
  multiAppend_ = control_.Has("MULTIAPPEND");
  for (const ImapMailbox& b : boxes) {
    existing_.insert(UpperAscii(b.wire) == "INBOX" ? "INBOX" : b.wire);
    for (const char* use : {"\\sent", "\\trash", "\\drafts", "\\junk"})
      if (b.attributes.count(use) != 0 && b.attributes.count("\\noselect") == 0 &&
          special_.count(use) == 0)
        special_[use] = b.wire;
  }
  if (!ReadLog(why)) return UploadOpen::kUsage;
  ForgetRecreatedMailboxes();
  return UploadOpen::kOk;
}

void ImapUpload::ForgetRecreatedMailboxes() {
  std::map<std::string, uint32_t> logged;  // mailbox -> the UIDVALIDITY its UIDs are of
  for (const auto& [key, d] : done_)
    if (d.uidValidity != 0) logged.emplace(d.mailbox, d.uidValidity);
  for (const auto& [mailbox, before] : logged) {
    uint32_t now = 0;
    ImapError e;
    // Gone when the server says NO to its STATUS; a BAD or a lost line tells nothing.
    if (!control_.UidValidity(mailbox, &now, &e) &&
        (e.kind != ImapFailure::kRefused || e.text.compare(0, 3, "NO ") != 0))
      continue;
    if (now == before) continue;
    uint64_t forgotten = 0;
    for (auto it = done_.begin(); it != done_.end();) {
      if (it->second.mailbox != mailbox) {
        ++it;
        continue;
      }
      claimed_.erase({mailbox, it->second.uid});
      it = done_.erase(it);
      ++forgotten;
    }
    if (t_.report)
      t_.report(t_.targetText + ": " + mailbox +
                (now == 0 ? " is gone" : " is not the mailbox the earlier run appended to") +
                ": its " + std::to_string(forgotten) + " message" + (forgotten == 1 ? "" : "s") +
                " go up again");
  }
}

bool ImapUpload::ReadLog(std::string* why) {
  const int fd = open(t_.logPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd >= 0) {
    char buffer[1 << 16];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(fd);
  }
  bool hasUploads = false;
  std::string target;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut by a kill: not one
    const nlohmann::json line = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (!line.is_object()) continue;
    if (line.contains("target") && line["target"].is_string()) {
      target = line["target"].get<std::string>();
      continue;
    }
    if (!line.contains("key") || !line["key"].is_number_unsigned() || !line.contains("mailbox") ||
        !line["mailbox"].is_string())
      continue;
    hasUploads = true;
    const uint64_t key = line["key"].get<uint64_t>();
    if (line.contains("pending")) {
      if (done_.count(key) == 0) pending_.insert(key);
      continue;
    }
    Done d;
    d.mailbox = line["mailbox"].get<std::string>();
    if (line.contains("uidvalidity") && line["uidvalidity"].is_number_unsigned())
      d.uidValidity = line["uidvalidity"].get<uint32_t>();
    if (line.contains("uid") && line["uid"].is_number_unsigned()) d.uid = line["uid"].get<uint32_t>();
    claimed_.insert({d.mailbox, d.uid});
    done_[key] = d;
    pending_.erase(key);
  }
  if (hasUploads && !t_.resume) {
    *why = t_.logPath + " holds an earlier upload of this store: --resume goes on with it "
                        "(or remove the file to start again)";
    return false;
  }
  if (!target.empty() && target != t_.targetText) {
    *why = t_.logPath + " is the log of an upload to " + target + ", not " + t_.targetText;
    return false;
  }
  if (t_.dryRun) return true;
  logFd_ = open(t_.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd_ < 0) {
    *why = "cannot write " + t_.logPath + ": " + std::strerror(errno);
    return false;
  }
  if (target.empty()) WriteLog(nlohmann::json{{"target", t_.targetText}});
  return true;
}

void ImapUpload::WriteLog(const nlohmann::json& line) {
  // A store's Message-ID need not be UTF-8: such bytes are written as U+FFFD.
  if (logFd_ >= 0)
    (void)WriteAll(logFd_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                               "\n");
}

std::unique_ptr<ExportSink> ImapUpload::MakeSink(const SinkSetting& setting) {
  setting_ = setting;
  rootFd_ = setting.rootFd;
  (void)ForkGate();  // its fork handlers, before any fork of the run
  return std::make_unique<ImapSink>(this, setting);
}

ImapUpload::Folder ImapUpload::MailboxOf(const std::vector<std::string>& path) const {
  // path: the store's name, then the folders below the visible tree's top.
  std::vector<std::string> components(path.begin() + (path.empty() ? 0 : 1), path.end());
  Folder f;
  std::string head;  // the wire name of the first component, when it is the server's own
  if (t_.prefix.empty()) {
    if (components.empty()) components.push_back(kInboxName);  // the store's root items
    if (components[0] == kInboxName) {
      head = "INBOX";
    } else if (const char* use = t_.specialUse ? SpecialUseOf(components[0]) : nullptr) {
      if (auto found = special_.find(use); found != special_.end()) head = found->second;
    }
  } else {
    components.insert(components.begin(), t_.prefix.begin(), t_.prefix.end());
  }
  const bool utf8 = control_.utf8();
  if (!head.empty()) {
    f.wire = head;
    f.shown = head;
    components.erase(components.begin());
  } else if (!personal_.empty() &&
             !(!t_.prefix.empty() && UpperAscii(t_.prefix[0] + separator_) == UpperAscii(personal_))) {
    // Below the personal namespace (a PREFIX that names it already is below it).
    f.wire = f.shown = personal_;
  }
  for (const std::string& c : components) {
    if (!f.wire.empty() && f.wire.back() != separator_) {
      f.wire.push_back(separator_);
      f.shown.push_back(separator_);
    }
    f.wire += MailboxWireName({c}, separator_, utf8);
    f.shown += MailboxComponent(c, separator_);
  }
  return f;
}

bool ImapUpload::Ensure(const std::string& wire, const std::string& shown, std::string* why) {
  const std::string known = UpperAscii(wire) == "INBOX" ? "INBOX" : wire;
  if (existing_.count(known) != 0) return true;
  existing_.insert(known);
  if (t_.dryRun) {
    created_.push_back({shown, ""});
    return true;
  }
  ImapError e;
  if (Gone(&e)) {
    *why = "cannot create the mailbox " + shown + ": " + e.text;
    created_.push_back({shown, e.text});
    existing_.erase(known);
    return false;
  }
  bool made = control_.open() && control_.Create(wire, &e);
  if (!made && e.kind != ImapFailure::kRefused) {  // the connection went: once more
    if (control_.Open(t_.server, &e)) made = control_.Create(wire, &e);
  }
  if (made) {
    created_.push_back({shown, ""});
    return true;
  }
  *why = "cannot create the mailbox " + shown + ": " + e.text;
  created_.push_back({shown, e.text});
  existing_.erase(known);
  return false;
}

void ImapUpload::BeginFolder(uint32_t folder, const std::vector<std::string>& path) {
  if (folder < folders_.size() && folders_[folder]) return;
  if (folder >= folders_.size()) folders_.resize(folder + 1);
  Folder f = MailboxOf(path);
  // The folders above it first, as the Maildir export makes them (the
  // grouping of the hidden folders is none).
  std::string why;
  bool ready = true;
  for (size_t levels = 2; levels < path.size() && ready; ++levels) {
    if (setting_.visible && levels == 2 && path[1] == kHiddenFoldersName) continue;
    const Folder above =
        MailboxOf(std::vector<std::string>(path.begin(), path.begin() + static_cast<long>(levels)));
    ready = Ensure(above.wire, above.shown, &why);
  }
  f.ready = ready && Ensure(f.wire, f.shown, &why);
  f.why = why;
  if (!f.ready && setting_.reportFolderError) setting_.reportFolderError(why);
  folders_[folder] = std::move(f);
}

bool ImapUpload::FolderReady(uint32_t folder, std::string* why) {
  if (folder >= folders_.size() || !folders_[folder]) return true;
  if (!folders_[folder]->ready) *why = folders_[folder]->why;
  return folders_[folder]->ready;
}

void ImapUpload::Accept(const WorkerOutcome& out, std::map<size_t, InHand>* inHand,
                        const ExportSink::Record& record) {
  inHand_ = inHand;
  Drain(record, std::nullopt);
  // The run's last word on an item we hold (its worker's report went
  // before): the upload's outcome is the one recorded.
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = inFlight_.count(out.item) != 0;
  }
  if (held) {
    Drain(record, out.item);
    return;
  }
  const auto found = inHand->find(out.item);
  if (found == inHand->end() || out.result.status != ManifestStatus::kOk) {
    record(out);
    return;
  }
  InHand& item = found->second;
  Job job;
  job.out = out;
  job.key = item.key;
  std::string why;
  if (!TakeFile(rootFd_, item.relative, &job.message, &why)) {
    job.out.result.status = ManifestStatus::kFailed;
    job.out.result.error = why;
    record(job.out);
    return;
  }
  job.folder = static_cast<uint32_t>(std::strtoul(item.relative.c_str() + 1, nullptr, 10));
  const Folder* folder =
      job.folder < folders_.size() && folders_[job.folder] ? &*folders_[job.folder] : nullptr;
  if (auto done = done_.find(item.key); done != done_.end()) {
    ++already_;
    item.relative = done->second.mailbox + ";UID=" + std::to_string(done->second.uid);
    job.out.kept = true;
    record(job.out);
    return;
  }
  if (folder == nullptr || !folder->ready) {
    job.out.result.status = ManifestStatus::kFailed;
    job.out.result.error = folder == nullptr ? "no mailbox for its folder" : folder->why;
    record(job.out);
    return;
  }
  auto& counts = perMailbox_[folder->shown];
  ++counts.first;
  counts.second += job.message.size();
  if (t_.dryRun) {
    item.relative = folder->shown;
    record(job.out);
    return;
  }
  job.flags = FlagsOfName(item.relative.substr(item.relative.rfind('/') + 1));
  if (item.task.mtime) job.date = item.task.mtime->tv_sec;
  job.messageId = MessageIdOf(job.message);
  job.mailbox = *folder;
  job.lookFirst = job.fromLog = pending_.count(item.key) != 0;
  // The connections start with the first message, once the run has forked
  // its workers: a thread that is starting while the process forks could
  // leave the child a lock held for ever.
  if (threads_.empty())
    for (uint32_t k = 0; k < std::max<uint32_t>(1, t_.connections); ++k)
      threads_.emplace_back([this] { Uploader(); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    inFlightBytes_ += job.message.size();
    inFlight_.insert(out.item);
    queue_.push_back(std::move(job));
    wake_.notify_one();
  }
  // A batch or two in hand per connection, no more: the messages wait in memory.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      finished_.wait(lock, [this] { return RoomInHand() || !ready_.empty(); });
      if (RoomInHand() && ready_.empty()) break;
    }
    Drain(record, std::nullopt);
  }
}

bool ImapUpload::RoomInHand() const {
  const size_t connections = std::max<uint32_t>(1, t_.connections);
  return inFlight_.size() < 2 * connections * (multiAppend_ ? kBatchMessages : 1) &&
         inFlightBytes_ < 2 * connections * kBatchBytes;
}

void ImapUpload::Drain(const ExportSink::Record& record, std::optional<size_t> index) {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (index)
        finished_.wait(lock, [&] { return ready_.count(*index) != 0 || threads_.empty(); });
      for (auto& [i, job] : ready_) jobs.push_back(std::move(job));
      ready_.clear();
    }
    for (Job& job : jobs) {
      if (inHand_ != nullptr)
        if (auto found = inHand_->find(job.out.item); found != inHand_->end() && !job.placed.empty())
          found->second.relative = job.placed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.erase(job.out.item);
        inFlightBytes_ -= job.message.size();
      }
      record(job.out);
      if (index && job.out.item == *index) index.reset();
    }
    if (!index) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads_.empty()) return;
  }
}

void ImapUpload::Uploader() {
  ImapClient client;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
    }
    const std::shared_lock<std::shared_mutex> working(ForkGate());
    std::vector<Job> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) continue;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      // MULTIAPPEND: the messages waiting next for the same mailbox go with it.
      size_t bytes = batch[0].message.size();
      while (multiAppend_ && !batch[0].lookFirst && !queue_.empty() &&
             batch.size() < kBatchMessages && !queue_.front().lookFirst &&
             queue_.front().mailbox.wire == batch[0].mailbox.wire &&
             bytes + queue_.front().message.size() <= kBatchBytes) {
        bytes += queue_.front().message.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (batch.size() == 1 || !UploadTogether(&client, &batch))
      for (Job& job : batch) Upload(&client, &job);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& job : batch) {
      const size_t index = job.out.item;
      ready_.emplace(index, std::move(job));
    }
    finished_.notify_all();
  }
  const std::shared_lock<std::shared_mutex> working(ForkGate());
  ImapError ignored;
  if (Gone(&ignored))
    client.Abandon();
  else
    client.Close();
}

bool ImapUpload::Claim(Job* job, uint32_t uidValidity, uint32_t uid, bool found) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Folder& folder = job->mailbox;
  // Found again by two connections at once (copies of one message): one has it.
  if (found && claimed_.count({folder.wire, uid}) != 0) return false;
  claimed_.insert({folder.wire, uid});
  done_[job->key] = Done{folder.wire, uidValidity, uid};
  WriteLog(nlohmann::json{{"key", job->key}, {"mailbox", folder.wire},
                          {"uidvalidity", uidValidity}, {"uid", uid}});
  job->placed = folder.shown + ";UID=" + std::to_string(uid);
  job->out.result.status = ManifestStatus::kOk;
  ++through_;
  if (found) {
    ++foundAgain_;
  } else {
    ++appended_;
    bytes_ += job->message.size();
  }
  return true;
}

uint32_t ImapUpload::LookUp(ImapClient* client, const Job& job, uint32_t* uidValidity,
                            ImapError* e) {
  std::vector<uint32_t> uids;
  if (!client->Find(job.mailbox.wire, job.messageId, job.message.size(), job.date, &uids,
                    uidValidity, e))
    return 0;
  // A message of the same size (and Message-ID) may be another one (or the
  // copy of another key): only one whose bytes are these is ours.
  for (uint32_t uid : uids) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (claimed_.count({job.mailbox.wire, uid}) != 0) continue;
    }
    std::string bytes;
    if (job.message.size() >= kImapMaxLiteral / 2) return uid;  // too large to fetch: by size
    if (!client->Fetch(uid, &bytes, e)) return 0;
    if (bytes == job.message) return uid;
  }
  return 0;
}

void ImapUpload::WritePending(const Job& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLog(nlohmann::json{{"key", job.key}, {"pending", true}, {"mailbox", job.mailbox.wire},
                          {"message_id", job.messageId}, {"size", job.message.size()}});
}

bool ImapUpload::UploadTogether(ImapClient* client, std::vector<Job>* batch) {
  ImapError e;
  if (!client->open() && !client->Open(t_.server, &e)) return false;
  std::vector<ImapAppendItem> items;
  for (Job& job : *batch) {
    WritePending(job);
    items.push_back(ImapAppendItem{&job.flags, job.date, &job.message});
  }
  std::vector<uint32_t> uids;
  uint32_t uidValidity = 0;
  if (!client->AppendMany(batch->front().mailbox.wire, items, &uids, &uidValidity, &e)) {
    // All or none went in: each goes alone now (a refused one fails alone),
    // looked for first when the connection went.
    for (Job& job : *batch) job.lookFirst = e.kind == ImapFailure::kConnection;
    if (e.kind == ImapFailure::kConnection) client->Abandon();
    return false;
  }
  for (size_t k = 0; k < batch->size(); ++k) {
    Job& job = (*batch)[k];
    uint32_t validity = uidValidity;
    const uint32_t uid = uids.empty() ? LookUp(client, job, &validity, &e) : uids[k];
    Claim(&job, validity, uid, false);
  }
  return true;
}

bool ImapUpload::Gone(ImapError* e) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_.empty()) return false;
  e->kind = ImapFailure::kConnection;
  e->text = gone_;
  return true;
}

void ImapUpload::Upload(ImapClient* client, Job* job) {
  ManifestResult& r = job->out.result;
  ImapError e;
  bool pendingWritten = false;
  uint64_t throughBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    throughBefore = through_;
  }
  for (int attempt = 0;; ++attempt) {
    if (Gone(&e)) break;
    if (attempt > 0) {
      if (attempt > t_.retries) {
        // Its tries spent on a server that took nothing meanwhile: the
        // run gives it up, and the messages after this one fail at once.
        std::lock_guard<std::mutex> lock(mutex_);
        if (e.kind == ImapFailure::kConnection && through_ == throughBefore && gone_.empty())
          gone_ = "the server is given up after " + std::to_string(t_.retries + 1) +
                  " tries in a row: " + e.text;
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
      if (Gone(&e)) break;
    }
    e = ImapError{};
    if (!client->open() && !client->Open(t_.server, &e)) {
      if (e.kind == ImapFailure::kConnection) continue;
      break;
    }
    if (job->lookFirst) {
      uint32_t uidValidity = 0;
      uint32_t uid = LookUp(client, *job, &uidValidity, &e);
      if (uid == 0 && e.kind == ImapFailure::kNone && job->fromLog) {
        // A stopped run's APPEND may still be being saved by the server
        // (its session ends when the server next reads or writes): a
        // second look once the run is a few seconds old.
        std::this_thread::sleep_until(started_ + std::chrono::seconds(kSettleSeconds));
        job->fromLog = false;
        uid = LookUp(client, *job, &uidValidity, &e);
      }
      if (uid != 0 && Claim(job, uidValidity, uid, true)) return;
      if (e.kind == ImapFailure::kConnection) {
        client->Abandon();
        continue;
      }
    }
    if (!pendingWritten) WritePending(*job);
    pendingWritten = true;
    ImapAppended appended;
    if (client->Append(job->mailbox.wire, job->flags, job->date, job->message, &appended, &e)) {
      uint32_t uidValidity = appended.uidValidity, uid = appended.uid;
      if (uid == 0) uid = LookUp(client, *job, &uidValidity, &e);  // no UIDPLUS: searched for
      Claim(job, uidValidity, uid, false);
      return;
    }
    if (e.kind == ImapFailure::kBusy) continue;  // after the backoff, as it is
    if (e.kind != ImapFailure::kConnection) break;
    // Lost while it went: it may have arrived.
    client->Abandon();
    job->lookFirst = true;
  }
  r.status = ManifestStatus::kFailed;
  r.error = (e.kind == ImapFailure::kRefused || e.kind == ImapFailure::kBusy
                 ? "the server refused it: "
                 : "not uploaded: ") +
            e.text;
  std::lock_guard<std::mutex> lock(mutex_);
  ++refused_;
}

void ImapUpload::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();
    finished_.notify_all();
  }
  // The converted messages' folders, empty now.
  if (rootFd_ >= 0) {
    for (size_t k = 0; k < folders_.size(); ++k) {
      const std::string f = "f" + std::to_string(k);
      unlinkat(rootFd_, (f + "/cur").c_str(), AT_REMOVEDIR);
      unlinkat(rootFd_, f.c_str(), AT_REMOVEDIR);
    }
  }
}

std::vector<std::string> ImapUpload::Summary() const {
  std::vector<std::string> lines;
  const std::string to = t_.targetText;
  if (t_.dryRun) {
    for (const auto& [shown, why] : created_) lines.push_back("would create " + shown);
    uint64_t messages = 0, bytes = 0;
    for (const auto& [shown, counts] : perMailbox_) {
      lines.push_back("would append " + std::to_string(counts.first) + " message" +
                      (counts.first == 1 ? "" : "s") + " (" + std::to_string(counts.second) +
                      " bytes) to " + shown);
      messages += counts.first;
      bytes += counts.second;
    }
    lines.push_back(to + ": dry run: " + std::to_string(created_.size()) + " mailbox" +
                    (created_.size() == 1 ? "" : "es") + " to create, " +
                    std::to_string(messages) + " message" + (messages == 1 ? "" : "s") + " (" +
                    std::to_string(bytes) + " bytes) to append, " + std::to_string(already_) +
                    " there already; nothing changed");
    return lines;
  }
  uint64_t made = 0;
  for (const auto& [shown, why] : created_) made += why.empty() ? 1 : 0;
  lines.push_back(to + ": " + std::to_string(appended_) + " message" +
                  (appended_ == 1 ? "" : "s") + " appended (" + std::to_string(bytes_) +
                  " bytes), " + std::to_string(already_ + foundAgain_) + " there already, " +
                  std::to_string(refused_) + " not uploaded; " + std::to_string(made) +
                  " mailbox" + (made == 1 ? "" : "es") + " created");
  return lines;
}
