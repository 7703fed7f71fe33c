// What the commands that open a store share: reading their arguments, the
// options that say how to open the store (password, code page, verbosity),
// and opening it through a host session with the messages and exit codes
// every command gives for an unreadable store or a refused password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output_format.h"
#include "session.h"
#include "store_header.h"

// Walks argv: options (with "--name=value" or "--name value"), "--" ending
// them, and operands.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // Moves to the next argument; false at the end.
  bool Next();
  // The argument is an operand (not an option, or after "--").
  bool operand() const { return operand_; }
  const std::string& arg() const { return arg_; }    // as given
  const std::string& name() const { return name_; }  // the option without "=value"
  // The option's value, inline or the next argument; false when missing.
  bool Value(std::string* out);
  // True when the option carried no inline value (a flag takes none).
  bool flag() const { return !inlineValue_; }

 private:
  int argc_;
  char** argv_;
  int i_ = -1;
  bool ended_ = false;
  bool operand_ = false;
  std::string arg_, name_;
  std::optional<std::string> inlineValue_;
};

// A decimal number from 1 to 2^32 - 1.
bool ParsePositive(const std::string& text, uint32_t* out);
// A decimal or 0x-hexadecimal number from 0 to max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out);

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

enum class OptionTaken { kNo, kYes, kBad };
// Takes the reader's option when it is one of the shared ones; kBad with
// *message for a usage error.
OptionTaken TakeStoreAccessOption(ArgReader* args, StoreAccess* access, std::string* message);
// The usage errors of the shared options once all are read ("" = none).
std::string CheckStoreAccess(const StoreAccess& access);

// The help lines of the shared options, for a command's --help.
// (The text of --codepage there names the default: Windows-1252.)
extern const char kStoreAccessHelp[];

// How a store command is called: pstfilter NAME [options] STORE.
struct CommandSyntax {
  const char* name;   // "list"
  const char* usage;  // the usage line, printed after a usage error
  const char* help;   // --help: a printf format whose one %s takes kStoreAccessHelp
  bool severalStores = false;  // STORE... : more than one operand is taken
};
// Prints "pstfilter NAME: message" and the usage; returns kExitUsage.
int UsageError(const CommandSyntax& syntax, const std::string& message);
// Reads argv: the one STORE operand, --help, the shared options, and the
// command's own options through `own` (kNo: not one of its options; kBad
// with *message: a usage error).  Returns -1 to go on, else the exit code.
int ParseCommandLine(int argc, char** argv, const CommandSyntax& syntax, StoreAccess* access,
                     const std::function<OptionTaken(ArgReader*, std::string* message)>& own);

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
