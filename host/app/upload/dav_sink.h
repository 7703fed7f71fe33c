// pstfilter upload --dav: the calendars and contacts of a store to a CalDAV
// and CardDAV server.  The run is extract --all's (export/extract_all.h)
// with this sink in place of the format's own: each store folder with
// calendar items becomes a calendar collection, each contacts folder an
// address book, each item is PUT as --format ics / vcf writes it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "export/sink.h"

struct DavTarget {
  std::string url;  // --dav URL: http:// or https://, a user in it or `user`
  std::string user;
  std::string password;  // the server's, read by the command; never said or stored
  std::string caFile;    // --ca-file: a certificate to trust besides the system's
  bool requireTls = false;
  bool dryRun = false;  // say what would be made and PUT, change nothing
  int timeoutSeconds = 60;
  // The run's lines (progress, refusals per item); never the password.
  std::function<void(const std::string& line)> report;
};

// Why MakeDavSink gave no sink, for the caller's exit code.
enum class DavFailure { kNone, kUsage, kUnreachable, kLoginRefused };

// Null when the server cannot be reached or refuses the login; `why` says
// so, and `failure` (when given) which of them it was.  The run that takes
// the sink converts with format auto (each item in its own form) and no
// folder files: the .ics and .vcf items are PUT, the others skipped.  The
// files stay in DIR as the record of what was sent.
std::unique_ptr<ExportSink> MakeDavSink(const SinkSetting& setting, const DavTarget& target,
                                        std::string* why, DavFailure* failure = nullptr);
