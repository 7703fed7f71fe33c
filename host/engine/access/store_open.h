// Opening a store as every command does: the options that say how (the
// password source, code page, verbosity), the session they make, and the
// messages and statuses for a store that does not open or a password that
// is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "session/session.h"
#include "streams/store_header.h"
#include "text/output_format.h"

struct StoreAccess {
  std::optional<std::string> passwordFile;
  bool passwordStdin = false;
  bool skipPasswordCheck = false;
  std::optional<uint32_t> codepage;
  bool verbose = false;
  bool knownNamedOnly = false;    // extract: global option UT_OPTION_KNOWN_NAMED_ONLY
  bool listEmptyFolders = false;  // global option UT_OPTION_LIST_EMPTY_FOLDERS (sink.onFolder)
  bool listRecovered = false;     // global option UT_OPTION_LIST_RECOVERED (ListedItem::recovered)
  std::string store;
  std::vector<std::string> stores;  // every STORE operand, in order (store is the first)
  // A password a program gives (the Python module), answered once as a
  // password file's line is; the command line never takes one.
  std::optional<std::string> password;
  bool promptOnTerminal = true;  // no source given: ask on a terminal
  std::string library;           // the filter library; "" = DefaultFilterLibraryPath()
  // How a caller gives a password, for the message of a store that asks
  // for one and was given none.
  std::string passwordAdvice =
      "give it with --password-file FILE or --password-stdin (or open it with "
      "--skip-password-check)";
  // Where the messages of the open (and of extract --all) go, one line
  // each without the "pstfilter: " in front; null: nowhere.
  std::function<void(const std::string& line)> report;
};

// A message line through access.report (none: dropped).
void ReportLine(const StoreAccess& access, const std::string& line);

// The session options the access asks for, all but the password source.
SessionOptions SessionOptionsFor(const StoreAccess& access);

// An ANSI store: the property that gave its code page, as "PidTagMessageLocaleId
// 1041 of the first listed message"; "" when none did.
std::string CodepageSourceText(const HostSession& session);
// Why the text is read as the code page it is, for --verbose.
std::string CodepageReasonText(const HostSession& session, bool usable);

struct OpenedStore {
  std::unique_ptr<HostSession> session;
  StoreRecognition recognition;
  TextDecoder decoder;
  // An ANSI store opened without --codepage whose open did not say its code
  // page: the first listed item settles it (ItemDecoder).
  bool codepagePending = false;
  bool verbose = false;
  std::string store;
  // The status of VwStreamOpen (-1: the file could not be opened as a
  // stream; 0 also when the open was not reached).
  int32_t openStatus = 0;
  // The open's report (StoreAccess::report), for the lines said later.
  std::function<void(const std::string& line)> report;
  // The decoder for the listed items; settles a pending code page first.
  TextDecoder& ItemDecoder();
};

// " (status N)" with --verbose, else "": the filter's status code after a
// message that says what it means.
std::string StatusSuffix(bool verbose, int32_t status);
// What a status of VwStreamOpen means, in words; a code without a known
// meaning is told by its number.
std::string OpenStatusMessage(int32_t status, bool verbose);

// "3 folders and 12 rows could not be read": what the walk passed over
// (the words of the listing's warning), or "" when nothing.
std::string WalkSkipsText(const PstWalkSkips& skips);

// Recognises the store, loads the filter and opens the store with the
// password source the options give; on failure reports why and returns
// what happened, else kOk.  A password file that cannot be read is a usage
// error: *usage and the status's message get the message, unreported.
Status OpenStoreForCommand(const StoreAccess& access, OpenedStore* out, std::string* usage);
