// Why an extraction left no file, said for a person: what failed, where
// and why, so that a file that cannot be made is not blamed on the filter.
#pragma once

#include <cstdint>
#include <string>

// The text for an extraction whose status is not StatusOk.  hostFailure is
// the first failure the message-file service recorded (a file that cannot
// be created or written): when there is one, it is the cause, and the
// filter's status only follows from it.
std::string ExtractFailureText(int32_t status, const std::string& hostFailure, bool verbose);
