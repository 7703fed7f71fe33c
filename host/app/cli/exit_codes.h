// The exit codes of the commands, and the one table that turns a library
// room's status (base/status.h) into one.
#pragma once

#include "base/status.h"

enum ExitCode {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitNotStore = 3,
  kExitPassword = 4,
  kExitNotFound = 5,       // extract: an item number or key not found
  kExitExtractFailed = 6,  // extract: a message file could not be written
  kExitIncomplete = 7,     // list --strict: the store walk passed something over
  kExitInterrupted = 130,  // extract: stopped by an interrupt
};

// A stopped run ends with 128 + its signal.
inline int ExitCodeFor(const Status& status) {
  switch (status.code) {
    case StatusCode::kOk: return kExitOk;
    case StatusCode::kFailed: return kExitFailure;
    case StatusCode::kUsage: return kExitUsage;
    case StatusCode::kNotAStore: return kExitNotStore;
    case StatusCode::kPasswordRefused: return kExitPassword;
    case StatusCode::kNotFound: return kExitNotFound;
    case StatusCode::kExtractFailed: return kExitExtractFailed;
    case StatusCode::kListingIncomplete: return kExitIncomplete;
    case StatusCode::kInterrupted:
      return status.signal > 0 ? 128 + status.signal : kExitInterrupted;
  }
  return kExitFailure;
}
