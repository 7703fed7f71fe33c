// pstfilter upload --to imap://: the mail folders of a store appended to an
// IMAP server.  The run is extract --all --format maildir's
// (export/extract_all.h) with this sink in place of the Maildir one: the
// workers convert each item as the Maildir export does (the same message,
// the same flags in its file name, its delivery time as the file's time,
// hidden items left out) into the state folder, and the sink appends it.
//
// Folders: the store's visible tree, as the Maildir export has it; the
// store's Inbox is the server's INBOX, its top folders Sent Items, Deleted
// Items, Drafts and Junk E-mail the server's \Sent, \Trash, \Drafts and
// \Junk mailboxes (RFC 6154) when it has them; with a PREFIX every folder
// goes below it, under its own name.  The rest go below the prefix of the
// server's personal namespace (RFC 2342) where it has one ("INBOX." on a
// server whose users' folders live below INBOX).
//
// The upload log (one JSON object a line, written before and after each
// APPEND): {"target"} first; {"key","pending","mailbox","message_id",
// "size"} before an APPEND; {"key","mailbox","uidvalidity","uid"} once the
// server has it.  --resume skips the keys it has; a key left pending (a
// kill, a lost connection) is looked for in its mailbox by Message-ID and
// size (by size and date without a Message-ID), its bytes fetched and
// compared, before it is appended again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/sink.h"
#include "imap/imap_client.h"

struct ImapTarget {
  ImapServer server;
  std::vector<std::string> prefix;  // /PREFIX: the folders the store goes below
  bool specialUse = true;
  bool dryRun = false;
  bool resume = false;
  uint32_t connections = 2;
  // A lost connection: tries again after 1, 2, 4 ... seconds.  The bound is
  // the run's: once a message has had its tries with no message getting
  // through meanwhile, the server is taken for gone and the rest fail at once.
  int retries = 3;
  std::string logPath;       // the upload log
  std::string targetText;    // the URL without a password, for the log
  std::function<void(const std::string& line)> report;
};

enum class UploadOpen { kOk, kFailed, kLogin, kUsage };

class ImapUpload {
 public:
  explicit ImapUpload(ImapTarget target);
  ~ImapUpload();
  ImapUpload(const ImapUpload&) = delete;
  ImapUpload& operator=(const ImapUpload&) = delete;

  // Logs in, learns the separator and the mailboxes, reads the log; *why
  // says what failed.
  UploadOpen Open(std::string* why);
  // The sink of the run (ExtractAllOptions::makeSink).
  std::unique_ptr<ExportSink> MakeSink(const SinkSetting& setting);
  // What the run did, as lines for the command to print.
  std::vector<std::string> Summary() const;

  // The parts the sink calls.
  void BeginFolder(uint32_t folder, const std::vector<std::string>& path);
  bool FolderReady(uint32_t folder, std::string* why);
  void Accept(const WorkerOutcome& out, std::map<size_t, InHand>* inHand,
              const ExportSink::Record& record);
  void Finish();

 private:
  struct Folder {
    std::string wire, shown;  // the mailbox on the wire, and as text
    bool ready = false;
    std::string why;          // not ready: the server's words
  };
  struct Job {
    uint64_t key = 0;
    uint32_t folder = 0;
    Folder mailbox;  // a copy: the threads never read folders_
    std::vector<std::string> flags;
    std::optional<int64_t> date;
    std::string message, messageId;
    bool lookFirst = false;  // it may be on the server already
    bool fromLog = false;    // the log left it pending: a stopped run's
    WorkerOutcome out;
    std::string placed;      // done: "mailbox;UID=n"
  };
  struct Done {
    std::string mailbox;
    uint32_t uidValidity = 0, uid = 0;
  };
  // The mailbox of a folder path; false when it is not one (a grouping).
  Folder MailboxOf(const std::vector<std::string>& path) const;
  bool Ensure(const std::string& wire, const std::string& shown, std::string* why);
  bool ReadLog(std::string* why);
  // --resume: the logged messages of a mailbox deleted or made again since
  // (its UIDVALIDITY changed) are uploaded again.
  void ForgetRecreatedMailboxes();
  void WriteLog(const nlohmann::json& line);
  void Uploader();
  // One message, its connection tried again on a loss.
  void Upload(ImapClient* client, Job* job);
  // Messages of one mailbox in one MULTIAPPEND; false: none went in, each
  // is to go alone (Upload).
  bool UploadTogether(ImapClient* client, std::vector<Job>* batch);
  // The log's lines before and after an APPEND; Claim marks the job done
  // (false: a message found again that another key has just taken).
  void WritePending(const Job& job);
  bool Claim(Job* job, uint32_t uidValidity, uint32_t uid, bool found);
  // The UID of the job's message found in its mailbox (one no key has); 0: none.
  uint32_t LookUp(ImapClient* client, const Job& job, uint32_t* uidValidity, ImapError* e);
  // Whether another message may be handed over (mutex_ held).
  bool RoomInHand() const;
  // Passes on the finished jobs; with `index`, waits for that one first.
  void Drain(const ExportSink::Record& record, std::optional<size_t> index);

  ImapTarget t_;
  ImapClient control_;  // the main thread's: LIST, CREATE
  char separator_ = '/';
  // The personal namespace's prefix (NAMESPACE): the folders but INBOX go
  // below it ("INBOX." on a server that keeps a user's folders there).
  std::string personal_;
  std::set<std::string> existing_;               // wire names; INBOX upper case
  std::map<std::string, std::string> special_;   // "\\sent" -> the server's mailbox
  std::vector<std::optional<Folder>> folders_;   // by the plan's folder number
  std::vector<std::pair<std::string, std::string>> created_;  // (shown, "" or why not)
  std::map<std::string, std::pair<uint64_t, uint64_t>> perMailbox_;  // messages, bytes
  std::map<uint64_t, Done> done_;                // by key, from the log and this run
  std::set<uint64_t> pending_;                   // keys the log left pending
  std::set<std::pair<std::string, uint32_t>> claimed_;  // (mailbox, uid) of a key
  int logFd_ = -1;
  int rootFd_ = -1;
  SinkSetting setting_;
  std::map<size_t, InHand>* inHand_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Job> queue_;
  std::map<size_t, Job> ready_;  // finished, by listing index
  std::set<size_t> inFlight_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  static constexpr size_t kBatchMessages = 32;       // of a MULTIAPPEND
  static constexpr int kSettleSeconds = 5;
  std::chrono::steady_clock::time_point started_;
  static constexpr size_t kBatchBytes = 8u << 20;
  bool multiAppend_ = false;
  uint64_t inFlightBytes_ = 0;
  uint64_t appended_ = 0, foundAgain_ = 0, refused_ = 0, bytes_ = 0, already_ = 0;
  // The server given up for the run (mutex_): why, or empty.
  std::string gone_;
  uint64_t through_ = 0;  // messages that went in or were found, this run (mutex_)
  // Whether the server is given up; *e then says why.
  bool Gone(ImapError* e);
};
