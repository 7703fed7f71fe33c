// A fresh folder for one test, removed with all it holds (made writable
// first, for tests that lock it).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_cli_run.h"

struct TempFolder {
  TempFolder() : path(TempPath("dir")) { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(path))
      n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  std::string path;
};
