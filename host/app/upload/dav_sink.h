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
  std::string url;       // --dav URL: http:// or https://, a user in it or `user`
  std::string user;
  std::string password;  // the server's, read by the command; never said or stored
  std::string caFile;    // --ca-file: a certificate to trust besides the system's
  bool requireTls = false;
  bool dryRun = false;   // say what would be made and PUT, change nothing
  int timeoutSeconds = 60;
  // The run's lines (progress, refusals per item); never the password.
  std::function<void(const std::string& line)> report;
};

// Null when the server cannot be reached or refuses the login; `why` says so.
std::unique_ptr<ExportSink> MakeDavSink(const SinkSetting& setting, const DavTarget& target,
                                        std::string* why);
