// upload --dav: the DAV sink driven through extract --all's run against a
// Radicale started here on a loopback port (a htpasswd user, a folder of
// its own, stopped by pid).  What the server keeps is listed and fetched
// back and set against the files extract --all --format ics / vcf writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "dav/dav_client.h"
#include "export/extract_all.h"
#include "export/sink.h"
#include "temp_folder.h"
#include "test_support.h"
#include "test_cli_run.h"
#include "upload/dav_sink.h"

namespace fs = std::filesystem;

namespace {

const char kUser[] = "alice";
const char kPassword[] = "wonder land";

std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
  return "";
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool Answers(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A Radicale of this test's own: users from a plain htpasswd file, each
// owning its collections.
class Radicale {
 public:
  // `tls`: https with a self-signed certificate made here (Certificate()).
  explicit Radicale(const std::vector<std::string>& users, bool tls = false) : tls_(tls) {
    const std::string exe = Which("radicale");
    if (exe.empty()) return;
    std::string ssl;
    if (tls) {
      const CliResult made = RunProgram(
          "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                               "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                               "-keyout", dir_.path + "/key.pem", "-out", Certificate()});
      if (made.code != 0) return;
      ssl = "ssl = True\ncertificate = " + Certificate() + "\nkey = " + dir_.path + "/key.pem\n";
    }
    port_ = FreePort();
    std::string htpasswd;
    for (const std::string& u : users) htpasswd += u + ":" + kPassword + "\n";
    WriteWholeFile(dir_.path + "/users", htpasswd);
    WriteWholeFile(dir_.path + "/config",
                   "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) + "\n" + ssl +
                       "[auth]\ntype = htpasswd\nhtpasswd_filename = " + dir_.path +
                       "/users\nhtpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = "
                       "owner_only\n[storage]\nfilesystem_folder = " +
                       dir_.path + "/collections\n[logging]\nlevel = warning\n");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_.path + "/log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string config = dir_.path + "/config";
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--config"),
                               const_cast<char*>(config.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid_ > 0 && i < 200 && !Answers(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Radicale() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Up() const { return pid_ > 0 && Answers(port_); }
  std::string Url(const std::string& path = "/") const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
  }
  std::string Certificate() const { return dir_.path + "/cert.pem"; }
  std::string Log() const { return ReadWholeFile(dir_.path + "/log"); }

 private:
  TempFolder dir_;
  bool tls_ = false;
  int port_ = -1;
  pid_t pid_ = -1;
};

#define NEED_RADICALE(r) \
  if (!(r).Up()) GTEST_SKIP() << "radicale is not installed or did not start: " << (r).Log()

// A store built with pststore from `description`, a Python expression over
// the converters' fixture module (pim_fixture, W for datetime); empty when
// it cannot be built.  By default that module's store: appointments
// recurring, in zones, all-day, a meeting, a task, contacts and a list.
std::string BuildPimFixture(const TempFolder& dir,
                            const std::string& description = "pim_fixture.description()") {
  const std::string json = dir.path + "/pim.json", store = dir.path + "/pim.pst";
  const CliResult made = RunProgram(
      "/usr/bin/python3",
      {"-c", "import sys, json; sys.path.insert(0, '" + std::string(PST_SOURCE_DIR) +
                 "/tests/pim'); import pim_fixture; from pim_fixture import W; json.dump(" +
                 description + ", open('" + json + "', 'w'))"});
  if (made.code != 0) return "";
  const CliResult built =
      RunProgram(std::string(PST_BINARY_DIR) + "/pststore", {"build", json, store});
  return built.code == 0 ? store : "";
}

std::string Unfolded(const std::string& text) {
  return std::regex_replace(text, std::regex("\r\n[ \t]"), "");
}

std::string UidOf(const std::string& text) {
  std::smatch m;
  const std::string u = Unfolded(text);
  return std::regex_search(u, m, std::regex("\r\nUID[:;]([^\r]*)")) ? m[1].str() : "";
}

// A duration ("-PT1080M") in seconds ("-64800"); else as it is.
std::string Seconds(const std::string& value) {
  std::smatch m;
  static const std::regex duration(
      "([+-]?)P(?:(\\d+)W)?(?:(\\d+)D)?(?:T(?:(\\d+)H)?(?:(\\d+)M)?(?:(\\d+)S)?)?");
  if (!std::regex_match(value, m, duration)) return value;
  long long n = 0;
  const long long unit[] = {0, 0, 604800, 86400, 3600, 60, 1};
  for (int i = 2; i <= 6; ++i)
    if (m[i].matched) n += std::stoll(m[i].str()) * unit[i];
  return m[1].str() + std::to_string(n);
}

// A content line as Radicale's reading of it writes it again: the
// parameters in order, a data: URI's ';' and ',' unescaped (it escapes a
// URI as text), a duration in seconds ("-PT1080M" becomes "-PT18H"), a time
// of TZID=UTC without the "Z" it adds.
std::string CanonicalLine(const std::string& line) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  size_t at = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ':') break;
    if (!quoted && c == ';')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  std::sort(parts.begin() + 1, parts.end());
  std::string value = at < line.size() ? line.substr(at + 1) : "";
  if (value.compare(0, 5, "data:") == 0)
    value = std::regex_replace(value, std::regex("\\\\([;,])"), "$1");
  if (parts[0] == "TRIGGER" || parts[0] == "DURATION") value = Seconds(value);
  if (std::find(parts.begin() + 1, parts.end(), "TZID=UTC") != parts.end())
    value = std::regex_replace(value, std::regex("Z(,|$)"), "$1");
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += ";" + parts[i];
  return out + ":" + value;
}

// The text with its lines unfolded and, in every component, its properties
// and its components in order: Radicale keeps the properties and their
// values but writes them in an order of its own.
std::string Canonical(const std::string& text) {
  std::vector<std::vector<std::string>> open(1);
  std::stringstream lines(Unfolded(text));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 6, "BEGIN:") == 0) {
      open.push_back({line});
    } else if (line.compare(0, 4, "END:") == 0 && open.size() > 1) {
      std::vector<std::string> done = std::move(open.back());
      open.pop_back();
      std::sort(done.begin() + 1, done.end());
      std::string whole;
      for (const std::string& l : done) whole += l + "\n";
      open.back().push_back(whole + line);
    } else {
      open.back().push_back(CanonicalLine(line));
    }
  }
  std::string out;
  for (const std::string& l : open.front()) out += l + "\n";
  return out;
}

// "folder name\nUID" -> the item's text.
using Items = std::map<std::string, std::string>;
// The files by the same key: the items of a folder that share a UID (a
// meeting's request and its update) are one resource on the server.
using Files = std::multimap<std::string, std::string>;

// What extract --all --format ics and vcf write of the store.
Files ExtractedItems(const std::string& store, const std::string& passwordFile) {
  Files items;
  for (const char* format : {"ics", "vcf"}) {
    TempFolder out;
    std::vector<std::string> args = {"extract", "--all", "--quiet",      "--format",
                                     format,    "-o",    out.path + "/x"};
    if (!passwordFile.empty()) args.insert(args.end(), {"--password-file", passwordFile});
    args.push_back(store);
    RunCli(args);
    for (const auto& e : fs::recursive_directory_iterator(out.path + "/x")) {
      const std::string p = e.path().string();
      if (!e.is_regular_file() || p.size() < 4 ||
          p.compare(p.size() - 4, 4, std::string(".") + format) != 0 ||
          e.path().parent_path() == fs::path(out.path + "/x"))
        continue;
      const std::string text = ReadWholeFile(p);
      items.emplace(e.path().parent_path().filename().string() + "\n" + UidOf(text), text);
    }
  }
  return items;
}

// What the server holds below `home`: every collection's items by its
// display name and their UID.
Items ServerItems(const std::string& home, const std::string& user) {
  Items items;
  std::string why;
  DavLogin login{home, user, kPassword};
  std::unique_ptr<DavClient> c = DavClient::Open(login, &why);
  if (!c) return items;
  auto list = [&](const std::string& url) {
    DavClient::Request r;
    r.method = "PROPFIND";
    r.url = url;
    r.headers = {"Depth: 1"};
    r.body =
        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/><displayname/>"
        "</prop></propfind>";
    std::vector<DavResource> found;
    DavParseMultistatus(c->Send(r).body, &found);
    return found;
  };
  for (const DavResource& coll : list(home)) {
    const std::string url = c->Resolve(home, coll.href);
    if (url == home || coll.displayName.empty()) continue;
    for (const DavResource& item : list(url)) {
      const std::string at = c->Resolve(url, item.href);
      if (at == url) continue;
      const DavAnswer got = c->Get(at);
      items[coll.displayName + "\n" + UidOf(got.body)] = got.body;
    }
  }
  return items;
}

struct Uploaded {
  Status status;
  std::vector<std::string> lines;
  nlohmann::json summary;
  std::string why;
  DavFailure failure = DavFailure::kNone;
};

Uploaded Upload(const std::string& store, const std::string& out, DavTarget target,
                const std::string& passwordFile = "") {
  Uploaded u;
  target.report = [&u](const std::string& line) { u.lines.push_back(line); };
  ExtractAllOptions o;
  o.access.store = store;
  if (!passwordFile.empty()) o.access.passwordFile = passwordFile;
  o.access.report = target.report;
  o.output = out;
  o.quiet = true;
  o.jobs = 2;
  o.format = FormatId::kAuto;
  o.folderFiles = false;
  o.makeSink = [&](const SinkSetting& setting) {
    return MakeDavSink(setting, target, &u.why, &u.failure);
  };
  u.status = RunExtractAll(o);
  std::ifstream in(out + "/summary.json");
  if (in) u.summary = nlohmann::json::parse(in, nullptr, false);
  return u;
}

DavTarget Target(const Radicale& r, const std::string& user = kUser) {
  DavTarget t;
  t.url = r.Url();
  t.user = user;
  t.password = kPassword;
  t.timeoutSeconds = 10;
  return t;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Each item the server holds is a file extract writes (one of those of its
// UID) but for the METHOD a calendar's resource must not have, and none is
// missing.
void ExpectSameItems(const Items& server, const Files& withMethod, const std::string& label) {
  Files files;
  for (const auto& [key, text] : withMethod)
    files.emplace(key, std::regex_replace(text, std::regex("\r\nMETHOD:[A-Z]+\r\n"), "\r\n"));
  for (const auto& [key, text] : files)
    if (server.count(key) == 0) ADD_FAILURE() << label << ": not on the server: " << key;
  for (const auto& [key, text] : server) {
    auto [from, to] = files.equal_range(key);
    if (from == to) {
      ADD_FAILURE() << label << ": on the server, no file has it: " << key;
    } else if (std::next(from) == to) {
      EXPECT_EQ(Canonical(text), Canonical(from->second)) << label << ": " << key;
    } else {
      bool one = false;
      for (auto f = from; f != to; ++f) one = one || Canonical(f->second) == Canonical(text);
      EXPECT_TRUE(one) << label << ": " << key << " is none of its UID's files:\n" << text;
    }
  }
}

// A server that gives `answers` in turn, one a connection, and keeps the
// requests it was sent.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (const std::string& answer : answers_) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char b[4096];
        ssize_t got;
        // The headers and, when it has one, the body (Content-Length).
        while ((got = read(c, b, sizeof b)) > 0) {
          request.append(b, static_cast<size_t>(got));
          const size_t end = request.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::smatch m;
          const size_t body = std::regex_search(request, m, std::regex("Content-Length: (\\d+)"))
                                  ? std::stoul(m[1].str())
                                  : 0;
          if (request.size() >= end + 4 + body) break;
        }
        requests.push_back(request);
        (void)!write(c, answer.data(), answer.size());
        close(c);
      }
      // Then it is gone: a connection is refused.
      close(fd_);
      fd_ = -1;
    });
  }
  ~CannedServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> requests;

 private:
  std::vector<std::string> answers_;
  int fd_ = -1, port_ = -1;
  std::thread thread_;
};

std::string Answer(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string Multistatus(const std::string& prop) {
  const std::string body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/</d:href><d:propstat>"
      "<d:prop>" +
      prop +
      "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "</d:response></d:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A Radicale of its own and the calendar and contact fixture.
class DavUploadBuilt : public testing::Test {
 protected:
  void SetUp() override {
    if (!radicale.Up())
      GTEST_SKIP() << "radicale is not installed or did not start: " << radicale.Log();
    store = BuildPimFixture(dir);
    if (store.empty()) GTEST_SKIP() << "python3 or pststore cannot build the fixture";
  }
  Radicale radicale{{kUser}};
  TempFolder dir;
  std::string store;
};

}  // namespace

TEST_F(DavUploadBuilt, CalendarsAndContactsGoUpOnceAndReadBackAsTheFiles) {
  const Uploaded first = Upload(store, dir.path + "/up", Target(radicale));
  ASSERT_TRUE(first.status.ok()) << first.status.message << "\n"
                                 << first.why << "\n"
                                 << Joined(first.lines);
  const std::string home = radicale.Url(std::string("/") + kUser + "/");
  const Files files = ExtractedItems(store, "");
  ASSERT_EQ(files.size(), 16u);
  ExpectSameItems(ServerItems(home, kUser), files, "built store");
  EXPECT_EQ(first.summary.value("written", 0), 16) << first.summary.dump();

  // The rerun finds every item there: nothing new PUT, all kept.
  const Uploaded again = Upload(store, dir.path + "/up", Target(radicale));
  ASSERT_TRUE(again.status.ok()) << again.status.message << Joined(again.lines);
  EXPECT_EQ(again.summary.value("written", -1), 0) << again.summary.dump();
  EXPECT_EQ(again.summary.value("kept", 0), 16) << again.summary.dump();
  EXPECT_EQ(ServerItems(home, kUser).size(), 16u);
}

TEST(DavUpload, LoginAndUrlFailuresAreClearAndBounded) {
  Radicale radicale({kUser});
  NEED_RADICALE(radicale);
  // A port that takes the connection and never answers.
  const int mute = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(mute, 4), 0);
  getsockname(mute, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string muteUrl = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  struct Case {
    const char* what;
    std::string url, user, password;
    bool requireTls;
    DavFailure failure;
    std::string said;
  } cases[] = {
      {"wrong password", radicale.Url(), kUser, "not it", false, DavFailure::kLoginRefused,
       "the server refused the user and password (HTTP/1.0 401 Unauthorized)"},
      {"password in the URL", "http://alice:pw@127.0.0.1:1/", "", kPassword, false,
       DavFailure::kUsage, "the DAV URL holds a password"},
      {"no URL", "caldav.example.com", kUser, kPassword, false, DavFailure::kUsage,
       "the DAV URL is no URL"},
      {"plain HTTP under --require-tls", radicale.Url(), kUser, kPassword, true, DavFailure::kUsage,
       "--require-tls: the DAV URL is not https://"},
      {"a server that stalls", muteUrl, kUser, kPassword, false, DavFailure::kUnreachable,
       "cannot reach " + muteUrl + ".well-known/caldav: "},
  };
  for (const Case& c : cases) {
    DavTarget t;
    t.url = c.url;
    t.user = c.user;
    t.password = c.password;
    t.requireTls = c.requireTls;
    t.timeoutSeconds = 1;
    std::vector<std::string> lines;
    t.report = [&lines](const std::string& l) { lines.push_back(l); };
    std::string why;
    DavFailure failure = DavFailure::kNone;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(MakeDavSink(SinkSetting{}, t, &why, &failure), nullptr) << c.what;
    // libcurl's speed is an average over its last few seconds, so a request
    // whose body went out stops some seconds after the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
        << c.what << ": " << why;
    EXPECT_EQ(failure, c.failure) << c.what << ": " << why;
    EXPECT_EQ(why.find(c.said), 0u) << c.what << ": " << why;
    for (const std::string& said : lines) EXPECT_EQ(said.find("pw"), std::string::npos) << said;
    EXPECT_EQ(why.find(c.password), std::string::npos) << c.what << ": " << why;
  }
  close(mute);
}

// TLS is verified: a self-signed certificate is refused unless the
// certificate file names it (beside the system's).
TEST(DavUpload, ASelfSignedCertificateOnlyWithItsFile) {
  Radicale radicale({kUser}, true);
  NEED_RADICALE(radicale);
  for (bool named : {false, true}) {
    DavTarget t = Target(radicale);
    t.requireTls = true;
    if (named) t.caFile = radicale.Certificate();
    std::string why;
    DavFailure failure = DavFailure::kNone;
    const bool made = MakeDavSink(SinkSetting{}, t, &why, &failure) != nullptr;
    EXPECT_EQ(made, named) << why;
    if (!named) {
      EXPECT_EQ(failure, DavFailure::kUnreachable);
      EXPECT_NE(why.find("certificate"), std::string::npos) << why;
    }
  }
}

TEST_F(DavUploadBuilt, DryRunSaysWhatWouldBeMadeAndChangesNothing) {
  DavTarget t = Target(radicale);
  t.dryRun = true;
  const Uploaded u = Upload(store, dir.path + "/up", t);
  ASSERT_TRUE(u.status.ok()) << u.status.message << u.why << Joined(u.lines);
  const std::string said = Joined(u.lines);
  const std::string home = radicale.Url(std::string("/") + kUser + "/");
  for (const std::string& line : {"would make the calendar Calendar at " + home + "Calendar-",
                                  "would make the calendar Tasks at " + home + "Tasks-",
                                  "would make the address book Contacts at " + home + "Contacts-"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  EXPECT_NE(said.find("): would PUT 12, 0 there already"), std::string::npos) << said;
  EXPECT_EQ(u.summary.value("skipped", 0), 16) << u.summary.dump();
  EXPECT_TRUE(ServerItems(home, kUser).empty());
  // Once they are there, a dry run finds them there.
  ASSERT_TRUE(Upload(store, dir.path + "/real", Target(radicale)).status.ok());
  const Uploaded after = Upload(store, dir.path + "/up", t);
  EXPECT_NE(Joined(after.lines).find("): would PUT 0, 12 there already"), std::string::npos)
      << Joined(after.lines);
  EXPECT_EQ(Joined(after.lines).find("would make"), std::string::npos) << Joined(after.lines);
}

// An item the server refuses fails alone, with the server's status line:
// here the server already holds its UID under another name.
TEST_F(DavUploadBuilt, ARefusedItemFailsAlone) {
  const Uploaded first = Upload(store, dir.path + "/up", Target(radicale));
  ASSERT_TRUE(first.status.ok()) << first.status.message << Joined(first.lines);
  // The task's resource moved to another name in its calendar.
  std::string tasks;
  for (const std::string& l : first.lines)
    if (l.rfind("made the calendar Tasks at ", 0) == 0) tasks = l.substr(27);
  ASSERT_FALSE(tasks.empty()) << Joined(first.lines);
  std::string why;
  std::unique_ptr<DavClient> c = DavClient::Open({tasks, kUser, kPassword}, &why);
  ASSERT_TRUE(c) << why;
  std::vector<DavResource> found;
  DavClient::Request list{"PROPFIND", tasks, {"Depth: 1"}, ""};
  ASSERT_TRUE(DavParseMultistatus(c->Send(list).body, &found));
  ASSERT_EQ(found.size(), 2u);
  const std::string item = c->Resolve(tasks, found[0].href == found[1].href ? "" : found[1].href);
  const std::string body = c->Get(item).body;
  ASSERT_EQ(c->Send({"DELETE", item, {}, ""}).code, 200);
  ASSERT_EQ(c->Put(tasks + "moved.ics", DavKind::kCalendar, body, &why), DavPut::kMade) << why;

  const Uploaded again = Upload(store, dir.path + "/up", Target(radicale));
  EXPECT_EQ(again.status.code, StatusCode::kExtractFailed) << again.status.message;
  EXPECT_EQ(again.summary.value("failed", 0), 1) << again.summary.dump();
  EXPECT_EQ(again.summary.value("kept", 0), 15) << again.summary.dump();
  const std::string said = Joined(again.lines);
  EXPECT_TRUE(std::regex_search(
      said, std::regex(": the server refused [^ /]+\\.ics: HTTP/1\\.[01] 409 Conflict\n")))
      << said;
  EXPECT_NE(said.find("0 PUT, 0 there already, 1 refused or not sent"), std::string::npos) << said;
}

TEST(DavNames, OneSegmentTheSameOnEveryRun) {
  struct Case {
    const char* what;
    std::string uid, name;
  } cases[] = {
      {"plain", "040000008200E00074C5B7101A82E008", "040000008200E00074C5B7101A82E008.ics"},
      {"reserved characters encoded", "urn:uuid:1 2@x+y", "urn%3Auuid%3A1%202%40x%2By.ics"},
      {"a percent sign encoded", "100%", "100%25.ics"},
      {"a slash: a digest", "../../etc/passwd", ""},
      {"a backslash: a digest", "a\\b", ""},
      {"a leading dot: a digest", ".hidden", ""},
      {"a line end: a digest", "a\r\nb", ""},
      {"beyond ASCII: a digest", "caf\xc3\xa9", ""},
      {"empty: a digest", "", ""},
      {"too long: a digest", std::string(121, 'a'), ""},
  };
  for (const Case& c : cases) {
    const std::string name = DavResourceName(c.uid, ".ics");
    EXPECT_EQ(name, DavResourceName(c.uid, ".ics")) << c.what;
    if (!c.name.empty()) {
      EXPECT_EQ(name, c.name) << c.what;
      EXPECT_EQ(DavDecoded(name), c.uid + ".ics") << c.what;
    } else {
      EXPECT_TRUE(std::regex_match(name, std::regex("uid-[0-9a-f]{16}\\.ics")))
          << c.what << ": " << name;
    }
  }
  EXPECT_NE(DavResourceName("a/b", ".ics"), DavResourceName("a/c", ".ics"));
  EXPECT_EQ(DavDecoded("a%2"), "a%2");
  EXPECT_EQ(DavDecoded("%zz%41"), "%zzA");
  // Folders of one name apart, a calendar and an address book of one folder apart.
  const std::string cal = DavCollectionName({"Top", "Calendar"}, DavKind::kCalendar);
  EXPECT_TRUE(std::regex_match(cal, std::regex("Calendar-[0-9a-f]{12}"))) << cal;
  EXPECT_NE(cal, DavCollectionName({"Other", "Calendar"}, DavKind::kCalendar));
  EXPECT_NE(cal, DavCollectionName({"Top", "Calendar"}, DavKind::kAddressBook));
  EXPECT_TRUE(std::regex_match(DavCollectionName({"../\xe6\x97\xa5 x"}, DavKind::kCalendar),
                               std::regex("x-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(DavCollectionName({"\xe6\x97\xa5"}, DavKind::kAddressBook),
                               std::regex("contacts-[0-9a-f]{12}")));
}

// Every sample's calendars and contacts: accepted, read back as the files,
// and a rerun PUTs nothing.
TEST(DavUpload, EverySampleReadsBackAsItsFiles) {
  if (!fs::is_directory(PST_SAMPLES_DIR)) GTEST_SKIP() << "no samples at " << PST_SAMPLES_DIR;
  const std::map<std::string, std::string> passwords = {
      {"ansi-294-messages-password.pst", "pass12345"},
      {"ansi-empty-password.pst", "test"},
      {"unicode-empty-password.pst", "test"},
      {"unicode-noencoding-password.pst", "quickquick"},
      {"unicode-cyclic-password.pst", "quickquick"},
      {"unicode-18-messages-password-unknown.pst", "Password1"},
  };
  std::vector<std::string> stores;
  for (const auto& e : fs::directory_iterator(PST_SAMPLES_DIR)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("bad-", 0) == 0 ||
        (name.find("password-unknown") != std::string::npos && passwords.count(name) == 0))
      continue;
    if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".pst") == 0 ||
                            name.compare(name.size() - 4, 4, ".ost") == 0))
      stores.push_back(name);
  }
  std::sort(stores.begin(), stores.end());
  std::vector<std::string> users;
  for (size_t i = 0; i < stores.size(); ++i) users.push_back("s" + std::to_string(i));
  Radicale radicale(users);
  NEED_RADICALE(radicale);
  size_t pooled = 0, resources = 0;
  for (size_t i = 0; i < stores.size(); ++i) {
    TempFolder dir;
    const std::string store = SamplePath(stores[i]);
    std::string passwordFile;
    if (auto p = passwords.find(stores[i]); p != passwords.end()) {
      passwordFile = dir.path + "/password";
      WriteWholeFile(passwordFile, p->second + "\n");
    }
    const Files files = ExtractedItems(store, passwordFile);
    const Uploaded first =
        Upload(store, dir.path + "/up", Target(radicale, users[i]), passwordFile);
    EXPECT_EQ(Joined(first.lines).find("the server refused"), std::string::npos)
        << stores[i] << "\n"
        << Joined(first.lines);
    const Items held = ServerItems(radicale.Url("/" + users[i] + "/"), users[i]);
    ExpectSameItems(held, files, stores[i]);
    pooled += files.size();
    resources += held.size();
    if (files.empty()) continue;
    const Uploaded again =
        Upload(store, dir.path + "/up", Target(radicale, users[i]), passwordFile);
    EXPECT_EQ(again.summary.value("written", -1), 0) << stores[i] << again.summary.dump();
  }
  std::printf("%zu calendar and contact files of %zu samples: %zu resources read back\n", pooled,
              stores.size(), resources);
}

// The command: `upload --dav` alone, its exit codes, and a URL's password
// never shown.
TEST_F(DavUploadBuilt, TheCommand) {
  const std::string good = dir.path + "/good", bad = dir.path + "/bad";
  WriteWholeFile(good, std::string(kPassword) + "\n");
  WriteWholeFile(bad, "not it\n");
  const std::string url = "http://alice@" + radicale.Url().substr(7);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {"a dry run",
       {"--dav", url, "--server-password-file", good, "--dry-run"},
       0,
       "would make the calendar Calendar at "},
      {"the upload", {"--dav", url, "--server-password-file", good}, 0, "12 PUT, 0 there already"},
      {"the rerun", {"--dav", url, "--server-password-file", good}, 0, "0 PUT, 12 there already"},
      {"a URL with the home's path",
       {"--dav", url + std::string(kUser) + "/", "--server-password-file", good},
       0,
       "0 PUT, 12 there already"},
      {"a wrong password",
       {"--dav", url, "--server-password-file", bad},
       4,
       "pstfilter: --dav: the server refused the user and password"},
      {"a password in the URL",
       {"--dav", "http://alice:secret@127.0.0.1:1/", "--server-password-file", good},
       2,
       "the DAV URL holds a password"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"upload", "--quiet", "--state", dir.path + "/state"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(store);
    const CliResult r = RunCli(args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << c.what << "\n" << r.err;
  }
  EXPECT_EQ(ServerItems(radicale.Url(std::string("/") + kUser + "/"), kUser).size(), 16u);
}

// What a server answers is read as a multistatus only, never as more.
TEST(DavNames, AnswersReadAsMultistatusOnly) {
  const std::string ok =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:response><d:href>/a/</d:href><d:propstat>"
      "<d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
      "<c:calendar-home-set><d:href> /home/ </d:href></c:calendar-home-set></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop>"
      "<d:current-user-principal><d:href>/lost/</d:href></d:current-user-principal></d:prop>"
      "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response></d:multistatus>";
  std::vector<DavResource> found;
  ASSERT_TRUE(DavParseMultistatus(ok, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].href, "/a/");
  EXPECT_EQ(found[0].types, (std::vector<std::string>{"DAV: collection",
                                                      "urn:ietf:params:xml:ns:caldav calendar"}));
  // The 404 propstat's principal is not taken.
  EXPECT_EQ(found[0].hrefs, (std::vector<std::pair<std::string, std::string>>{
                                {"urn:ietf:params:xml:ns:caldav calendar-home-set", "/home/"}}));
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>&c;</d:href></d:response>"
      "</d:multistatus>";
  const std::string outside =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>&x;</d:href></d:response>"
      "</d:multistatus>";
  for (const std::string& refused :
       {laughs, outside, std::string("<multistatus/>"), std::string("not xml"), std::string()})
    EXPECT_FALSE(DavParseMultistatus(refused, &found)) << refused;
}

// The password goes to the URL's origin only: a redirect, a principal or a
// home elsewhere ends the discovery before anything is sent there.
TEST(DavUpload, AServerCannotSendUsElsewhere) {
  const std::string elsewhere = "http://127.0.0.2:9/";
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::string said;
  } cases[] = {
      {"a redirect",
       {"HTTP/1.1 301 Moved Permanently\r\nLocation: " + elsewhere +
        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
       "the server sends us to another origin"},
      {"a principal",
       {Multistatus("<d:current-user-principal><d:href>" + elsewhere +
                    "p/</d:href></d:current-user-principal>")},
       "the server names a principal of another origin"},
      {"a home",
       {Multistatus("<c:calendar-home-set><d:href>" + elsewhere +
                    "h/</d:href></c:calendar-home-set>")},
       "the server names a home of another origin"},
  };
  for (const Case& c : cases) {
    CannedServer server(c.answers);
    DavTarget t;
    t.url = server.Url() + "dav/";
    t.user = kUser;
    t.password = kPassword;
    t.timeoutSeconds = 2;
    std::string why;
    EXPECT_EQ(MakeDavSink(SinkSetting{}, t, &why), nullptr) << c.what;
    EXPECT_NE(why.find(c.said), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(server.requests.size(), 1u) << c.what;
  }
  // A URL that names no principal and no home is the home itself.
  CannedServer home({Multistatus("<d:resourcetype><d:collection/></d:resourcetype>")});
  DavTarget t;
  t.url = home.Url() + "dav/";
  t.user = kUser;
  std::vector<std::string> lines;
  t.report = [&lines](const std::string& l) { lines.push_back(l); };
  std::string why;
  EXPECT_NE(MakeDavSink(SinkSetting{}, t, &why), nullptr) << why;
  EXPECT_EQ(lines,
            std::vector<std::string>{"calendars at " + t.url + ", address books at " + t.url});
}

// A server that goes away in the middle: what it took stays taken, every
// item after fails with why, and the run ends.
TEST_F(DavUploadBuilt, AServerThatGoesAwayFailsTheRest) {
  CannedServer server({Multistatus("<c:calendar-home-set><d:href>/h/</d:href>"
                                   "</c:calendar-home-set>"),
                       Answer("404 Not Found"), Answer("201 Created"), Answer("201 Created")});
  DavTarget t = Target(radicale);
  t.url = server.Url() + "dav/";
  t.timeoutSeconds = 2;
  const Uploaded u = Upload(store, dir.path + "/up", t);
  EXPECT_EQ(u.status.code, StatusCode::kExtractFailed) << u.status.message;
  EXPECT_EQ(u.summary.value("written", 0), 1) << u.summary.dump();
  EXPECT_EQ(u.summary.value("failed", 0), 15) << u.summary.dump();
  const std::string said = Joined(u.lines);
  EXPECT_TRUE(std::regex_search(said, std::regex(": cannot PUT [^ /]+\\.ics: .*connect"))) << said;
  EXPECT_NE(said.find("not uploaded: PROPFIND " + server.Url() + "dav/Contacts-"),
            std::string::npos)
      << said;
  ASSERT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.requests[2].rfind("MKCALENDAR /h/Calendar-", 0), 0u) << server.requests[2];
  EXPECT_EQ(server.requests[3].rfind("PUT /h/Calendar-", 0), 0u) << server.requests[3];
  EXPECT_NE(server.requests[3].find("If-None-Match: *"), std::string::npos);
  // The password as the login, never in the request line.
  EXPECT_NE(server.requests[3].find("Authorization: Basic "), std::string::npos);
  EXPECT_EQ(server.requests[3].find("wonder"), std::string::npos);
}

// Of the items of a folder that share a UID the first listed goes up; a
// copy of it and an item that only shares its UID are each said.
TEST(DavUpload, ItemsOfOneUidInAFolder) {
  Radicale radicale({kUser});
  NEED_RADICALE(radicale);
  TempFolder dir;
  const std::string store = BuildPimFixture(
      dir,
      "{'variant': 'unicode', 'encoding': 'permute', 'folders': [{'name': 'Calendar', 'class': "
      "'IPF.Appointment', 'messages': [pim_fixture.appointment(s, None, W(2024, 5, 6, 9), 60, "
      "uid=7) for s in ('First', 'First', 'Second')]}]}");
  if (store.empty()) GTEST_SKIP() << "python3 or pststore cannot build the fixture";
  const Uploaded u = Upload(store, dir.path + "/up", Target(radicale));
  ASSERT_TRUE(u.status.ok()) << u.status.message << Joined(u.lines);
  const std::string said = Joined(u.lines);
  EXPECT_NE(said.find(": 1 PUT, 0 there already, 0 refused or not sent, 1 copies left out, 1 "
                      "left out (a UID listed before them)"),
            std::string::npos)
      << said;
  const Items held = ServerItems(radicale.Url(std::string("/") + kUser + "/"), kUser);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held.begin()->second.find("SUMMARY:First\r\n"), std::string::npos);
  EXPECT_EQ(u.summary.value("skipped", 0), 2) << u.summary.dump();
}
