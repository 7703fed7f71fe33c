#include "export/progress_bar.h"

#include <cstdio>
#include <string>

ProgressBar::ProgressBar(bool enabled, uint64_t total)
    : enabled_(enabled), total_(total), start_(Clock::now()) {}

void ProgressBar::Update(uint64_t done, uint64_t bytesWritten, bool force) {
  if (!enabled_) return;
  const auto now = Clock::now();
  if (!force && shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const int width = 24;
  const int filled = total_ == 0 ? width : static_cast<int>(width * done / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  const double mbs = seconds > 0 ? bytesWritten / seconds / 1e6 : 0;
  char left[32] = "--:--";
  if (done > 0 && done <= total_) {
    const auto rest = static_cast<uint64_t>(seconds * static_cast<double>(total_ - done) / done);
    std::snprintf(left, sizeof left, "%llu:%02llu", static_cast<unsigned long long>(rest / 60),
                  static_cast<unsigned long long>(rest % 60));
  }
  std::fprintf(stderr, "\r[%s] %llu/%llu items  %.1f MB/s  %s left\033[K", bar.c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), mbs,
               left);
  std::fflush(stderr);
}

void ProgressBar::Clear() {
  if (shown_) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}
