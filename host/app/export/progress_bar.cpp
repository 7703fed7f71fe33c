#include "export/progress_bar.h"

#include <cstdio>
#include <string>

ProgressBar::ProgressBar(bool enabled, uint64_t total, FILE* out)
    : enabled_(enabled), total_(total), out_(out), start_(Clock::now()) {}

void ProgressBar::Update(uint64_t done, uint64_t bytesWritten, bool force) {
  if (!enabled_) return;
  const auto now = Clock::now();
  if (!force && shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mbs = seconds > 0 ? bytesWritten / seconds / 1e6 : 0;
  if (!final_) {
    std::fprintf(out_, "\r%llu done of %llu listed so far  %.1f MB/s  (listing)\033[K",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 mbs);
    std::fflush(out_);
    return;
  }
  const int width = 24;
  const int filled = total_ == 0 ? width : static_cast<int>(width * done / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  char left[32] = "--:--";
  if (done > 0 && done <= total_) {
    const auto rest = static_cast<uint64_t>(seconds * static_cast<double>(total_ - done) / done);
    std::snprintf(left, sizeof left, "%llu:%02llu", static_cast<unsigned long long>(rest / 60),
                  static_cast<unsigned long long>(rest % 60));
  }
  std::fprintf(out_, "\r[%s] %llu/%llu items  %.1f MB/s  %s left\033[K", bar.c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), mbs,
               left);
  std::fflush(out_);
}

void ProgressBar::Clear() {
  if (shown_) std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
}
