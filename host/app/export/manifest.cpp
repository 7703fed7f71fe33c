#include "export/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fd_write.h"
#include "base/line_reader.h"

std::string ManifestRowFields(const ListingRow& row) {
  std::string out;
  AppendJsonlFields(row, "message_status", &out);
  return out;
}

void TakeDigests(Digests digests, ManifestResult* result) {
  result->sha256 = std::move(digests.sha256);
  result->md5 = std::move(digests.md5);
  result->sha1 = std::move(digests.sha1);
}

void AppendManifestLine(const std::string& rowFields, const ManifestResult& r, std::string* out,
                        unsigned algorithms) {
  const bool ok = r.status == ManifestStatus::kOk;
  out->append(rowFields);
  out->append(",\"file\":");
  if (ok)
    AppendJsonString(r.file, out);
  else
    out->append("null");
  out->append(",\"status\":");
  out->append(ok                                     ? "\"ok\""
              : r.status == ManifestStatus::kFailed  ? "\"failed\""
              : r.status == ManifestStatus::kSkipped ? "\"skipped\""
                                                     : "\"cancelled\"");
  out->append(",\"error\":");
  if (ok && r.error.empty())
    out->append("null");
  else
    AppendJsonString(r.error, out);
  out->append(",\"bytes\":");
  out->append(ok ? std::to_string(r.bytes) : "null");
  out->append(",\"sha256\":");
  if (ok)
    AppendJsonString(r.sha256, out);
  else
    out->append("null");
  const auto digest = [&](const char* key, const std::string& hex) {
    out->append(key);
    if (ok && !hex.empty())
      AppendJsonString(hex, out);
    else
      out->append("null");
  };
  if ((algorithms & kHashMd5) != 0) digest(",\"md5\":", r.md5);
  if ((algorithms & kHashSha1) != 0) digest(",\"sha1\":", r.sha1);
  if (ok && r.offset) {
    out->append(",\"offset\":" + std::to_string(*r.offset));
    out->append(",\"length\":" + std::to_string(r.bytes));
  }
  if (!r.format.empty()) {
    out->append(",\"format\":");
    AppendJsonString(r.format, out);
  }
  if (r.folderFile) {
    out->append(",\"folder_file\":");
    if (ok && !r.folderFile->empty())
      AppendJsonString(*r.folderFile, out);
    else
      out->append("null");
  }
  out->append("}\n");
}

// ---- Reading earlier lines --------------------------------------------------

namespace {

using Json = nlohmann::json;

// The line as a JSON object; null when it is not one (never an exception).
Json ParseObject(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return Json();
  return j;
}

}  // namespace

bool ParseJsonObjectLine(const std::string& line, std::map<std::string, std::string>* fields) {
  const Json j = ParseObject(line);
  if (!j.is_object()) return false;
  for (const auto& [name, value] : j.items()) {
    if (value.is_string())
      (*fields)[name] = '"' + value.get<std::string>();
    else if (value.is_number())
      (*fields)[name] = value.dump();
  }
  return true;
}

namespace {

// The members --resume needs, taken as nlohmann/json's parser meets them
// (its SAX interface): no document is built, the other members' values are
// passed over.  A later member of one name wins, as in a parsed object.
class ManifestLineTaker : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestLineTaker(ManifestRecord* out) : out_(out) {}
  bool keyFound = false;
  uint64_t keyValue = 0;

  bool null() override {
    if (depth_ == 1 && member_ == Member::kFolderFile) {
      out_->folderItem = true;
      return true;
    }
    return Other();
  }
  bool boolean(bool) override { return Other(); }
  bool number_integer(number_integer_t) override { return Other(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && member_ == Member::kKey) {
      keyValue = value;
      keyFound = true;
    } else if (depth_ == 1 && member_ == Member::kBytes) {
      out_->bytes = value;
    } else if (depth_ == 1 && member_ == Member::kOffset) {
      out_->offset = value;
    } else {
      return Other();
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return Other(); }
  bool string(string_t& value) override {
    std::string* to = nullptr;
    if (depth_ == 1) {
      if (member_ == Member::kStatus)
        to = &out_->status;
      else if (member_ == Member::kFile)
        to = &out_->file;
      else if (member_ == Member::kSha256)
        to = &out_->sha256;
      else if (member_ == Member::kMd5)
        to = &out_->md5;
      else if (member_ == Member::kSha1)
        to = &out_->sha1;
      else if (member_ == Member::kError)
        to = &out_->error;
      else if (member_ == Member::kFolderFile)
        out_->folderItem = true;
    }
    if (depth_ == 1 && member_ == Member::kFolderFile) return true;
    if (to == nullptr) return Other();
    *to = value;  // a copy: the parser's buffer has room to spare
    return true;
  }
  bool binary(binary_t&) override { return Other(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    member_ = name == "key"           ? Member::kKey
              : name == "status"      ? Member::kStatus
              : name == "file"        ? Member::kFile
              : name == "sha256"      ? Member::kSha256
              : name == "md5"         ? Member::kMd5
              : name == "sha1"        ? Member::kSha1
              : name == "error"       ? Member::kError
              : name == "bytes"       ? Member::kBytes
              : name == "offset"      ? Member::kOffset
              : name == "folder_file" ? Member::kFolderFile
                                      : Member::kOther;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool topIsObject = false;

 private:
  enum class Member {
    kOther,
    kKey,
    kStatus,
    kFile,
    kSha256,
    kMd5,
    kSha1,
    kError,
    kBytes,
    kOffset,
    kFolderFile
  };
  // A value of another kind in a member we keep clears it, as a parsed
  // object's later member would.
  bool Other() {
    if (depth_ == 1) Clear();
    return depth_ > 0;
  }
  void Clear() {
    switch (member_) {
      case Member::kKey: keyFound = false; break;
      case Member::kStatus: out_->status.clear(); break;
      case Member::kFile: out_->file.clear(); break;
      case Member::kSha256: out_->sha256.clear(); break;
      case Member::kMd5: out_->md5.clear(); break;
      case Member::kSha1: out_->sha1.clear(); break;
      case Member::kError: out_->error.clear(); break;
      case Member::kBytes: out_->bytes = 0; break;
      case Member::kOffset: out_->offset.reset(); break;
      case Member::kFolderFile: out_->folderItem = false; break;
      case Member::kOther: break;
    }
  }
  bool Open(bool object) {
    if (depth_ == 0)
      topIsObject = object;
    else if (depth_ == 1)
      Clear();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  ManifestRecord* out_;
  int depth_ = 0;
  Member member_ = Member::kOther;
};

}  // namespace

bool ParseManifestLine(const std::string& line, uint64_t* key, ManifestRecord* out) {
  ManifestRecord record;
  ManifestLineTaker taker(&record);
  if (!Json::sax_parse(line, &taker) || !taker.topIsObject || !taker.keyFound) return false;
  *key = taker.keyValue;
  *out = std::move(record);
  return true;
}

bool ReadManifestAt(int dirFd, const std::string& name,
                    std::unordered_map<uint64_t, ManifestRecord>* out, std::string* error,
                    ManifestReading* reading) {
  ManifestReading ignored;
  if (reading == nullptr) reading = &ignored;
  *reading = ManifestReading{};
  // O_NONBLOCK: a FIFO put in its place must not hold the open.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) {
      reading->notRegular = true;
      *error = name + " is a symbolic link: not followed";
    } else {
      *error = "cannot open " + name + ": " + std::strerror(errno);
    }
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reading->notRegular = true;
    *error = name + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file") +
             ": only a manifest this tool wrote is read";
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  LineReader lines(fd, kMaxManifestLineBytes);
  std::string line;
  const auto passOver = [&](const char* why) {
    if (reading->badLines++ == 0)
      reading->firstBad = "line " + std::to_string(lines.number()) + ": " + why;
  };
  for (;;) {
    const LineReader::Result got = lines.Next(&line);
    if (got == LineReader::Result::kEnd || got == LineReader::Result::kCutShort) break;
    if (got == LineReader::Result::kError) {
      *error = "cannot read " + name + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (got == LineReader::Result::kTooLong) {
      passOver("longer than 16 MiB");
      continue;
    }
    if (line.empty()) continue;
    uint64_t key = 0;
    ManifestRecord record;
    if (ParseManifestLine(line, &key, &record))
      (*out)[key] = std::move(record);
    else
      passOver("not a JSON object with a numeric \"key\"");
  }
  close(fd);
  return true;
}

// ---- Writing ----------------------------------------------------------------

ManifestWriter::~ManifestWriter() {
  std::string ignored;
  Close(&ignored);
}

bool ManifestWriter::Open(int dirFd, const std::string& name, const std::string& first,
                          bool keepEarlier, std::string* error) {
  static std::atomic<uint64_t> counter{0};
  const std::string temporary =
      ".pstfilter-manifest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const int fd = openat(dirFd, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error =
        "cannot create the manifest in the output folder: " + std::string(std::strerror(errno));
    return false;
  }
  // The manifest in place, to append to (when it is a regular file; one
  // that is a link is only ever replaced).
  const int appendFd =
      keepEarlier ? openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_APPEND | O_CLOEXEC) : -1;
  // A last line cut short (a run killed mid-write) is ended, so that the
  // lines appended after it stay lines of their own.
  char last = '\n';
  const off_t size = appendFd >= 0 ? lseek(appendFd, 0, SEEK_END) : 0;
  if (size > 0 && pread(appendFd, &last, 1, size - 1) != 1) last = '\n';
  const bool written =
      WriteAll(fd, first) &&
      (appendFd < 0 || ((last == '\n' || WriteAll(appendFd, "\n")) && WriteAll(appendFd, first)));
  if (!written || (!keepEarlier && renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0)) {
    *error = "cannot write " + name + ": " + std::strerror(errno);
    close(fd);
    if (appendFd >= 0) close(appendFd);
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  }
  dirFd_ = dirFd;
  fd_ = fd;
  appendFd_ = appendFd;
  name_ = name;
  temporary_ = keepEarlier ? temporary : "";
  failed_ = false;
  return true;
}

bool ManifestWriter::Append(const std::string& lines, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || failed_) return false;
  if (lines.empty()) return true;
  if (!WriteAll(fd_, lines) || (appendFd_ >= 0 && !WriteAll(appendFd_, lines))) {
    failed_ = true;
    *error = std::string("cannot write the manifest: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ManifestWriter::Close(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return !failed_;
  const bool closed = close(fd_) == 0;
  if (appendFd_ >= 0) close(appendFd_);  // only a copy: the new manifest counts
  fd_ = appendFd_ = -1;
  bool ok = closed && !failed_;
  if (!closed && !failed_)
    *error = std::string("cannot close the manifest: ") + std::strerror(errno);
  if (!temporary_.empty()) {
    if (ok && renameat(dirFd_, temporary_.c_str(), dirFd_, name_.c_str()) != 0) {
      *error = "cannot put the new " + name_ + " in place: " + std::strerror(errno);
      ok = false;
    }
    if (!ok) unlinkat(dirFd_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  return ok;
}
