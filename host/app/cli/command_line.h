// What the commands share on the command line: walking their arguments,
// the options that say how to open a store, usage errors and --help.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "access/store_open.h"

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
  const char* name;            // "list"
  const char* usage;           // the usage line, printed after a usage error
  const char* help;            // --help: a printf format whose one %s takes kStoreAccessHelp
  bool severalStores = false;  // STORE... : more than one operand is taken
};
// Prints "pstfilter NAME: message" and the usage; returns kExitUsage.
int UsageError(const CommandSyntax& syntax, const std::string& message);
// "pstfilter: LINE" on stderr: where the command line puts a library room's
// report lines.
void SayLine(const std::string& line);
// Reads argv (the store's report lines go to SayLine): the one STORE operand, --help, the shared options, and the
// command's own options through `own` (kNo: not one of its options; kBad
// with *message: a usage error).  Returns -1 to go on, else the exit code.
int ParseCommandLine(int argc, char** argv, const CommandSyntax& syntax, StoreAccess* access,
                     const std::function<OptionTaken(ArgReader*, std::string* message)>& own);
