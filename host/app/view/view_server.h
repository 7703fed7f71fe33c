// pstfilter view: the store through an HTTP server on the loopback
// interface, for one person's browser.  One page (page/, built into the
// program) and the JSON and files it asks for.
//
// What a request must carry, or it gets 403 and nothing else:
//   - the run's token (128 bits from the system's random source), as the
//     URL's `t` parameter (the page adds it to everything it asks for),
//     compared in constant time: another user of the machine who finds the
//     port reads nothing.  No cookie holds it: a cookie of 127.0.0.1 is
//     sent to every port of it, so to whatever else listens there;
//   - a Host header of 127.0.0.1:PORT or localhost:PORT: a page of another
//     site whose name is made to resolve to 127.0.0.1 (DNS rebinding) is
//     refused.
// A message's pictures carry instead the key of that message's parts
// (a digest of the token and the message), which opens only those.
// No response carries CORS headers; every one is nosniff, no-referrer and
// not cached.  A message's HTML goes out as a document of its own with a
// Content-Security-Policy that allows no script and no fetch but the
// message's own parts (its cid: pictures, rewritten to their part URLs),
// and the page shows it in an <iframe sandbox>; remote pictures and style
// sheets only when the person asks for them, for that message.
// Attachments are downloads (Content-Disposition: attachment).  Keys are
// those the listing holds and parts those the message has: anything else
// is 404.  Requests are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "search/search_index.h"
#include "view/view_store.h"

struct ViewOptions {
  std::string token;  // hexadecimal; NewViewToken()
  uint16_t port = 0;  // 0: a free port
  // The search index, opened on the first search (null: the viewer has
  // no search, and the box says so).
  std::function<Status(std::unique_ptr<SearchIndex>* index)> openIndex;
  // Lines for the terminal (the index's progress); never a request.
  std::function<void(const std::string& line)> report;
};

// 16 bytes of getrandom(2) as 32 hexadecimal digits; "" when the system
// gives none.
std::string NewViewToken();

class ViewServer {
 public:
  ViewServer(ViewStore* store, ViewOptions options);
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Binds 127.0.0.1 on the port; false with *why when it cannot.
  bool Bind(std::string* why);
  uint16_t port() const;
  // "http://127.0.0.1:PORT/?t=TOKEN"
  std::string Url() const;
  // Serves until Stop (from another thread or a signal's thread).
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The files of the page, built into the program (view_page.cpp, made from
// page/ by the build).
struct PageFile {
  const char* name;  // "view.js"
  const unsigned char* data;
  size_t size;
};
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;
