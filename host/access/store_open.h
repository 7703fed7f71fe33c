// Opening a store as every command does: the options that say how (the
// password source, code page, verbosity), the session they make, and the
// messages and exit codes for a store that does not open or a password
// that is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/session.h"
#include "streams/store_header.h"
#include "text/output_format.h"

struct StoreAccess {
  std::optional<std::string> passwordFile;
  bool passwordStdin = false;
  bool skipPasswordCheck = false;
  std::optional<uint32_t> codepage;
  bool verbose = false;
  bool knownNamedOnly = false;  // extract: global option UT_OPTION_KNOWN_NAMED_ONLY
  std::string store;
  std::vector<std::string> stores;  // every STORE operand, in order (store is the first)
};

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
  // The decoder for the listed items; settles a pending code page first.
  TextDecoder& ItemDecoder();
};

// " (status N)" with --verbose, else "": the filter's status code after a
// message that says what it means.
std::string StatusSuffix(bool verbose, int32_t status);
// What a status of VwStreamOpen means, in words; a code without a known
// meaning is told by its number.
std::string OpenStatusMessage(int32_t status, bool verbose);

// Recognises the store, loads the filter and opens the store with the
// password source the options give; on failure prints why and returns the
// exit code, else returns -1.  A password file that cannot be read is a
// usage error: *usage gets the message and the result is kExitUsage.
int OpenStoreForCommand(const StoreAccess& access, OpenedStore* out, std::string* usage);
