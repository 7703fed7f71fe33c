// pstfilter extract --all: the whole store as a folder tree of message
// files, with a manifest and a summary: the listing streamed into a pool of
// worker processes (extract_all.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/store_open.h"
#include "base/digests.h"
#include "formats/format_table.h"
#include "vcard/contact_card.h"

class ExportSink;
struct SinkSetting;

struct ExtractAllOptions {
  StoreAccess access;
  std::string output;  // DIR
  uint32_t jobs = 0;   // 0: the number of cores, at most 8
  bool resume = false;
  bool retryFailed = false;  // --resume: also the items whose worker died before
  bool quiet = false;
  // Where the progress bar is drawn unless quiet (the command line: stderr
  // on a terminal); null: none.
  FILE* progressOut = nullptr;
  bool storeHash = true;             // summary.json's store_bytes and store_sha256 (null without)
  std::string writer = "cfb";        // MakeMessageFileService's name
  unsigned hashes = kHashSha256;     // --hash: the digests of the files and the store
  bool portableNames = false;        // OutputTreePlan's `portable`
  FormatId format = FormatId::kMsg;  // per item: MakeExportService; per folder: mailbox_output.h
  VcardVersion vcard = VcardVersion::k40;  // contacts' and lists' vCard (vcf, auto, folder files)
  // mbox, maildir, auto: hidden items (free/busy data, views, configuration:
  // item_rendering.h) are written too; unset, they are left out, their
  // manifest lines "skipped" and summary.json counting them ("skipped").
  bool hiddenItems = false;
  // Calendars and contacts also as DIR/<folder path>.ics / .vcf beside the
  // mail folders or folders (folder_files.h); unset: on for mbox, maildir
  // and auto, the only formats that take them.
  std::optional<bool> folderFiles;
  // mbox, maildir and auto: the folders from the store's name down, as the
  // listing names them (--folder-root store), not from the top of its
  // visible tree (folder_root.h).
  bool storeFolderRoot = false;
  // Called in the main process as items finish: items done and items
  // listed so far (the total once the listing has ended).  Answering false
  // stops the run as an interrupt does.  Null: none.
  std::function<bool(uint64_t done, uint64_t listed)> progress;
  // Empty: the workers are forked.  Else they are started by exec of this
  // program, which hands its arguments to RunExtractAllWorker: for a caller
  // with threads of its own (a Python interpreter), whose locks a forked
  // worker would keep held for ever.
  std::vector<std::string> workerCommand;
  // A destination of the caller's (a server: upload) in place of the
  // format's own sink (MakeExportSink, export/sink.h); the items are still
  // converted as `format`, and DIR keeps the manifest and the summary.
  std::function<std::unique_ptr<ExportSink>(const SinkSetting&)> makeSink;
};

// The run's messages go through options.access.report (store_open.h); a
// usage error's, unreported, is the status's message.
Status RunExtractAll(const ExtractAllOptions& options);

// The body of a worker started by exec (ExtractAllOptions::workerCommand):
// `fds` are the descriptor numbers the run appended to the command.
// Returns the process's exit status.
int RunExtractAllWorker(const std::vector<std::string>& fds);
