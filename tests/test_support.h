// Shared helpers of the tests: where the samples are, and a loaded filter.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "session/filter_loader.h"

inline std::filesystem::path SamplesDir() { return PST_SAMPLES_DIR; }

inline bool HaveSamples() { return std::filesystem::is_directory(SamplesDir()); }

// Skips the current test when the sample folder is absent.
#define REQUIRE_SAMPLES()                                                       \
  do {                                                                          \
    if (!HaveSamples()) GTEST_SKIP() << "no sample stores beside the checkout"; \
  } while (0)

inline std::string SamplePath(const std::string& name) { return (SamplesDir() / name).string(); }

// The passwords of the samples whose password is known (samples/README.md).
inline const std::map<std::string, std::string>& KnownSamplePasswords() {
  static const std::map<std::string, std::string> known = {
      {"ansi-294-messages-password.pst", "pass12345"},
      {"ansi-empty-password.pst", "test"},
      {"unicode-empty-password.pst", "test"},
      {"unicode-noencoding-password.pst", "quickquick"},
      {"unicode-cyclic-password.pst", "quickquick"}};
  return known;
}

inline std::vector<std::string> AllSampleNames() {
  std::vector<std::string> names;
  if (!HaveSamples()) return names;
  for (const auto& e : std::filesystem::directory_iterator(SamplesDir())) {
    auto ext = e.path().extension().string();
    if (ext == ".pst" || ext == ".ost") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The filter library loaded once per test binary.
inline const FilterApi& Filter() {
  static FilterApi api = [] {
    FilterApi a;
    std::string error;
    if (!LoadFilter("", &a, &error)) {
      ADD_FAILURE() << "cannot load filter: " << error;
    }
    return a;
  }();
  return api;
}

inline std::string CliPath() { return std::string(PST_BINARY_DIR) + "/pstfilter"; }
