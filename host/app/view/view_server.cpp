#include "view/view_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/digests.h"
#include "export/extract_item.h"
#include "view/view_message.h"

using json = nlohmann::json;

std::string NewViewToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

namespace {

constexpr size_t kCachedMessages = 8;
constexpr uint32_t kMaxListPage = 1000;

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void NotFound(httplib::Response& res, const std::string& why) {
  res.status = 404;
  res.set_content(Dump(json{{"error", why}}), "application/json");
}

// An item's address: its key, then the part numbers of the attached
// messages down to it ("0x200024.3.0"); false for any other text.
bool ParseAddress(const std::string& text, uint64_t* key, std::vector<uint32_t>* path) {
  path->clear();
  size_t at = 0;
  bool first = true;
  while (true) {
    size_t end = text.find('.', at);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    if (piece.empty() || piece.size() > 18) return false;
    char* stop = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(piece.c_str(), &stop, first ? 16 : 10);
    if (errno != 0 || *stop != '\0' || (!first && (piece[0] < '0' || piece[0] > '9')) ||
        (first && piece.rfind("0x", 0) != 0))
      return false;
    if (first)
      *key = v;
    else if (v > 0xFFFF || path->size() >= 16)
      return false;
    else
      path->push_back(static_cast<uint32_t>(v));
    first = false;
    if (end == text.size()) return true;
    at = end + 1;
  }
}

// A file name for Content-Disposition: the name's own characters but
// controls, quotes and separators; RFC 5987 for the rest.
std::string Disposition(const std::string& name) {
  std::string plain, encoded;
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    const bool safe = std::isalnum(c) || std::strchr("-._ ()", c) != nullptr;
    plain += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/') ? static_cast<char>(c) : '_';
    if (safe && c != ' ') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  if (plain.empty()) plain = encoded = "attachment";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

const char* SortName(ViewSort s) {
  switch (s) {
    case ViewSort::kDate: return "date";
    case ViewSort::kSender: return "sender";
    case ViewSort::kSubject: return "subject";
    case ViewSort::kSize: return "size";
  }
  return "date";
}

}  // namespace

struct ViewServer::Impl {
  ViewStore* store;
  ViewOptions options;
  httplib::Server server;
  int port = 0;

  std::mutex cacheMutex;
  std::list<std::pair<uint64_t, std::shared_ptr<ViewMessage>>> cache;

  std::mutex searchMutex;
  std::unique_ptr<SearchIndex> index;
  std::string storeSha256;
  std::thread builder;
  std::atomic<bool> building{false}, built{false}, stopping{false};
  std::atomic<uint64_t> done{0}, listed{0};
  std::string searchError;

  bool Allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    const std::string& token = options.token;
    if (req.has_param("t") && SameSecret(req.get_param_value("t"), token)) return true;
    // A message's HTML and its pictures, by their message's key.
    static const std::regex part(R"(/api/item/([0-9A-Fa-fx.]+)/(html|part/[0-9]+))");
    std::smatch m;
    return req.has_param("k") && std::regex_match(req.path, m, part) &&
           SameSecret(req.get_param_value("k"), PartKey(m[1]));
  }

  // The key of one message's HTML and parts: a digest of the token and the
  // message's address.  The frame's address and the HTML's pictures carry it
  // instead of the token, so that what the HTML can read or send of itself
  // (a style sheet's attribute selectors, a referrer policy of its own, once
  // remote content is allowed) opens nothing but that message.
  std::string PartKey(const std::string& address) const {
    return Sha256Hex("view part key\n" + options.token + "\n" + address).substr(0, 32);
  }

  // The converted message of a listed item (a few kept).
  std::shared_ptr<ViewMessage> Message(uint64_t key, std::string* why) {
    {
      std::lock_guard<std::mutex> lock(cacheMutex);
      for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->first == key) {
          cache.splice(cache.begin(), cache, it);
          return it->second;
        }
    }
    std::string eml;
    if (!store->ItemFile(key, "eml", &eml, why)) return nullptr;
    auto message = std::make_shared<ViewMessage>();
    if (!ParseViewMessage(eml, message.get())) {
      *why = "the message could not be read back";
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache.emplace_front(key, message);
    if (cache.size() > kCachedMessages) cache.pop_back();
    return message;
  }

  // The message at an address, or an answer of 404 in *res.
  std::shared_ptr<ViewMessage> Addressed(const std::string& address, const ViewMessage** at,
                                         uint64_t* key, httplib::Response& res) {
    std::vector<uint32_t> path;
    std::string why = "no such item";
    std::shared_ptr<ViewMessage> top;
    if (ParseAddress(address, key, &path) && store->Find(*key) != nullptr)
      top = Message(*key, &why);
    *at = top ? MessageAt(*top, path) : nullptr;
    if (*at == nullptr) {
      NotFound(res, top ? "no such attached message" : why);
      return nullptr;
    }
    return top;
  }

  std::string Origin(const httplib::Request& req) const {
    return "http://" + req.get_header_value("Host");
  }

  // A route below /api/item/ADDRESS: the handler runs with the message at
  // the address (held while it runs), else the answer is 404.
  using ItemHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                         const std::string& address, uint64_t key,
                                         const ViewMessage& message)>;
  void ItemRoute(const std::string& below, ItemHandler handler) {
    server.Get("/api/item/([0-9A-Fa-fx.]+)" + below,
               [this, handler](const httplib::Request& req, httplib::Response& res) {
                 const std::string address = req.matches[1];
                 const ViewMessage* m = nullptr;
                 uint64_t key = 0;
                 const auto top = Addressed(address, &m, &key, res);
                 if (top) handler(req, res, address, key, *m);
               });
  }

  void Routes();
  void Search(const httplib::Request& req, httplib::Response& res);
};

void ViewServer::Impl::Routes() {
  auto page = [this](const std::string& name, const char* type) {
    return [name, type](const httplib::Request&, httplib::Response& res) {
      for (size_t i = 0; i < kPageFileCount; ++i)
        if (name == kPageFiles[i].name) {
          res.set_content(reinterpret_cast<const char*>(kPageFiles[i].data), kPageFiles[i].size,
                          type);
          return;
        }
      res.status = 404;
    };
  };
  server.Get("/", [this, page](const httplib::Request& req, httplib::Response& res) {
    page("index.html", "text/html; charset=utf-8")(req, res);
    // The page's own files are asked for with the token, as everything is.
    std::string html = res.body;
    for (size_t at; (at = html.find("@TOKEN@")) != std::string::npos;)
      html.replace(at, 7, options.token);
    res.set_content(html, "text/html; charset=utf-8");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
  });
  server.Get("/view.js", page("view.js", "text/javascript; charset=utf-8"));
  server.Get("/view.css", page("view.css", "text/css; charset=utf-8"));

  server.Get("/api/tree", [this](const httplib::Request&, httplib::Response& res) {
    json folders = json::array();
    for (const ViewFolder& f : store->folders())
      folders.push_back({{"name", f.name}, {"parent", f.parent}, {"count", f.items.size()},
                         {"children", f.children}});
    res.set_content(Dump(json{{"store", store->path()},
                              {"items", store->items().size()},
                              {"folders", folders}}),
                    "application/json");
  });

  server.Get("/api/list", [this](const httplib::Request& req, httplib::Response& res) {
    const uint64_t folder = std::strtoull(req.get_param_value("folder").c_str(), nullptr, 10);
    if (folder >= store->folders().size()) {
      NotFound(res, "no such folder");
      return;
    }
    ViewSort sort = ViewSort::kDate;
    for (ViewSort s : {ViewSort::kDate, ViewSort::kSender, ViewSort::kSubject, ViewSort::kSize})
      if (req.get_param_value("sort") == SortName(s)) sort = s;
    const bool descending = req.get_param_value("order") != "asc";
    const std::vector<uint32_t>& order = store->Sorted(static_cast<uint32_t>(folder), sort);
    const uint64_t offset = std::strtoull(req.get_param_value("offset").c_str(), nullptr, 10);
    uint64_t limit = std::strtoull(req.get_param_value("limit").c_str(), nullptr, 10);
    if (limit == 0 || limit > kMaxListPage) limit = kMaxListPage;
    json rows = json::array();
    for (uint64_t i = offset; i < order.size() && i < offset + limit; ++i) {
      const ViewItem& it = store->items()[order[descending ? order.size() - 1 - i : i]];
      rows.push_back({{"key", KeyText(it.key)}, {"subject", it.subject}, {"sender", it.sender},
                      {"to", it.to}, {"date", it.date}, {"size", it.size}, {"kind", it.kind},
                      {"recovered", it.recovered},
                      {"attachment", (it.flags & 0x10) != 0}});
    }
    res.set_content(Dump(json{{"total", order.size()}, {"offset", offset}, {"rows", rows}}),
                    "application/json");
  });

  ItemRoute("", [this](const httplib::Request&, httplib::Response& res,
                       const std::string& address, uint64_t key, const ViewMessage& m) {
    const ViewItem& item = *store->Find(key);
    const bool attached = address.find('.') != std::string::npos;
    json headers = json::array();
    for (const auto& [name, value] : m.headers) headers.push_back({name, value});
    json parts = json::array();
    for (size_t i = 0; i < m.parts.size(); ++i) {
      const ViewPart& p = m.parts[i];
      parts.push_back({{"index", i}, {"name", p.name}, {"type", p.type}, {"size", p.bytes.size()},
                       {"contentId", p.contentId},
                       {"message", p.message ? address + "." + std::to_string(i) : ""}});
    }
    // The HTML bodies are documents of their own (/html?n=N); the text ones
    // come here.
    json bodies = json::array();
    for (const ViewBody& b : m.bodies)
      bodies.push_back(b.html ? json{{"html", true}} : json{{"html", false}, {"text", b.content}});
    json files = json::array();
    files.push_back("eml");
    if (!attached) {
      files.push_back("msg");
      if (item.kind == "appointment" || item.kind == "task") files.push_back("ics");
      if (item.kind == "contact") files.push_back("vcf");
    }
    res.set_content(Dump(json{{"address", address}, {"key", KeyText(key)}, {"kind", attached ? "note" : item.kind},
                              {"recovered", attached ? "" : item.recovered},
                              {"subject", m.subject}, {"from", m.from}, {"to", m.to},
                              {"cc", m.cc}, {"date", m.date}, {"headers", headers},
                              {"bodies", bodies},
                              {"parts", parts}, {"files", files}, {"attached", attached},
                              {"htmlKey", PartKey(address)}}),
                    "application/json");
  });

  ItemRoute("/html", [this](const httplib::Request& req, httplib::Response& res,
                            const std::string& address, uint64_t, const ViewMessage& m) {
    const std::string base = "/api/item/" + address + "/part/";
    const uint64_t n = std::strtoull(req.get_param_value("n").c_str(), nullptr, 10);
    if (n >= m.bodies.size() || !m.bodies[n].html) {
      NotFound(res, "no such HTML body");
      return;
    }
    const std::string html = RewriteCidReferences(m.bodies[n].content, m, [&](size_t i) {
      return base + std::to_string(i) + "?inline=1&k=" + PartKey(address);
    });
    const bool remote = req.get_param_value("remote") == "1";
    // The parts' own URLs, on the origin the page was reached by.
    const std::string images = remote ? "* data:" : Origin(req) + base;
    const std::string styles = remote ? "* 'unsafe-inline'" : "'unsafe-inline'";
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; img-src " + images + "; style-src " + styles +
                       (remote ? "; font-src * data:" : "") +
                       "; sandbox; base-uri 'none'; form-action 'none'; frame-ancestors 'self'");
    res.set_content(html, "text/html; charset=utf-8");
  });

  ItemRoute(R"(/part/([0-9]+))", [](const httplib::Request& req, httplib::Response& res,
                                     const std::string&, uint64_t, const ViewMessage& m) {
    const uint64_t n = std::strtoull(req.matches[2].str().c_str(), nullptr, 10);
    if (n >= m.parts.size()) {
      NotFound(res, "no such part");
      return;
    }
    const ViewPart& p = m.parts[n];
    // Pictures the HTML shows are images by their own type; everything
    // else is a download whose type the browser never guesses.
    const bool picture = req.get_param_value("inline") == "1" && p.type.rfind("image/", 0) == 0 &&
                         p.type != "image/svg+xml";
    std::string name = p.name;
    if (p.message && name.find(".eml") == std::string::npos) name += ".eml";
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    if (!picture) res.set_header("Content-Disposition", Disposition(name));
    res.set_content(p.bytes, picture ? p.type : p.message ? "message/rfc822"
                                                          : "application/octet-stream");
  });

  server.Get(R"(/api/item/(0x[0-9A-Fa-f]+)/props)", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
    const uint64_t key = std::strtoull(req.matches[1].str().c_str(), nullptr, 16);
    std::string msg, why = "no such item";
    std::vector<ViewProperty> props;
    if (store->Find(key) == nullptr || !store->ItemFile(key, "msg", &msg, &why) ||
        !MessageProperties(msg, &props, &why)) {
      NotFound(res, why);
      return;
    }
    json rows = json::array();
    char tag[16];
    for (const ViewProperty& p : props) {
      std::snprintf(tag, sizeof tag, "0x%08X", p.tag);
      rows.push_back({{"where", p.where}, {"tag", tag}, {"name", p.name}, {"type", p.type},
                      {"value", p.value}});
    }
    res.set_content(Dump(json{{"properties", rows}}), "application/json");
  });

  server.Get(R"(/api/file/([0-9A-Fa-fx.]+)\.(eml|msg|ics|vcf))", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
    const std::string address = req.matches[1], format = req.matches[2];
    uint64_t key = 0;
    std::vector<uint32_t> path;
    std::string bytes, why = "no such item";
    bool made = false;
    if (ParseAddress(address, &key, &path) && store->Find(key) != nullptr) {
      if (path.empty()) {
        made = store->ItemFile(key, format, &bytes, &why);
      } else if (format == "eml") {
        // An attached message: its part of the parent's Internet message.
        const std::vector<uint32_t> parent(path.begin(), path.end() - 1);
        const auto top = Message(key, &why);
        const ViewMessage* m = top ? MessageAt(*top, parent) : nullptr;
        if (m != nullptr && path.back() < m->parts.size() && m->parts[path.back()].message) {
          bytes = m->parts[path.back()].bytes;
          made = true;
        }
      }
    }
    if (!made) {
      NotFound(res, why);
      return;
    }
    const ViewItem& item = *store->Find(key);
    std::string name = item.subject.empty() ? KeyText(key) : item.subject;
    if (name.size() > 100) name.resize(100);
    res.set_header("Content-Disposition", Disposition(name + "." + format));
    res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    res.set_content(bytes, "application/octet-stream");
  });

  server.Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
    Search(req, res);
  });
}

void ViewServer::Impl::Search(const httplib::Request& req, httplib::Response& res) {
  if (!options.openIndex) {
    res.status = 501;
    res.set_content(Dump(json{{"error", "this viewer has no search index"}}), "application/json");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(searchMutex);
    if (!built && !building) {
      // The index is opened and this store added to it once, on a thread of
      // its own; the page asks again until it is ready.
      building = true;
      builder = std::thread([this] {
        std::unique_ptr<SearchIndex> opened;
        Status status = options.openIndex(&opened);
        IndexedStore added;
        uint64_t lastSaid = 0;
        if (status.ok())
          status = opened->AddStore(store->access(), [this, &lastSaid](uint64_t d, uint64_t l) {
            done = d;
            listed = l;
            if (options.report && (d - lastSaid >= 1000 || d == l)) {
              lastSaid = d;
              options.report("indexing: " + std::to_string(d) + " of " + std::to_string(l));
            }
            return !stopping;  // a viewer stopped while it indexes stops the index too
          }, &added);
        std::lock_guard<std::mutex> lock(searchMutex);
        if (status.ok()) {
          index = std::move(opened);
          storeSha256 = added.sha256;
        } else {
          searchError = status.message.empty() ? "the index could not be made" : status.message;
        }
        built = true;
        building = false;
      });
    }
    if (!built) {
      res.status = 202;
      res.set_content(Dump(json{{"building", true}, {"done", done.load()}, {"listed", listed.load()}}),
                      "application/json");
      return;
    }
  }
  if (!index) {
    res.status = 500;
    res.set_content(Dump(json{{"error", searchError}}), "application/json");
    return;
  }
  SearchQuery query;
  query.text = req.get_param_value("q");
  query.offset = static_cast<uint32_t>(std::strtoul(req.get_param_value("offset").c_str(), nullptr, 10));
  SearchResult result;
  const Status status = index->Search(query, &result);
  if (!status.ok()) {
    res.status = 400;
    res.set_content(Dump(json{{"error", status.message}}), "application/json");
    return;
  }
  json hits = json::array();
  for (const SearchHit& h : result.hits) {
    // The index may hold other stores too: this viewer shows its own.
    if ((!storeSha256.empty() && h.storeSha256 != storeSha256) || store->Find(h.key) == nullptr)
      continue;
    hits.push_back({{"key", KeyText(h.key)}, {"folder", h.folder}, {"subject", h.subject},
                    {"sender", h.from}, {"to", h.to}, {"date", h.date}, {"size", h.size},
                    {"attachment", h.hasAttachment}, {"snippet", h.snippet}});
  }
  res.set_content(Dump(json{{"total", result.total}, {"hits", hits}}), "application/json");
}

ViewServer::ViewServer(ViewStore* store, ViewOptions options) : impl_(new Impl) {
  impl_->store = store;
  impl_->options = std::move(options);
  Impl* impl = impl_.get();
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  impl->server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"Cache-Control", "no-store"},
                                    {"X-Frame-Options", "SAMEORIGIN"}});
  impl->server.set_pre_routing_handler([impl](const httplib::Request& req,
                                              httplib::Response& res) {
    if (impl->Allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every answer without a policy of its own (the JSON, the files, the
  // errors) gets one that lets nothing run or load, wherever it is opened.
  impl->server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.has_header("Content-Security-Policy"))
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; sandbox; frame-ancestors 'none'");
  });
  impl->Routes();
}

ViewServer::~ViewServer() {
  Stop();
  if (impl_->builder.joinable()) impl_->builder.join();
}

bool ViewServer::Bind(std::string* why) {
  Impl& i = *impl_;
  if (i.options.token.size() < 32) {
    *why = "no random token could be made";
    return false;
  }
  if (i.options.port == 0) {
    i.port = i.server.bind_to_any_port("127.0.0.1");
  } else if (i.server.bind_to_port("127.0.0.1", i.options.port)) {
    i.port = i.options.port;
  } else {
    i.port = -1;
  }
  if (i.port <= 0) {
    *why = "cannot listen on 127.0.0.1" +
           (i.options.port != 0 ? ":" + std::to_string(i.options.port) : std::string()) + ": " +
           std::strerror(errno);
    return false;
  }
  return true;
}

uint16_t ViewServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string ViewServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?t=" + impl_->options.token;
}

void ViewServer::Run() { (void)impl_->server.listen_after_bind(); }

void ViewServer::Stop() {
  impl_->stopping = true;
  impl_->server.stop();
}
