// An output file that appears under its name only once it is complete.
//
// The bytes go to a temporary file made beside the target (same folder, so
// the final rename stays on one file system); Finish(true) renames it onto
// the target, anything else removes it, so a failed or cancelled write
// leaves neither a partial file nor a temporary.  A target that exists and
// is not a regular file (a device such as /dev/null, a FIFO) is written in
// place and never renamed over: replacing a device node with a file would
// be wrong, and as root would succeed.  A target that names one of this
// process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a
// symbolic link to one) is written through that descriptor, where it
// stands; a target that is another symbolic link has the file it points
// to replaced, never the link.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an unfinished file is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the temporary (or the device); false with *error.
  bool Open(const std::string& target, std::string* error);
  // The same for the file `name` in the open folder dirFd, for trees that
  // must not be left through a symbolic link: the temporary is made with
  // O_EXCL | O_NOFOLLOW and renamed over whatever is at `name` (a link there
  // is replaced, never followed); only a folder there fails.  The folder is
  // the caller's and must stay open until Finish.
  bool OpenAt(int dirFd, const std::string& name, std::string* error);
  // The modification time the finished file gets (set before its close).
  void SetModificationTime(const timespec& when) { mtime_ = when; }
  // The file is made under the target's name with `extension` in place of
  // its own (ReplaceExtension), in the same folder; false for a file written
  // in place, which keeps its name.  Before Finish.
  bool ReplaceTargetExtension(const std::string& extension);
  // The file as a stdio stream, made on first use (null only when it
  // cannot be made); fd() alone costs nothing more.  Not both: bytes written
  // to the descriptor go before whatever the stream still buffers.
  FILE* file();
  int fd() const { return file_ != nullptr ? fileno(file_) : fd_; }
  // Closes the stream.  With keep, a close that succeeded and a rename that
  // succeeded make the file; otherwise the temporary is removed.  Returns
  // false with *error when keep was asked and the file was not made.
  bool Finish(bool keep, std::string* error);

  bool inPlace() const { return inPlace_; }
  // The target as it is replaced (a link's own file); the given target
  // when written in place.
  const std::string& target() const { return target_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  friend bool AbandonOutputFiles(uint64_t commits);
  static void Pending(OutputFile* file, bool add);
  bool OpenInPlace(int fd, const std::string& shown, std::string* error);
  std::string target_, temporary_;
  int dirFd_ = -1;  // OpenAt: the caller's folder; names are relative to it
  std::optional<timespec> mtime_;
  int fd_ = -1;
  FILE* file_ = nullptr;  // over fd_, once asked for
  bool inPlace_ = false;
};

// Stop signals (export/stop_signals.h).  With a veto set, Finish(true)
// asks it just before the rename and, when it answers true, removes the
// temporary instead ("interrupted; nothing written").
void SetOutputCommitVeto(bool (*veto)());
// How many files this process has renamed into place.
uint64_t OutputCommits();
// For a process about to _exit: unless a file was renamed into place since
// OutputCommits() was `commits` (false), removes the temporary of every
// OutputFile not finished and lets no file be renamed into place any more.
bool AbandonOutputFiles(uint64_t commits);

// Before any work: whether a file can be made (or written in place) at
// `target`; false with *error saying why (a missing or unwritable folder,
// a descriptor that is not open).
bool CheckOutputTarget(const std::string& target, std::string* error);

// Whether `target` names one of our descriptors that is a pipe or socket
// whose reader has closed it (`extract -o /dev/stdout | head -c 10`).
bool ReaderHasGone(const std::string& target);

// `path` with the extension of its last component (from its last '.', not
// a leading one) replaced by `extension` (".ics"); added when it has none.
std::string ReplaceExtension(const std::string& path, const std::string& extension);

// The folder part of a path ("." when it has none).
std::string FolderOfPath(const std::string& path);
