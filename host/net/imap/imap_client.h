// A small IMAP4rev1 client (RFC 3501) for putting messages into a server:
// the greeting, CAPABILITY, STARTTLS or implicit TLS, AUTHENTICATE PLAIN
// (RFC 4616) or LOGIN, ENABLE UTF8=ACCEPT (RFC 6855), NAMESPACE (RFC 2342),
// LIST with special-use attributes (RFC 6154), CREATE, APPEND with flags
// and a date-time (with
// LITERAL+ / LITERAL-, RFC 7888, where offered) and its APPENDUID (UIDPLUS,
// RFC 4315), and UID SEARCH to find a message again.
//
// Our own, on OpenSSL: libcurl's IMAP upload sets only five fixed system
// flags (CURLOPT_UPLOAD_FLAGS, and only in libcurl 8.13 and later), no
// keyword such as $Forwarded, no internal date, and gives no APPENDUID.
//
// The server is not trusted: every read and write waits at most the
// timeout (a stalling server ends in an error), a response line is at most
// kMaxLine bytes and a literal in it at most kMaxLiteral, and the untagged
// responses of one command at most kMaxResponses.  The password goes out
// once, in the login command, and never into an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ImapServer {
  std::string host;
  uint16_t port = 143;
  bool implicitTls = false;  // imaps://
  bool requireTls = false;   // a plain server without STARTTLS is refused
  std::string caFile;        // a certificate (or bundle) trusted besides the system's
  std::string user, password;
  int timeoutSeconds = 60;   // every connect, read and write
};

enum class ImapFailure {
  kNone,
  kConnection,  // cannot connect, lost, timed out: worth another try
  kTls,         // the handshake or the certificate failed, or no TLS to be had
  kLogin,       // the server refused the user or the password
  kRefused,     // NO / BAD to a command: the server's words say why
  kBusy,        // NO for now ([INUSE], [UNAVAILABLE], RFC 5530): worth another try
  kProtocol,    // the server said something we cannot read
};

struct ImapError {
  ImapFailure kind = ImapFailure::kNone;
  std::string text;  // why, with the server's words when it gave some
};

struct ImapMailbox {
  std::string wire;  // the name as the server spells it (modified UTF-7 or UTF-8)
  std::set<std::string> attributes;  // lower case: "\\noselect", "\\sent", ...
};

// What APPENDUID said; 0 when the server did not say.
struct ImapAppended {
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
};

// One message of a MULTIAPPEND (RFC 3502).
struct ImapAppendItem {
  const std::vector<std::string>* flags;
  std::optional<int64_t> date;
  const std::string* message;
};

constexpr size_t kImapMaxLine = 1 << 20;
constexpr size_t kImapMaxLiteral = 16u << 20;
constexpr size_t kImapMaxResponses = 1 << 20;

class ImapClient {
 public:
  ImapClient();
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // Connects, takes TLS (implicit, or STARTTLS when offered), logs in and
  // enables UTF8=ACCEPT when offered; false with *error.
  bool Open(const ImapServer& server, ImapError* error);
  bool open() const { return fd_ >= 0; }
  // A capability the server gave after the login ("LITERAL+", "UIDPLUS"); any case.
  bool Has(const std::string& capability) const;
  // Mailbox names go out as UTF-8 (RFC 6855) rather than modified UTF-7.
  bool utf8() const { return utf8_; }
  bool tls() const { return ssl_ != nullptr; }

  // LIST "" "": the hierarchy separator (0: the server has none).
  bool Separator(char* separator, ImapError* error);
  // NAMESPACE (RFC 2342): the prefix of the first personal namespace
  // ("INBOX." where a user's folders live below INBOX, mostly ""); "" when
  // the server has no NAMESPACE or gives no personal one.
  bool PersonalPrefix(std::string* prefix, ImapError* error);
  // Every mailbox, with special-use attributes where the server has them.
  bool List(std::vector<ImapMailbox>* out, ImapError* error);
  bool Create(const std::string& wire, ImapError* error);
  // APPEND of `message` into `wire` with `flags` ("\\Seen", "$Forwarded")
  // and, when given, `date` (seconds since 1970) as its internal date.
  bool Append(const std::string& wire, const std::vector<std::string>& flags,
              std::optional<int64_t> date, const std::string& message, ImapAppended* out,
              ImapError* error);
  // Several messages in one APPEND (MULTIAPPEND, when Has it): all or none
  // go in; *uids the APPENDUID's in their order, or empty when the server
  // gave none.
  bool AppendMany(const std::string& wire, const std::vector<ImapAppendItem>& items,
                  std::vector<uint32_t>* uids, uint32_t* uidValidity, ImapError* error);
  // The UIDs of `wire`'s messages of `size` bytes with the Message-ID
  // `messageId` (when not empty) or else of an internal date within a day
  // of `date`; *uidValidity the mailbox's.  Selects `wire` read-only.
  bool Find(const std::string& wire, const std::string& messageId, uint64_t size,
            std::optional<int64_t> date, std::vector<uint32_t>* uids, uint32_t* uidValidity,
            ImapError* error);
  // The bytes of message `uid` of the mailbox Find selected (at most
  // kImapMaxLiteral); false with *error.
  bool Fetch(uint32_t uid, std::string* bytes, ImapError* error);
  // STATUS (UIDVALIDITY) of `wire`; false with *error (kRefused: no such mailbox).
  bool UidValidity(const std::string& wire, uint32_t* uidValidity, ImapError* error);
  // LOGOUT (when open) and the connection closed.
  void Close();
  // The connection closed without a word: one that timed out or was lost
  // (a LOGOUT would only wait out the timeout again).
  void Abandon() { Drop(); }

 private:
  struct Reply {
    std::vector<std::string> untagged;  // "* ..." lines, literals spelt as quoted strings
    std::string status;                 // "OK", "NO", "BAD"
    std::string text;                   // the tagged line after its status
  };
  bool Connect(const ImapServer& server, ImapError* error);
  bool StartTls(const ImapServer& server, ImapError* error);
  bool Login(const ImapServer& server, ImapError* error);
  bool Capability(ImapError* error);
  void TakeCapabilities(const std::string& words);
  // Sends `command` under a new tag and reads its reply (tagged OK / NO / BAD).
  bool Command(const std::string& command, Reply* reply, ImapError* error);
  // The tagged reply of `tag`, the untagged lines before it.
  bool ReadReply(const std::string& tag, Reply* reply, ImapError* error);
  // One response line, its literals read and spelt as quoted strings.
  bool ReadLine(std::string* line, ImapError* error);
  bool ReadRawLine(std::string* line, ImapError* error);
  bool ReadBytes(size_t n, std::string* out, ImapError* error);
  bool Write(const std::string& bytes, ImapError* error);
  // A continuation ("+ ...") for `tag`, or its tagged reply in *reply
  // (then *went false).
  bool AwaitContinuation(const std::string& tag, Reply* reply, bool* went, ImapError* error);
  // Waits for the socket to be readable (or writable); false on timeout.
  bool Wait(bool forWrite, ImapError* error);
  size_t Fill(ImapError* error);  // reads what comes into buffer_; 0 on failure
  std::string NextTag();
  void Drop();

  int fd_ = -1;
  struct ssl_st* ssl_ = nullptr;
  struct ssl_ctx_st* ctx_ = nullptr;
  int timeoutMs_ = 60000;
  std::string buffer_;
  size_t used_ = 0;
  std::set<std::string> capabilities_;  // upper case
  bool utf8_ = false;
  uint64_t tags_ = 0;
};

// The Message-ID header's value of an Internet message ("" without one).
std::string MessageIdOf(const std::string& message);
// "05-Jan-2027 00:13:41 +0000": an IMAP date-time (UTC).
std::string ImapDateTime(int64_t seconds);
