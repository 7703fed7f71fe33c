// A CalDAV and CardDAV client (RFC 4791, RFC 6352) on libcurl, as much of
// it as an upload needs: the homes found from a URL (RFC 6764 well-known
// paths, current-user-principal, the home sets), calendars and address
// books made (MKCALENDAR, extended MKCOL of RFC 5689), items PUT when they
// are not there yet.  One connection, kept between requests.
//
// What the server says is hostile input as much as the store: its hrefs
// are followed only to the origin of the URL given (the password goes
// nowhere else), its redirects likewise, its answers are read up to a bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct DavLogin {
  std::string url;  // http:// or https://; a user in it is taken, a password refused
  std::string user;
  std::string password;  // never in a URL, a message or a log
  std::string caFile;    // a certificate to trust besides the system's
  bool requireTls = false;
  int timeoutSeconds = 60;  // to connect, and the longest time without a byte
};

// How a request ended.  `code` 0: no answer (`line` says why, libcurl's words).
struct DavAnswer {
  long code = 0;
  std::string line;  // "HTTP/1.1 412 Precondition Failed", or the transport's error
  std::string body;
  std::string location;
};

enum class DavKind { kCalendar, kAddressBook };

enum class DavPut { kMade, kThere, kRefused, kNotSent };

class DavClient {
 public:
  ~DavClient();
  // Checks the URL; no request yet.  Null with *why.
  static std::unique_ptr<DavClient> Open(const DavLogin& login, std::string* why);

  // The calendar and address-book homes (absolute URLs, '/' at the end),
  // from the URL: its well-known paths when it names no path, the
  // principal's home sets, else the URL itself as the home.  false with
  // *why; *loginRefused when the server refused the user and password.
  bool Discover(std::string* calendarHome, std::string* addressBookHome, std::string* why,
                bool* loginRefused);

  // Whether the collection at `url` is there: 1 there and of `kind`, 0 not
  // there, -1 (with *why) an error or a resource of another kind.
  int CollectionThere(const std::string& url, DavKind kind, std::string* why);
  // The names of the resources in the collection at `url` (its members'
  // last path segments, percent-decoded); false with *why.
  bool ListMembers(const std::string& url, std::vector<std::string>* names, std::string* why);
  // MKCALENDAR / extended MKCOL of a collection named `displayName`.
  bool MakeCollection(const std::string& url, DavKind kind, const std::string& displayName,
                      std::string* why);
  // PUT with If-None-Match: *: made, there already (412), refused with the
  // server's status line in *why, or not sent (no answer: libcurl's words).
  DavPut Put(const std::string& url, DavKind kind, const std::string& body, std::string* why);
  DavAnswer Get(const std::string& url);

  // `href` (an absolute path or URL from the server) as an absolute URL of
  // our origin; empty when it is of another origin or not a URL.
  std::string Resolve(const std::string& base, const std::string& href) const;

  struct Request {
    const char* method = "GET";
    std::string url;
    std::vector<std::string> headers;
    std::string body;
  };
  DavAnswer Send(const Request& request);

 private:
  DavClient() = default;
  bool SameOrigin(const std::string& url) const;
  // Redirects followed (to our origin) when `at` is given: where the answer came from.
  DavAnswer Propfind(const std::string& url, int depth, const std::string& props, std::string* at);

  DavLogin login_;
  std::string origin_;  // "https://host:port"
  std::string caBundle_;
  void* curl_ = nullptr;
};

// What a PROPFIND's multistatus said of one resource: its href, its
// resource types ("DAV: collection", "urn:ietf:params:xml:ns:caldav
// calendar") and the hrefs inside each property found ("DAV:
// current-user-principal"), as 200 propstats gave them.
struct DavResource {
  std::string href;
  std::vector<std::string> types;
  std::vector<std::pair<std::string, std::string>> hrefs;  // (property, href)
  std::string displayName;
};
// Parsed without the network or entities; false when it is no multistatus.
bool DavParseMultistatus(const std::string& xml, std::vector<DavResource>* out);

// The name of an item's resource in its collection from its UID and
// extension (".ics"): the UID percent-encoded, the same on every run; a UID
// a server could take for a path (a '/' or '\', a leading dot, a control,
// bytes beyond ASCII) or longer than a name should be, a digest of it.
std::string DavResourceName(const std::string& uid, const std::string& extension);
// A path segment with its %XX sequences decoded (the others kept).
std::string DavDecoded(const std::string& segment);
// A collection's name below its home from the store folder's path: the
// folder's name in letters, digits and '-', with a digest of the path and
// the kind so that two folders never share one.
std::string DavCollectionName(const std::vector<std::string>& path, DavKind kind);
