// Whole writes to a file descriptor, retried on interruption.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

// false when the descriptor takes no more bytes (an error or a full disk).
inline bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
