#include "base/fd_write.h"
#include "export/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

std::string ManifestRowFields(const ListingRow& row) {
  std::string out;
  AppendJsonlFields(row, "message_status", &out);
  return out;
}

void AppendManifestLine(const std::string& rowFields, const ManifestResult& r, std::string* out) {
  const bool ok = r.status == ManifestStatus::kOk;
  out->append(rowFields);
  out->append(",\"file\":");
  if (ok) AppendJsonString(r.file, out);
  else out->append("null");
  out->append(",\"status\":");
  out->append(ok ? "\"ok\"" : r.status == ManifestStatus::kFailed ? "\"failed\"" : "\"cancelled\"");
  out->append(",\"error\":");
  if (ok && r.error.empty()) out->append("null");
  else AppendJsonString(r.error, out);
  out->append(",\"bytes\":");
  out->append(ok ? std::to_string(r.bytes) : "null");
  out->append(",\"sha256\":");
  if (ok) AppendJsonString(r.sha256, out);
  else out->append("null");
  if (!r.format.empty()) {
    out->append(",\"format\":");
    AppendJsonString(r.format, out);
  }
  out->append("}\n");
}

// ---- Reading earlier lines --------------------------------------------------

namespace {

// A JSON reader just deep enough for the manifest's lines: the top-level
// object's string and number values are kept (a number as its text, a
// string behind a '"'), nested values are skipped.
class LineReader {
 public:
  explicit LineReader(const std::string& text) : s_(text) {}

  bool Object(std::map<std::string, std::string>* fields) {
    Space();
    if (!Take('{')) return false;
    Space();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string name, value;
      Space();
      if (!String(&name)) return false;
      Space();
      if (!Take(':')) return false;
      Space();
      if (Peek() == '"') {
        if (!String(&value)) return false;
        (*fields)[name] = '"' + value;
      } else if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
        const size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-.eE0123456789", s_[i_]) != nullptr) ++i_;
        (*fields)[name] = s_.substr(start, i_ - start);
      } else if (!Skip(0)) {
        return false;
      }
      Space();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }
  static void PutUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  bool Hex4(uint32_t* out) {
    if (s_.size() - i_ < 4) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t c1 = 0;
          if (!Hex4(&c1)) return false;
          if (c1 >= 0xD800 && c1 <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
            const size_t back = i_;
            i_ += 2;
            uint32_t c2 = 0;
            if (Hex4(&c2) && c2 >= 0xDC00 && c2 <= 0xDFFF) {
              c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
            } else {
              i_ = back;
            }
          }
          PutUtf8(c1, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // Any value, nested at most a few levels.
  bool Skip(int depth) {
    if (depth > 16) return false;
    Space();
    const char c = Peek();
    if (c == '"') {
      std::string ignored;
      return String(&ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Space();
      if (Take(close)) return true;
      for (;;) {
        Space();
        if (c == '{') {
          std::string ignored;
          if (!String(&ignored)) return false;
          Space();
          if (!Take(':')) return false;
        }
        if (!Skip(depth + 1)) return false;
        Space();
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    for (const char* word : {"null", "true", "false"}) {
      if (s_.compare(i_, std::strlen(word), word) == 0) {
        i_ += std::strlen(word);
        return true;
      }
    }
    const size_t start = i_;
    while (i_ < s_.size() && std::strchr("+-.eE0123456789", s_[i_]) != nullptr) ++i_;
    return i_ > start;
  }

  const std::string& s_;
  size_t i_ = 0;
};

bool ParseUnsigned(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseJsonObjectLine(const std::string& line, std::map<std::string, std::string>* fields) {
  LineReader reader(line);
  return reader.Object(fields);
}

bool ParseManifestLine(const std::string& line, uint64_t* key, ManifestRecord* out) {
  std::map<std::string, std::string> fields;
  if (!ParseJsonObjectLine(line, &fields)) return false;
  auto k = fields.find("key");
  if (k == fields.end() || !ParseUnsigned(k->second, key)) return false;
  *out = ManifestRecord{};
  const auto text = [&fields](const char* name, std::string* value) {
    auto f = fields.find(name);
    if (f != fields.end() && !f->second.empty() && f->second[0] == '"') *value = f->second.substr(1);
  };
  text("status", &out->status);
  text("file", &out->file);
  text("sha256", &out->sha256);
  if (auto f = fields.find("bytes"); f != fields.end() && !ParseUnsigned(f->second, &out->bytes))
    out->bytes = 0;
  return true;
}

bool ReadManifestAt(int dirFd, const std::string& name,
                    std::unordered_map<uint64_t, ManifestRecord>* out, std::string* error) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = "cannot open " + name + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + name + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;  // a last line cut short has no line end: passed over
    text.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      uint64_t key = 0;
      ManifestRecord record;
      if (ParseManifestLine(text.substr(start, end - start), &key, &record))
        (*out)[key] = std::move(record);
    }
    text.erase(0, start);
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
    *error = "cannot create the manifest in the output folder: " + std::string(std::strerror(errno));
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
  const bool written = WriteAll(fd, first) &&
                       (appendFd < 0 || ((last == '\n' || WriteAll(appendFd, "\n")) &&
                                         WriteAll(appendFd, first)));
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
  if (!closed && !failed_) *error = std::string("cannot close the manifest: ") + std::strerror(errno);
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
