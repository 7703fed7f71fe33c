// The exit codes of the commands, which the rooms that run them for the
// command line (opening a store, extract --all, batch) return too.
#pragma once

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
