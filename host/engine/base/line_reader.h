// Reading a file one line at a time, linear in its size and bounded in
// memory: the descriptor is read in pieces of 64 KiB, each line end found
// with one scan from where the last one was, and a line longer than the
// reader's bound is passed over up to its end without being held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LineReader {
 public:
  enum class Result {
    kLine,      // *line holds the next line (without its '\n')
    kTooLong,   // the next line was longer than the bound: passed over
    kCutShort,  // the last line has no line end (a run cut short): passed over
    kEnd,       // nothing more
    kError,     // a read failed (errno)
  };
  // Reads `fd` (not owned) from where it stands; lines of at most
  // `maxBytes` bytes are handed out.
  LineReader(int fd, size_t maxBytes) : fd_(fd), max_(maxBytes) {}
  Result Next(std::string* line);
  // The number of the line last handed out or passed over, from 1.
  uint64_t number() const { return number_; }

 private:
  bool Fill();  // false at the end or on an error (error_ set)
  int fd_;
  size_t max_;
  char buffer_[1 << 16];
  size_t at_ = 0, end_ = 0;
  bool error_ = false;
  uint64_t number_ = 0;
};
