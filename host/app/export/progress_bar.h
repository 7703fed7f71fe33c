// A one-line progress bar for long runs: items done of total,
// MB/s written and the time left, redrawn at most five times a second.
// While the total is still growing (a listing under way) there is no bar
// and no time left, only the items done of those listed so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

class ProgressBar {
 public:
  // `out`: where it is drawn (the caller's terminal; a file for the tests).
  ProgressBar(bool enabled, uint64_t total, FILE* out);
  ~ProgressBar() { Clear(); }
  // The total as far as it is known; final once the listing has ended.
  void SetTotal(uint64_t total, bool final) {
    total_ = total;
    final_ = final;
  }
  // Redraws when due (or always with force).
  void Update(uint64_t done, uint64_t bytesWritten, bool force = false);
  // Removes the line (before other output, and at the end).
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  uint64_t total_;
  bool final_ = true;
  FILE* out_;
  Clock::time_point start_, last_;
};
