// A one-line progress bar on stderr for long runs: items done of total,
// MB/s written and the time left, redrawn at most five times a second.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressBar {
 public:
  ProgressBar(bool enabled, uint64_t total);
  ~ProgressBar() { Clear(); }
  // The total as far as it is known (it grows while a listing runs).
  void SetTotal(uint64_t total) { total_ = total; }
  // Redraws when due (or always with force).
  void Update(uint64_t done, uint64_t bytesWritten, bool force = false);
  // Removes the line (before other output, and at the end).
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  uint64_t total_;
  Clock::time_point start_, last_;
};
