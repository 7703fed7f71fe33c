// The body an RTF holds ([MS-OXRTFEX]).  Interface stub; the implementation comes with the rtf branch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class RtfBodyKind { Html, Text, Rtf };

struct RtfBody {
  RtfBodyKind kind = RtfBodyKind::Rtf;
  std::string content;
  std::string charset;
  std::vector<std::string> warnings;
};

bool ReadRtfBody(std::string_view rtf, RtfBody* body);
