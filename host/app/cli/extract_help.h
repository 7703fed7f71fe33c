// The usage line and --help text of `pstfilter extract` (extract_help.cpp),
// kept apart from the command's options and flow for their length.
#pragma once

extern const char kExtractUsage[];
extern const char kExtractHelp[];
