// What a library room (opening a store, extract --all, convert, batch)
// tells its caller: a code named for what happened, the signal of a stopped
// run, and a message the room left for the caller to say.  The rooms say
// nothing themselves: their lines go through the report callback the caller
// gives (StoreAccess::report, ConvertOptions::report, BatchOptions::say).
// The command line turns a status into an exit code (cli/exit_codes.h), the
// Python module into an exception (python/store_core.cpp).
#pragma once

#include <string>

enum class StatusCode {
  kOk,
  kFailed,             // anything else that stopped the work
  kUsage,              // the caller asked for something that cannot be done
  kNotAStore,          // not a store, unreadable, or it changed under the run
  kPasswordRefused,    // no password, or not the store's
  kNotFound,           // an input, item number or key not found
  kExtractFailed,      // an item or message file could not be written
  kListingIncomplete,  // the store walk passed something over
  kInterrupted,        // stopped by a signal (Status::signal)
};

struct Status {
  StatusCode code = StatusCode::kOk;
  int signal = 0;       // kInterrupted: the stop signal
  std::string message;  // kUsage: what was wrong, for the caller to say

  Status() = default;
  Status(StatusCode c) : code(c) {}  // NOLINT: a bare code is a status
  Status(StatusCode c, std::string m) : code(c), message(std::move(m)) {}
  static Status Interrupted(int sig) {
    Status s(StatusCode::kInterrupted);
    s.signal = sig;
    return s;
  }
  bool ok() const { return code == StatusCode::kOk; }
  bool operator==(StatusCode c) const { return code == c; }
  bool operator!=(StatusCode c) const { return code != c; }
};
