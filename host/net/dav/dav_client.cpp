#include "dav/dav_client.h"

#include <curl/curl.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t kAnswerBound = 16u << 20;  // an answer longer than this is cut and refused
constexpr int kRedirectBound = 5;

const char kDav[] = "DAV:";
const char kCalDav[] = "urn:ietf:params:xml:ns:caldav";
const char kCardDav[] = "urn:ietf:params:xml:ns:carddav";

struct Collected {
  DavAnswer* answer;
  bool cut = false;
};

size_t TakeBody(char* data, size_t size, size_t n, void* to) {
  Collected* c = static_cast<Collected*>(to);
  const size_t bytes = size * n;
  if (c->answer->body.size() + bytes > kAnswerBound) {
    c->cut = true;
    return 0;  // libcurl ends the transfer
  }
  c->answer->body.append(data, bytes);
  return bytes;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t at = 0;
  while (at < s.size() && s[at] == ' ') ++at;
  return s.substr(at);
}

size_t TakeHeader(char* data, size_t size, size_t n, void* to) {
  DavAnswer* a = static_cast<Collected*>(to)->answer;
  const std::string line(data, size * n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    a->line = Trimmed(line);  // the last one wins (after a 100 Continue)
    a->location.clear();
  } else if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    a->location = Trimmed(line.substr(9));
  }
  return size * n;
}

// The text of a status line a server sent, shown in one line of our own.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200))
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return out;
}

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return "";
  std::string s = text;
  curl_free(text);
  return s;
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

std::string PropfindBody(const std::string& props) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:A=\"urn:ietf:params:xml:ns:carddav\"><D:prop>" +
         props + "</D:prop></D:propfind>";
}

std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
      out += ' ';
    else
      out += c;
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

std::string FirstHref(const std::vector<DavResource>& found, const std::string& property) {
  for (const DavResource& r : found)
    for (const auto& [name, href] : r.hrefs)
      if (name == property) return href;
  return "";
}

}  // namespace

DavClient::~DavClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::unique_ptr<DavClient> DavClient::Open(const DavLogin& login, std::string* why) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) {
    *why = "cannot start libcurl";
    return nullptr;
  }
  std::unique_ptr<DavClient> c(new DavClient);
  c->login_ = login;
  CURLU* u = curl_url();
  if (u == nullptr || curl_url_set(u, CURLUPART_URL, login.url.c_str(), 0) != CURLUE_OK) {
    if (u) curl_url_cleanup(u);
    *why = "the DAV URL is no URL";
    return nullptr;
  }
  const std::string scheme = UrlPart(u, CURLUPART_SCHEME);
  const std::string user = UrlPart(u, CURLUPART_USER, CURLU_URLDECODE);
  const bool hasPassword = !UrlPart(u, CURLUPART_PASSWORD).empty();
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  const std::string host = UrlPart(u, CURLUPART_HOST);
  const std::string port = UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string path = UrlPart(u, CURLUPART_PATH);
  curl_url_cleanup(u);
  if (hasPassword) {
    *why = "the DAV URL holds a password: give it in the password file or the environment";
    return nullptr;
  }
  if (scheme != "http" && scheme != "https") {
    *why = "the DAV URL must be http:// or https://";
    return nullptr;
  }
  if (login.requireTls && scheme != "https") {
    *why = "--require-tls: the DAV URL is not https://";
    return nullptr;
  }
  if (!user.empty() && c->login_.user.empty()) c->login_.user = user;
  if (path.empty()) path = "/";
  c->origin_ = scheme + "://" + host + ":" + port;
  c->login_.url = c->origin_ + path;
  if (!login.caFile.empty()) {
    // The system's certificates and the file's: CURLOPT_CAINFO alone would
    // trust the file's only.
    bool ok = false;
    const std::string extra = ReadFile(login.caFile, &ok);
    if (!ok || extra.empty()) {
      *why = "cannot read the certificate file " + login.caFile;
      return nullptr;
    }
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    const char* system = v->cainfo ? v->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    bool systemOk = false;
    c->caBundle_ = ReadFile(system, &systemOk);
    if (!systemOk) c->caBundle_.clear();
    c->caBundle_ += "\n" + extra;
  }
  c->curl_ = curl_easy_init();
  if (c->curl_ == nullptr) {
    *why = "cannot start libcurl";
    return nullptr;
  }
  return c;
}

bool DavClient::SameOrigin(const std::string& url) const {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool same = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
    same = UrlPart(u, CURLUPART_SCHEME) + "://" + UrlPart(u, CURLUPART_HOST) + ":" +
               UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
           origin_;
  curl_url_cleanup(u);
  return same;
}

std::string DavClient::Resolve(const std::string& base, const std::string& href) const {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    out = UrlPart(u, CURLUPART_URL);
  }
  curl_url_cleanup(u);
  return !out.empty() && SameOrigin(out) ? out : "";
}

DavAnswer DavClient::Send(const Request& request) {
  DavAnswer answer;
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);  // the connection stays in the handle's cache
  char error[CURL_ERROR_SIZE] = {0};
  Collected collected{&answer};
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue": a body is sent at once.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(login_.timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(login_.timeoutSeconds));
  if (!caBundle_.empty()) {
    curl_blob blob{caBundle_.data(), caBundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!login_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, login_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, login_.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pstfilter");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TakeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TakeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  if (std::strcmp(request.method, "GET") == 0) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode done = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (collected.cut) {
    answer.code = 0;
    answer.line =
        "the server's answer is longer than " + std::to_string(kAnswerBound >> 20) + " MiB";
    return answer;
  }
  if (done != CURLE_OK) {
    answer.code = 0;
    answer.line = error[0] ? error : curl_easy_strerror(done);
    return answer;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.code);
  answer.line = Printable(answer.line);
  return answer;
}

DavAnswer DavClient::Propfind(const std::string& url, int depth, const std::string& props,
                              std::string* at) {
  const bool followRedirects = at != nullptr;
  Request r;
  r.method = "PROPFIND";
  r.url = url;
  r.headers = {"Depth: " + std::to_string(depth), "Content-Type: application/xml; charset=utf-8"};
  r.body = PropfindBody(props);
  DavAnswer a = Send(r);
  for (int hop = 0; followRedirects && hop < kRedirectBound && a.code >= 301 && a.code <= 308 &&
                    a.code != 304 && !a.location.empty();
       ++hop) {
    r.url = Resolve(r.url, a.location);
    if (r.url.empty()) {
      a.code = 0;
      a.line = "the server sends us to another origin";
      return a;
    }
    a = Send(r);
  }
  if (at) *at = r.url;  // where the answer came from
  return a;
}

bool DavClient::Discover(std::string* calendarHome, std::string* addressBookHome, std::string* why,
                         bool* loginRefused) {
  *loginRefused = false;
  const std::string props =
      "<D:current-user-principal/><D:resourcetype/><C:calendar-home-set/>"
      "<A:addressbook-home-set/>";
  const std::string cup = std::string(kDav) + " current-user-principal";
  const std::string calHome = std::string(kCalDav) + " calendar-home-set";
  const std::string cardHome = std::string(kCardDav) + " addressbook-home-set";
  // A URL without a path: the well-known path first (RFC 6764), then the
  // URL itself.
  std::vector<std::string> starts;
  if (login_.url == origin_ + "/") starts.push_back(origin_ + "/.well-known/caldav");
  starts.push_back(login_.url);
  std::string lastLine;
  for (const std::string& start : starts) {
    std::string at;
    DavAnswer a = Propfind(start, 0, props, &at);
    if (a.code == 401) {
      *loginRefused = true;
      *why = login_.user.empty()
                 ? "the server asks for a login (" + a.line + "): give the user in the URL"
                 : "the server refused the user and password (" + a.line + ")";
      return false;
    }
    if (a.code == 0) {
      *why = "cannot reach " + start + ": " + a.line;
      return false;
    }
    std::vector<DavResource> found;
    if (a.code != 207 || !DavParseMultistatus(a.body, &found)) {
      lastLine = a.line;
      continue;
    }
    std::string cal = FirstHref(found, calHome), card = FirstHref(found, cardHome);
    const std::string principal = FirstHref(found, cup);
    if ((cal.empty() || card.empty()) && !principal.empty()) {
      const std::string p = Resolve(at, principal);
      if (p.empty()) {
        *why = "the server names a principal of another origin";
        return false;
      }
      DavAnswer b = Propfind(p, 0, props, nullptr);
      std::vector<DavResource> more;
      if (b.code == 207 && DavParseMultistatus(b.body, &more)) {
        if (cal.empty()) cal = FirstHref(more, calHome);
        if (card.empty()) card = FirstHref(more, cardHome);
      }
    }
    // No home set: the URL is the home itself.
    *calendarHome = cal.empty() ? at : Resolve(at, cal);
    *addressBookHome = card.empty() ? at : Resolve(at, card);
    if (calendarHome->empty() || addressBookHome->empty()) {
      *why = "the server names a home of another origin";
      return false;
    }
    for (std::string* home : {calendarHome, addressBookHome})
      if (home->back() != '/') *home += '/';
    return true;
  }
  *why = "no CalDAV or CardDAV home at " + login_.url + " (" + lastLine + ")";
  return false;
}

int DavClient::CollectionThere(const std::string& url, DavKind kind, std::string* why) {
  DavAnswer a = Propfind(url, 0, "<D:resourcetype/>", nullptr);
  if (a.code == 404) return 0;
  std::vector<DavResource> found;
  if (a.code != 207 || !DavParseMultistatus(a.body, &found) || found.empty()) {
    *why = "PROPFIND " + url + ": " + a.line;
    return -1;
  }
  const std::string type = kind == DavKind::kCalendar ? std::string(kCalDav) + " calendar"
                                                      : std::string(kCardDav) + " addressbook";
  if (Has(found.front().types, type)) return 1;
  *why = url + " is there and is no " + (kind == DavKind::kCalendar ? "calendar" : "address book");
  return -1;
}

bool DavClient::ListMembers(const std::string& url, std::vector<std::string>* names,
                            std::string* why) {
  DavAnswer a = Propfind(url, 1, "<D:resourcetype/>", nullptr);
  std::vector<DavResource> found;
  if (a.code != 207 || !DavParseMultistatus(a.body, &found)) {
    *why = "PROPFIND " + url + ": " + a.line;
    return false;
  }
  names->clear();
  for (const DavResource& r : found) {
    const std::string at = Resolve(url, r.href);
    if (at.empty() || at == url || at.back() == '/') continue;
    names->push_back(DavDecoded(at.substr(at.rfind('/') + 1)));
  }
  return true;
}

bool DavClient::MakeCollection(const std::string& url, DavKind kind, const std::string& displayName,
                               std::string* why) {
  Request r;
  r.url = url;
  r.headers = {"Content-Type: application/xml; charset=utf-8"};
  const std::string name = "<D:displayname>" + XmlText(displayName) + "</D:displayname>";
  if (kind == DavKind::kCalendar) {
    r.method = "MKCALENDAR";
    r.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>" +
        name +
        "<C:supported-calendar-component-set><C:comp name=\"VEVENT\"/><C:comp name=\"VTODO\"/>"
        "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
  } else {
    r.method = "MKCOL";
    r.body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:mkcol xmlns:D=\"DAV:\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
        "<D:resourcetype><D:collection/><A:addressbook/></D:resourcetype>" +
        name + "</D:prop></D:set></D:mkcol>";
  }
  DavAnswer a = Send(r);
  if (a.code == 201) return true;
  *why = std::string(r.method) + " " + url + ": " + a.line;
  return false;
}

DavPut DavClient::Put(const std::string& url, DavKind kind, const std::string& body,
                      std::string* why) {
  Request r;
  r.method = "PUT";
  r.url = url;
  r.headers = {"If-None-Match: *", kind == DavKind::kCalendar
                                       ? "Content-Type: text/calendar; charset=utf-8"
                                       : "Content-Type: text/vcard; charset=utf-8"};
  r.body = body;
  DavAnswer a = Send(r);
  if (a.code == 201 || a.code == 204 || a.code == 200) return DavPut::kMade;
  if (a.code == 412) return DavPut::kThere;
  *why = a.line;
  return a.code == 0 ? DavPut::kNotSent : DavPut::kRefused;
}

DavAnswer DavClient::Get(const std::string& url) {
  Request r;
  r.url = url;
  return Send(r);
}
