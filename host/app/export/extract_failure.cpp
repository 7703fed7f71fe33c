#include "export/extract_failure.h"

#include "pstfilter.h"

std::string ExtractFailureText(int32_t status, const std::string& hostFailure, bool verbose) {
  const std::string code = " (filter status " + std::to_string(status);
  if (!hostFailure.empty())
    return "not written: " + hostFailure + (verbose ? code + ")" : std::string());
  if (status == StatusExtractFailed)
    return "the message cannot be read whole from the store (its data is damaged or missing); "
           "nothing written" +
           (verbose ? code + ": the message file would not be whole)" : std::string());
  return "the filter could not extract it" + code + ")";
}
