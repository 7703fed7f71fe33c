// olefile as a black-box reader of compound files (tests/oracles/ole_tree.py).
#pragma once

#include <string>

#include "test_cli_run.h"

inline bool HaveOlefile() {
  return RunProgram("/usr/bin/python3", {"-c", "import olefile"}).code == 0;
}

// The tree of the file as ole_tree.py prints it (or its complaint).
inline std::string OleTree(const std::string& path) {
  CliResult r = RunProgram("/usr/bin/python3",
                           {std::string(PST_SOURCE_DIR) + "/tests/oracles/ole_tree.py", path});
  return r.out + r.err;
}

// Bytes in lowercase hexadecimal, as ole_tree.py prints a short stream.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h.push_back(kDigits[c >> 4]);
    h.push_back(kDigits[c & 15]);
  }
  return h;
}
