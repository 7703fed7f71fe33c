#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool LineReader::Fill() {
  for (;;) {
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = true;
    if (n <= 0) return false;
    at_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

LineReader::Result LineReader::Next(std::string* line) {
  line->clear();
  bool tooLong = false, any = false;
  for (;;) {
    if (at_ == end_ && !Fill()) {
      if (error_) return Result::kError;
      if (!any) return Result::kEnd;
      ++number_;
      line->clear();
      return tooLong ? Result::kTooLong : Result::kCutShort;
    }
    any = true;
    const char* start = buffer_ + at_;
    const size_t left = end_ - at_;
    const void* found = std::memchr(start, '\n', left);
    const size_t piece =
        found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - start) : left;
    if (!tooLong) {
      if (piece > max_ - line->size()) {
        tooLong = true;
        line->clear();
        line->shrink_to_fit();
      } else {
        line->append(start, piece);
      }
    }
    at_ += piece;
    if (found != nullptr) {
      ++at_;
      ++number_;
      return tooLong ? Result::kTooLong : Result::kLine;
    }
  }
}
