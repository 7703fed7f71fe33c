// pstfilter view: the store in a browser; the server is view/view_server.h's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/shown_text.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "view/view_server.h"
#include "view/view_store.h"

extern char** environ;

namespace {

const char kViewUsage[] =
    "usage: pstfilter view [--port N] [--open] [--index PATH] [--recovered] [options] STORE\n";

const char kViewHelp[] =
    "usage: pstfilter view [--port N] [--open] [--index PATH] [--recovered] [options] STORE\n"
    "\n"
    "Shows the store in a web browser: a server on 127.0.0.1 (this machine only)\n"
    "serves one page with the folder tree, the message list (sorted by date,\n"
    "sender, subject or size), each message as 'extract --format eml' makes it\n"
    "(its HTML in a sandboxed frame: no script runs and nothing remote is\n"
    "fetched unless asked for, for that message), its attachments and attached\n"
    "messages, appointments and contacts with their .ics / .vcf, every property\n"
    "of an item, and a search box over the store's full-text index.  The URL\n"
    "to open is printed on standard output; it carries a random token made for\n"
    "this run, without which the server answers nothing (403).  Ctrl-C stops it.\n"
    "\n"
    "options:\n"
    "  --port N               listen on port N (default: a free port)\n"
    "  --open                 open the URL in the default browser (xdg-open)\n"
    "  --index PATH           the search index file (default: under\n"
    "                         $XDG_CACHE_HOME/pstfilter/index, named by the store's\n"
    "                         hash); made on the first search, with its progress\n"
    "                         on the terminal and on the page\n"
    "  --recovered            also what can be recovered from the store (as 'list\n"
    "                         --recovered' finds it), in a folder Recovered with\n"
    "                         the former folders below it\n"
    "%s"
    "  -v, --verbose          report the variant, character set and counts on stderr\n"
    "  --help                 this text\n"
    "\n"
    "Keys in the page: j / k or the arrows move in the list, Enter opens the\n"
    "message, / goes to the search box.  The address names the folder and the\n"
    "item shown, so that a bookmark finds them again while the viewer runs.\n"
    "\n"
    "exit codes: 0 stopped by Ctrl-C or a stop signal, 1 the port cannot be\n"
    "            used or the listing stopped, 2 usage, 3 not a store or\n"
    "            unreadable, 4 password refused\n";

const CommandSyntax kViewSyntax = {"view", kViewUsage, kViewHelp, false};

// xdg-open URL, without a shell, not waited for.
void OpenInBrowser(const std::string& url) {
  pid_t pid = 0;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
    SayLine("cannot start xdg-open; open the URL by hand");
}

}  // namespace

int RunView(int argc, char** argv) {
  StoreAccess access;
  uint32_t port = 0;
  bool open = false;
  std::string indexPath;
  const int parsed = ParseCommandLine(
      argc, argv, kViewSyntax, &access, [&](ArgReader* args, std::string* message) {
        const std::string& name = args->name();
        std::string v;
        if (name == "--port") {
          if (!args->Value(&v) || !ParsePositive(v, &port) || port > 65535) {
            *message = "--port needs a port number from 1 to 65535";
            return OptionTaken::kBad;
          }
        } else if (name == "--open" && args->flag()) {
          open = true;
        } else if (name == "--recovered" && args->flag()) {
          access.listRecovered = true;
        } else if (name == "--index") {
          if (!args->Value(&v) || v.empty()) {
            *message = "--index needs a file path";
            return OptionTaken::kBad;
          }
          indexPath = v;
        } else {
          return OptionTaken::kNo;
        }
        return OptionTaken::kYes;
      });
  if (parsed >= 0) return parsed;

  // The stop signals are taken by one thread of their own, blocked in all
  // the others (the server's threads inherit the mask).
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::unique_ptr<ViewStore> store;
  const Status opened = ViewStore::Open(access, &store);
  if (!opened.ok()) {
    if (opened == StatusCode::kUsage) return UsageError(kViewSyntax, opened.message);
    if (!opened.message.empty()) SayLine(opened.message);
    return ExitCodeFor(opened);
  }
  ViewOptions options;
  options.token = NewViewToken();
  options.port = static_cast<uint16_t>(port);
  options.report = SayLine;
#ifdef PST_VIEW_SEARCH
  const std::string storePath = store->path();
  options.openIndex = [indexPath, storePath](std::unique_ptr<SearchIndex>* index) {
    std::string path = indexPath;
    if (path.empty()) {
      std::string sha256, error;
      if (!StoreSha256(storePath, &sha256, &error))
        return Status{StatusCode::kFailed, "the store cannot be read for its hash: " + error};
      path = DefaultIndexPath({sha256});
    }
    return OpenSearchIndex(path, index);
  };
#else
  (void)indexPath;
#endif
  ViewServer server(store.get(), options);
  std::string why;
  if (!server.Bind(&why)) {
    SayLine(why);
    return kExitFailure;
  }
  const std::string url = server.Url();
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  SayLine(ShownText(store->path()) + ": " + std::to_string(store->items().size()) +
          " items in the viewer; Ctrl-C stops it");
  if (open) OpenInBrowser(url);
  std::thread stopper([&server, stops] {
    int signal = 0;
    (void)sigwait(&stops, &signal);
    server.Stop();
  });
  server.Run();
  // Stopped by a signal: the stopper has ended; otherwise wake it.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return kExitOk;
}
