#include "imap/imap_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imap/mailbox_names.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A server's text as one printable line (it goes into messages and logs).
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
    if (out.size() >= 400) break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Fail(ImapError* error, ImapFailure kind, const std::string& text) {
  error->kind = kind;
  error->text = text;
  return false;
}

std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the TLS connection failed";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The tokens of a response after its "* WORD ": atoms, quoted strings
// (unquoted here), parenthesised lists as one token "(...)".
class Tokens {
 public:
  explicit Tokens(const std::string& s, size_t at = 0) : s_(s), at_(at) {}
  bool Next(std::string* token, bool* quoted = nullptr) {
    while (at_ < s_.size() && s_[at_] == ' ') ++at_;
    if (at_ >= s_.size()) return false;
    token->clear();
    if (quoted) *quoted = false;
    if (s_[at_] == '"') {
      if (quoted) *quoted = true;
      for (++at_; at_ < s_.size() && s_[at_] != '"'; ++at_) {
        if (s_[at_] == '\\' && at_ + 1 < s_.size()) ++at_;
        token->push_back(s_[at_]);
      }
      ++at_;
      return true;
    }
    if (s_[at_] == '(') {
      int depth = 0;
      const size_t start = at_;
      for (; at_ < s_.size(); ++at_) {
        if (s_[at_] == '(') ++depth;
        if (s_[at_] == ')' && --depth == 0) break;
      }
      *token = s_.substr(start + 1, at_ - start - 1);
      ++at_;
      return true;
    }
    const size_t start = at_;
    while (at_ < s_.size() && s_[at_] != ' ') ++at_;
    *token = s_.substr(start, at_ - start);
    return true;
  }

 private:
  const std::string& s_;
  size_t at_;
};

// The response code "[WORD ...]" at the start of a status text: its words.
std::vector<std::string> ResponseCode(const std::string& text) {
  std::vector<std::string> words;
  if (text.empty() || text[0] != '[') return words;
  const size_t end = text.find(']');
  if (end == std::string::npos) return words;
  const std::string inside = text.substr(1, end - 1);
  for (size_t at = 0; at < inside.size();) {
    const size_t space = std::min(inside.find(' ', at), inside.size());
    if (space > at) words.push_back(inside.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

uint32_t Number32(const std::string& s) {
  if (s.empty() || s.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}

}  // namespace

std::string ImapDateTime(int64_t seconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(seconds);
  tm u{};
  gmtime_r(&t, &u);
  char text[40];
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d +0000", u.tm_mday,
                kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return text;
}

std::string MessageIdOf(const std::string& message) {
  // The header lines, unfolded, up to the first empty line.
  for (size_t at = 0; at < message.size();) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    at = end + 1;
    while (at < message.size() && (message[at] == ' ' || message[at] == '\t')) {
      size_t next = message.find('\n', at);
      if (next == std::string::npos) next = message.size();
      std::string more = message.substr(at, next - at);
      if (!more.empty() && more.back() == '\r') more.pop_back();
      line += more;
      at = next + 1;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || Lower(line.substr(0, colon)) != "message-id") continue;
    std::string value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    value = value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
  }
  return "";
}

ImapClient::ImapClient() = default;

ImapClient::~ImapClient() { Drop(); }

void ImapClient::Drop() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
  used_ = 0;
  capabilities_.clear();
  utf8_ = false;
}

void ImapClient::Close() {
  if (fd_ >= 0) {
    Reply reply;
    ImapError ignored;
    timeoutMs_ = std::min(timeoutMs_, 5000);
    (void)Command("LOGOUT", &reply, &ignored);
  }
  Drop();
}

bool ImapClient::Has(const std::string& capability) const {
  return capabilities_.count(Upper(capability)) != 0;
}

std::string ImapClient::NextTag() { return "p" + std::to_string(++tags_); }

bool ImapClient::Wait(bool forWrite, ImapError* error) {
  pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = poll(&p, 1, timeoutMs_);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return true;
    return Fail(error, ImapFailure::kConnection,
                n == 0 ? "the server did not answer within " + std::to_string(timeoutMs_ / 1000) +
                             " seconds"
                       : std::string("poll: ") + std::strerror(errno));
  }
}

bool ImapClient::Connect(const ImapServer& server, ImapError* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (const int rc = getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Fail(error, ImapFailure::kConnection,
                "cannot find " + Printable(server.host) + ": " + gai_strerror(rc));
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      close(fd);
      continue;
    }
    fd_ = fd;
    ImapError waited;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (!Wait(true, &waited)) {
      why = waited.text;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      why = std::strerror(soError != 0 ? soError : errno);
    } else {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      freeaddrinfo(found);
      return true;
    }
    close(fd);
    fd_ = -1;
  }
  freeaddrinfo(found);
  return Fail(error, ImapFailure::kConnection,
              "cannot connect to " + Printable(server.host) + ":" + port + ": " + why);
}

bool ImapClient::StartTls(const ImapServer& server, ImapError* error) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return Fail(error, ImapFailure::kTls, TlsErrorText());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) ERR_clear_error();
  if (!server.caFile.empty() &&
      SSL_CTX_load_verify_locations(ctx_, server.caFile.c_str(), nullptr) != 1)
    return Fail(error, ImapFailure::kTls,
                "cannot read the certificates of " + Printable(server.caFile) + ": " +
                    TlsErrorText());
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Fail(error, ImapFailure::kTls, TlsErrorText());
  in6_addr ignored6;
  in_addr ignored4;
  const bool literal = inet_pton(AF_INET, server.host.c_str(), &ignored4) == 1 ||
                       inet_pton(AF_INET6, server.host.c_str(), &ignored6) == 1;
  if (!literal) SSL_set_tlsext_host_name(ssl_, server.host.c_str());
  // The certificate must name the host (or its address).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str()) != 1
              : SSL_set1_host(ssl_, server.host.c_str()) != 1)
    return Fail(error, ImapFailure::kTls, "cannot check the certificate's name");
  SSL_set_fd(ssl_, fd_);
  // What was read before the handshake (nothing, by the protocol) is dropped.
  buffer_.clear();
  used_ = 0;
  for (;;) {
    const int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!Wait(e == SSL_ERROR_WANT_WRITE, error)) return false;
      continue;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
      return Fail(error, ImapFailure::kTls,
                  "the server's certificate is not trusted: " +
                      std::string(X509_verify_cert_error_string(verify)) +
                      " (--ca-file names a certificate to trust)");
    return Fail(error, ImapFailure::kTls, "TLS handshake: " + TlsErrorText());
  }
  return true;
}

size_t ImapClient::Fill(ImapError* error) {
  if (used_ > 0 && used_ == buffer_.size()) {
    buffer_.clear();
    used_ = 0;
  }
  char chunk[1 << 14];
  for (;;) {
    ssize_t n;
    if (ssl_ != nullptr) {
      const int rc = SSL_read(ssl_, chunk, sizeof chunk);
      if (rc <= 0) {
        const int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!Wait(e == SSL_ERROR_WANT_WRITE, error)) return 0;
          continue;
        }
        Fail(error, ImapFailure::kConnection,
             e == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                                        : "the connection was lost: " + TlsErrorText());
        return 0;
      }
      n = rc;
    } else {
      n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(false, error)) return 0;
        continue;
      }
      if (n <= 0) {
        Fail(error, ImapFailure::kConnection,
             n == 0 ? "the server closed the connection"
                    : std::string("the connection was lost: ") + std::strerror(errno));
        return 0;
      }
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

bool ImapClient::Write(const std::string& bytes, ImapError* error) {
  if (fd_ < 0) return Fail(error, ImapFailure::kConnection, "not connected");
  for (size_t done = 0; done < bytes.size();) {
    const size_t piece = std::min<size_t>(bytes.size() - done, 1 << 20);
    if (ssl_ != nullptr) {
      const int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(piece));
      if (rc <= 0) {
        const int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!Wait(e == SSL_ERROR_WANT_WRITE, error)) return false;
          continue;
        }
        return Fail(error, ImapFailure::kConnection, "the connection was lost: " + TlsErrorText());
      }
      done += static_cast<size_t>(rc);
    } else {
      const ssize_t n = send(fd_, bytes.data() + done, piece, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(true, error)) return false;
        continue;
      }
      if (n < 0)
        return Fail(error, ImapFailure::kConnection,
                    std::string("the connection was lost: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

bool ImapClient::ReadRawLine(std::string* line, ImapError* error) {
  for (;;) {
    const size_t end = buffer_.find("\r\n", used_);
    if (end != std::string::npos) {
      if (end - used_ > kImapMaxLine)
        return Fail(error, ImapFailure::kProtocol, "the server sent a line too long to read");
      line->assign(buffer_, used_, end - used_);
      used_ = end + 2;
      return true;
    }
    if (buffer_.size() - used_ > kImapMaxLine)
      return Fail(error, ImapFailure::kProtocol, "the server sent a line too long to read");
    if (used_ > (1 << 16)) {
      buffer_.erase(0, used_);
      used_ = 0;
    }
    if (Fill(error) == 0) return false;
  }
}

bool ImapClient::ReadBytes(size_t n, std::string* out, ImapError* error) {
  while (buffer_.size() - used_ < n)
    if (Fill(error) == 0) return false;
  out->assign(buffer_, used_, n);
  used_ += n;
  return true;
}

bool ImapClient::ReadLine(std::string* line, ImapError* error) {
  line->clear();
  for (;;) {
    std::string piece;
    if (!ReadRawLine(&piece, error)) return false;
    // A literal at the end: "{n}" and then n bytes, the line going on after them.
    size_t open = std::string::npos;
    if (!piece.empty() && piece.back() == '}') open = piece.rfind('{');
    const uint32_t n = open == std::string::npos
                           ? 0
                           : Number32(piece.substr(open + 1, piece.size() - open - 2));
    const bool literal = open != std::string::npos &&
                         (n != 0 || piece.substr(open) == "{0}");
    if (!literal) {
      *line += piece;
      break;
    }
    if (n > kImapMaxLiteral)
      return Fail(error, ImapFailure::kProtocol, "the server sent a literal too large to read");
    std::string bytes;
    if (!ReadBytes(n, &bytes, error)) return false;
    // Spelt as a quoted string, whatever it holds, for the tokens that read it.
    std::string quoted = "\"";
    for (char c : bytes) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    *line += piece.substr(0, open) + quoted + "\"";
    if (line->size() > kImapMaxLiteral)
      return Fail(error, ImapFailure::kProtocol, "the server sent a response too large to read");
  }
  return true;
}

void ImapClient::TakeCapabilities(const std::string& words) {
  capabilities_.clear();
  for (size_t at = 0; at < words.size();) {
    const size_t space = std::min(words.find(' ', at), words.size());
    if (space > at) capabilities_.insert(Upper(words.substr(at, space - at)));
    at = space + 1;
  }
}

bool ImapClient::ReadReply(const std::string& tag, Reply* reply, ImapError* error) {
  reply->untagged.clear();
  for (;;) {
    std::string line;
    if (!ReadLine(&line, error)) return false;
    if (line.compare(0, 2, "* ") == 0) {
      if (reply->untagged.size() >= kImapMaxResponses)
        return Fail(error, ImapFailure::kProtocol, "the server sent too many responses");
      if (Upper(line.substr(0, 13)) == "* CAPABILITY ") TakeCapabilities(line.substr(13));
      if (Upper(line.substr(0, 6)) == "* BYE ") {
        Drop();
        return Fail(error, ImapFailure::kConnection,
                    "the server ended the connection: " + Printable(line.substr(6)));
      }
      reply->untagged.push_back(std::move(line));
      continue;
    }
    if (line.compare(0, tag.size() + 1, tag + " ") != 0) continue;  // "+", or another tag
    size_t at = tag.size() + 1;
    Tokens t(line, at);
    std::string status;
    t.Next(&status);
    reply->status = Upper(status);
    const size_t text = line.find(' ', at);
    reply->text = text == std::string::npos ? "" : line.substr(text + 1);
    const std::vector<std::string> code = ResponseCode(reply->text);
    if (!code.empty() && Upper(code[0]) == "CAPABILITY") {
      std::string words;
      for (size_t k = 1; k < code.size(); ++k) words += code[k] + " ";
      TakeCapabilities(words);
    }
    if (reply->status != "OK" && reply->status != "NO" && reply->status != "BAD")
      return Fail(error, ImapFailure::kProtocol, "the server answered " + Printable(line));
    return true;
  }
}

bool ImapClient::Command(const std::string& command, Reply* reply, ImapError* error) {
  const std::string tag = NextTag();
  if (!Write(tag + " " + command + "\r\n", error) || !ReadReply(tag, reply, error)) return false;
  if (reply->status != "OK")
    return Fail(error, ImapFailure::kRefused, Printable(reply->status + " " + reply->text));
  return true;
}

bool ImapClient::AwaitContinuation(const std::string& tag, Reply* reply, bool* went,
                                   ImapError* error) {
  for (;;) {
    std::string line;
    if (!ReadRawLine(&line, error)) return false;
    if (line.compare(0, 1, "+") == 0) {
      *went = true;
      return true;
    }
    if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
      // Refused before the literal: the tagged reply is already here.
      used_ -= line.size() + 2;
      *went = false;
      return ReadReply(tag, reply, error);
    }
    if (line.compare(0, 6, "* BYE ") == 0) {
      Drop();
      return Fail(error, ImapFailure::kConnection,
                  "the server ended the connection: " + Printable(line.substr(6)));
    }
  }
}

bool ImapClient::Capability(ImapError* error) {
  Reply reply;
  return Command("CAPABILITY", &reply, error);
}

bool ImapClient::Login(const ImapServer& server, ImapError* error) {
  const std::string tag = NextTag();
  Reply reply;
  if (Has("AUTH=PLAIN")) {
    const std::string plain = std::string(1, '\0') + server.user + '\0' + server.password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(&encoded[0]),
        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()))));
    if (Has("SASL-IR")) {
      if (!Write(tag + " AUTHENTICATE PLAIN " + (encoded.empty() ? "=" : encoded) + "\r\n", error))
        return false;
    } else {
      bool went = false;
      if (!Write(tag + " AUTHENTICATE PLAIN\r\n", error) ||
          !AwaitContinuation(tag, &reply, &went, error))
        return false;
      if (went && !Write(encoded + "\r\n", error)) return false;
    }
    if (reply.status.empty() && !ReadReply(tag, &reply, error)) return false;
  } else if (Has("LOGINDISABLED")) {
    return Fail(error, ImapFailure::kTls,
                "the server takes no login on this connection (LOGINDISABLED): it wants TLS");
  } else {
    // LOGIN user password, each a quoted string or a literal.
    std::string line = tag + " LOGIN ";
    bool sent = false;
    const bool nonSync = Has("LITERAL+");
    for (const std::string* part : {&server.user, &server.password}) {
      if (part == &server.password) line += " ";
      if (ImapQuotable(*part, false)) {
        line += ImapString(*part, false, false);
        continue;
      }
      line += "{" + std::to_string(part->size()) + (nonSync ? "+" : "") + "}\r\n";
      if (!Write(line, error)) return false;
      line.clear();
      if (!nonSync) {
        bool went = false;
        if (!AwaitContinuation(tag, &reply, &went, error)) return false;
        if (!went) {
          sent = true;
          break;
        }
      }
      line = *part;
    }
    if (!sent && (!Write(line + "\r\n", error) || !ReadReply(tag, &reply, error))) return false;
  }
  if (reply.status != "OK")
    return Fail(error, ImapFailure::kLogin,
                "the server refused the login of " + Printable(server.user) + ": " +
                    Printable(reply.status + " " + reply.text));
  return true;
}

bool ImapClient::Open(const ImapServer& server, ImapError* error) {
  Drop();
  timeoutMs_ = std::max(1, server.timeoutSeconds) * 1000;
  if (!Connect(server, error)) return false;
  if (server.implicitTls && !StartTls(server, error)) {
    Drop();
    return false;
  }
  std::string greeting;
  if (!ReadLine(&greeting, error)) {
    Drop();
    return false;
  }
  const std::string word = Upper(greeting.substr(0, 8));
  if (word.compare(0, 5, "* OK ") != 0 && word.compare(0, 8, "* PREAUT") != 0) {
    Drop();
    return Fail(error, ImapFailure::kConnection,
                "the server does not take us: " + Printable(greeting));
  }
  const bool preauth = word.compare(0, 8, "* PREAUT") == 0;
  const size_t space = greeting.find(' ', 2);
  const std::vector<std::string> code =
      ResponseCode(space == std::string::npos ? "" : greeting.substr(space + 1));
  if (!code.empty() && Upper(code[0]) == "CAPABILITY") {
    std::string words;
    for (size_t k = 1; k < code.size(); ++k) words += code[k] + " ";
    TakeCapabilities(words);
  } else if (!Capability(error)) {
    Drop();
    return false;
  }
  if (ssl_ == nullptr && !preauth) {
    if (Has("STARTTLS")) {
      Reply reply;
      if (!Command("STARTTLS", &reply, error) || !StartTls(server, error) || !Capability(error)) {
        if (error->kind == ImapFailure::kRefused) error->kind = ImapFailure::kTls;
        Drop();
        return false;
      }
    } else if (server.requireTls) {
      Drop();
      return Fail(error, ImapFailure::kTls,
                  "the server offers no STARTTLS and --require-tls is given");
    }
  }
  if (!preauth && !Login(server, error)) {
    Drop();
    return false;
  }
  // The capabilities after the login, unless the server gave them with it.
  if (!Capability(error)) {
    Drop();
    return false;
  }
  if (Has("UTF8=ACCEPT") && Has("ENABLE")) {
    Reply reply;
    ImapError ignored;
    if (Command("ENABLE UTF8=ACCEPT", &reply, &ignored))
      for (const std::string& u : reply.untagged)
        if (Upper(u).find("UTF8=ACCEPT") != std::string::npos) utf8_ = true;
  }
  return true;
}

bool ImapClient::Separator(char* separator, ImapError* error) {
  Reply reply;
  if (!Command("LIST \"\" \"\"", &reply, error)) return false;
  *separator = 0;
  for (const std::string& line : reply.untagged) {
    if (Upper(line.substr(0, 7)) != "* LIST ") continue;
    Tokens t(line, 7);
    std::string attributes, delimiter;
    bool quoted = false;
    if (t.Next(&attributes) && t.Next(&delimiter, &quoted) && quoted && delimiter.size() == 1)
      *separator = delimiter[0];
  }
  return true;
}

bool ImapClient::PersonalPrefix(std::string* prefix, ImapError* error) {
  prefix->clear();
  if (!Has("NAMESPACE")) return true;
  Reply reply;
  if (!Command("NAMESPACE", &reply, error)) return false;
  for (const std::string& line : reply.untagged) {
    if (Upper(line.substr(0, 12)) != "* NAMESPACE ") continue;
    // (("INBOX." ".") ...) NIL NIL: the personal ones first, the first of them.
    Tokens t(line, 12);
    std::string personal, first;
    if (!t.Next(&personal) || Upper(personal) == "NIL") return true;
    Tokens p(personal);
    if (!p.Next(&first)) return true;
    Tokens f(first);
    std::string text;
    bool quoted = false;
    if (f.Next(&text, &quoted) && quoted) *prefix = text;
    return true;
  }
  return true;
}

bool ImapClient::List(std::vector<ImapMailbox>* out, ImapError* error) {
  Reply reply;
  const bool special = Has("SPECIAL-USE") && Has("LIST-EXTENDED");
  if (!Command(special ? "LIST \"\" \"*\" RETURN (SPECIAL-USE)" : "LIST \"\" \"*\"", &reply,
               error))
    return false;
  out->clear();
  for (const std::string& line : reply.untagged) {
    if (Upper(line.substr(0, 7)) != "* LIST ") continue;
    Tokens t(line, 7);
    std::string attributes, delimiter, name;
    if (!t.Next(&attributes) || !t.Next(&delimiter) || !t.Next(&name)) continue;
    ImapMailbox box;
    box.wire = name;
    Tokens a(attributes);
    for (std::string word; a.Next(&word);) box.attributes.insert(Lower(word));
    out->push_back(std::move(box));
  }
  return true;
}

bool ImapClient::Create(const std::string& wire, ImapError* error) {
  Reply reply;
  if (Command("CREATE " + ImapString(wire, utf8_, false), &reply, error)) return true;
  // One that is there already is no failure ([ALREADYEXISTS], RFC 5530).
  if (error->kind == ImapFailure::kRefused &&
      Upper(error->text).find("ALREADYEXISTS") != std::string::npos)
    return true;
  return false;
}

bool ImapClient::Append(const std::string& wire, const std::vector<std::string>& flags,
                        std::optional<int64_t> date, const std::string& message,
                        ImapAppended* out, ImapError* error) {
  std::vector<uint32_t> uids;
  *out = ImapAppended{};
  if (!AppendMany(wire, {ImapAppendItem{&flags, date, &message}}, &uids, &out->uidValidity, error))
    return false;
  out->uid = uids.empty() ? 0 : uids[0];
  return true;
}

bool ImapClient::AppendMany(const std::string& wire, const std::vector<ImapAppendItem>& items,
                            std::vector<uint32_t>* uids, uint32_t* uidValidity,
                            ImapError* error) {
  uids->clear();
  *uidValidity = 0;
  const std::string tag = NextTag();
  std::string line = tag + " APPEND " + ImapString(wire, utf8_, false);
  Reply reply;
  bool went = true;
  for (const ImapAppendItem& item : items) {
    line += " (";
    for (size_t i = 0; i < item.flags->size(); ++i) line += (i ? " " : "") + (*item.flags)[i];
    line += ")";
    if (item.date) line += " \"" + ImapDateTime(*item.date) + "\"";
    const size_t size = item.message->size();
    const bool nonSync = Has("LITERAL+") || (Has("LITERAL-") && size <= 4096);
    line += " {" + std::to_string(size) + (nonSync ? "+" : "") + "}\r\n";
    if (!Write(line, error)) return false;
    line.clear();
    if (!nonSync && !AwaitContinuation(tag, &reply, &went, error)) return false;
    if (!went) break;  // refused before the message: its reply is in
    if (!Write(*item.message, error)) return false;
  }
  if (went && (!Write("\r\n", error) || !ReadReply(tag, &reply, error))) return false;
  if (reply.status != "OK") {
    // A server busy with the mailbox (or one that made it itself meanwhile,
    // [ALREADYEXISTS] to an APPEND) refuses for now, not for good.
    const std::vector<std::string> code = ResponseCode(reply.text);
    const std::string word = code.empty() ? "" : Upper(code[0]);
    const bool busy = word == "INUSE" || word == "UNAVAILABLE" || word == "ALREADYEXISTS";
    return Fail(error, busy ? ImapFailure::kBusy : ImapFailure::kRefused,
                Printable(reply.status + " " + reply.text));
  }
  // [APPENDUID validity set]: "7", "7:9", "7,9:10", in the order of the messages.
  const std::vector<std::string> code = ResponseCode(reply.text);
  if (code.size() >= 3 && Upper(code[0]) == "APPENDUID") {
    *uidValidity = Number32(code[1]);
    for (size_t at = 0; at < code[2].size() && uids->size() <= items.size();) {
      const size_t comma = std::min(code[2].find(',', at), code[2].size());
      const std::string range = code[2].substr(at, comma - at);
      const size_t colon = range.find(':');
      uint32_t first = Number32(range.substr(0, colon));
      const uint32_t last = colon == std::string::npos ? first : Number32(range.substr(colon + 1));
      for (; first != 0 && first <= last && uids->size() <= items.size(); ++first)
        uids->push_back(first);
      at = comma + 1;
    }
    if (uids->size() != items.size()) uids->clear();  // a set we cannot match: searched for
  }
  return true;
}

// "05-Jan-2027": a SEARCH date.
std::string ImapDate(int64_t seconds) { return ImapDateTime(seconds).substr(0, 11); }

bool ImapClient::Find(const std::string& wire, const std::string& messageId, uint64_t size,
                      std::optional<int64_t> date, std::vector<uint32_t>* uids,
                      uint32_t* uidValidity, ImapError* error) {
  uids->clear();
  *uidValidity = 0;
  Reply reply;
  if (!Command("EXAMINE " + ImapString(wire, utf8_, false), &reply, error)) return false;
  for (const std::string& u : reply.untagged) {
    if (Upper(u.substr(0, 5)) != "* OK ") continue;
    const std::vector<std::string> code = ResponseCode(u.substr(5));
    if (code.size() >= 2 && Upper(code[0]) == "UIDVALIDITY") *uidValidity = Number32(code[1]);
  }
  std::string criteria = "LARGER " + std::to_string(size == 0 ? 0 : size - 1) + " SMALLER " +
                         std::to_string(size + 1);
  if (!messageId.empty() && ImapQuotable(messageId, utf8_)) {
    criteria += " HEADER Message-ID " + ImapString(messageId, utf8_, false);
  } else if (date) {
    criteria += " SINCE " + ImapDate(*date - 86400) + " BEFORE " + ImapDate(*date + 2 * 86400);
  }
  if (!Command("UID SEARCH " + criteria, &reply, error)) return false;
  for (const std::string& u : reply.untagged) {
    if (Upper(u.substr(0, 9)) != "* SEARCH ") continue;
    Tokens t(u, 9);
    for (std::string word; t.Next(&word);)
      if (const uint32_t uid = Number32(word)) uids->push_back(uid);
  }
  return true;
}

bool ImapClient::UidValidity(const std::string& wire, uint32_t* uidValidity, ImapError* error) {
  *uidValidity = 0;
  Reply reply;
  if (!Command("STATUS " + ImapString(wire, utf8_, false) + " (UIDVALIDITY)", &reply, error))
    return false;
  for (const std::string& u : reply.untagged) {
    const size_t open = Upper(u).find("(UIDVALIDITY ");
    if (Upper(u.substr(0, 9)) == "* STATUS " && open != std::string::npos)
      *uidValidity = Number32(u.substr(open + 13, u.find(')', open) - open - 13));
  }
  return true;
}

bool ImapClient::Fetch(uint32_t uid, std::string* bytes, ImapError* error) {
  Reply reply;
  if (!Command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])", &reply, error)) return false;
  for (const std::string& u : reply.untagged) {
    // "* n FETCH (UID u BODY[] "...")", the literal spelt as a quoted string.
    const size_t fetch = Upper(u).find(" FETCH (");
    if (u.compare(0, 2, "* ") != 0 || fetch == std::string::npos) continue;
    Tokens t(u, fetch + 7);
    std::string list;
    if (!t.Next(&list)) continue;
    Tokens items(list);
    std::string name, value;
    bool quoted = false, ours = false, found = false;
    while (items.Next(&name) && items.Next(&value, &quoted)) {
      if (Upper(name) == "UID") ours = Number32(value) == uid;
      if (Upper(name) == "BODY[]" && quoted) {
        *bytes = value;
        found = true;
      }
    }
    if (ours && found) return true;
  }
  return Fail(error, ImapFailure::kProtocol, "the server sent no message " + std::to_string(uid));
}
