// An output file that appears under its name only once it is complete.
//
// The bytes go to a temporary file made beside the target (same folder, so
// the final rename stays on one file system); Finish(true) renames it onto
// the target, anything else removes it, so a failed or cancelled write
// leaves neither a partial file nor a temporary.  A target that exists and
// is not a regular file (a device such as /dev/null, a FIFO) is written in
// place and never renamed over: replacing a device node with a file would
// be wrong, and as root would succeed.
#pragma once

#include <cstdio>
#include <string>

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an unfinished file is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the temporary (or the device); false with *error.
  bool Open(const std::string& target, std::string* error);
  FILE* file() const { return file_; }
  // Closes the stream.  With keep, a close that succeeded and a rename that
  // succeeded make the file; otherwise the temporary is removed.  Returns
  // false with *error when keep was asked and the file was not made.
  bool Finish(bool keep, std::string* error);

  bool inPlace() const { return inPlace_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string target_, temporary_;
  FILE* file_ = nullptr;
  bool inPlace_ = false;
};

// The folder part of a path ("." when it has none).
std::string FolderOfPath(const std::string& path);
