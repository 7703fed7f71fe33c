#include "export/output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "export/file_names.h"
#include "storage/output_file.h"
#include "export/sha256.h"

namespace {

uint64_t NameHash(uint32_t folder, const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ULL ^ folder;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
  return h ^ (h >> 29);
}

}  // namespace

OutputTreePlan::OutputTreePlan(const std::vector<std::string>& reserved, bool portable)
    : portable_(portable) {
  nodes_.emplace_back();
  slots_.assign(1024, 0);
  for (const std::string& name : reserved) Take(0, name);
}

const char* OutputTreePlan::Entry(uint32_t slot) const {
  const uint32_t at = slot - 1;
  return chunks_[at / kChunkBytes].get() + at % kChunkBytes;
}

bool OutputTreePlan::Take(uint32_t folder, const std::string& given) {
  std::string folded;
  if (portable_) folded = NameCaseKey(given);
  const std::string& name = portable_ ? folded : given;
  const auto matches = [&](const char* e) {
    uint32_t f = 0, size = 0;
    std::memcpy(&f, e, 4);
    std::memcpy(&size, e + 4, 4);
    return f == folder && size == name.size() && std::memcmp(e + 8, name.data(), size) == 0;
  };
  size_t mask = slots_.size() - 1;
  for (size_t i = NameHash(folder, name) & mask; slots_[i] != 0; i = (i + 1) & mask)
    if (matches(Entry(slots_[i]))) return false;
  const size_t need = 8 + name.size();  // names are at most a few hundred bytes
  if (chunkUsed_ + need > kChunkBytes) {
    if (chunks_.size() >= UINT32_MAX / kChunkBytes) throw std::length_error("too many names");
    chunks_.push_back(std::make_unique<char[]>(kChunkBytes));
    chunkUsed_ = 0;
  }
  char* e = chunks_.back().get() + chunkUsed_;
  const auto size = static_cast<uint32_t>(name.size());
  std::memcpy(e, &folder, 4);
  std::memcpy(e + 4, &size, 4);
  std::memcpy(e + 8, name.data(), name.size());
  const auto slot = static_cast<uint32_t>((chunks_.size() - 1) * kChunkBytes + chunkUsed_ + 1);
  chunkUsed_ += need;
  const auto place = [this](uint32_t s, size_t mask) {
    const char* entry = Entry(s);
    uint32_t f = 0, n = 0;
    std::memcpy(&f, entry, 4);
    std::memcpy(&n, entry + 4, 4);
    size_t i = NameHash(f, std::string(entry + 8, n)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  };
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    mask = slots_.size() - 1;
    for (uint32_t s : old)
      if (s != 0) place(s, mask);
  }
  place(slot, mask);
  ++used_;
  return true;
}

uint32_t OutputTreePlan::Folder(const std::vector<std::string>& listedPath) {
  uint32_t at = 0;
  for (size_t i = 1; i < listedPath.size(); ++i) {
    const std::string safe = SafeFolderName(listedPath[i], 1, portable_);
    auto found = nodes_[at].bySafe.find(safe);
    if (found != nodes_[at].bySafe.end()) {
      at = found->second;
      continue;
    }
    std::string name = safe;
    for (int n = 2; !Take(at, name); ++n) name = SafeFolderName(listedPath[i], n, portable_);
    const auto child = static_cast<uint32_t>(nodes_.size());
    nodes_[at].bySafe.emplace(safe, child);
    Node node;
    node.parent = at;
    node.name = name;
    nodes_.push_back(std::move(node));
    at = child;
  }
  return at;
}

std::string OutputTreePlan::FileName(uint32_t folder, const std::string& listedName) {
  for (int n = 1;; ++n) {
    std::string file = SafeMessageFileName(listedName, n, portable_);
    if (Take(folder, file)) return file;
  }
}

std::vector<std::string> OutputTreePlan::Components(uint32_t folder) const {
  std::vector<std::string> out;
  for (uint32_t at = folder; at != 0; at = nodes_[at].parent) out.push_back(nodes_[at].name);
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::string OutputTreePlan::RelativePath(uint32_t folder, const std::string& file) const {
  std::string path;
  for (const std::string& c : Components(folder)) path += c + "/";
  return path + file;
}

int OpenFolderBelow(int rootFd, const std::vector<std::string>& components, bool make,
                    std::string* error) {
  int at = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (at < 0) {
    *error = std::string("cannot open the output folder: ") + std::strerror(errno);
    return -1;
  }
  std::string shown;
  for (const std::string& c : components) {
    shown += (shown.empty() ? "" : "/") + c;
    int next = openat(at, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot make the folder " + shown + ": " + std::strerror(errno);
        close(at);
        return -1;
      }
      next = openat(at, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      struct stat st {};
      if (fstatat(at, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        *error = shown + " is a symbolic link: not followed";
      else if (e == ENOTDIR)
        *error = shown + " is not a folder";
      else
        *error = "cannot open the folder " + shown + ": " + std::strerror(e);
      close(at);
      return -1;
    }
    close(at);
    at = next;
  }
  return at;
}

namespace {

bool HashDescriptor(int fd, uint64_t* bytes, std::string* sha256, std::string* error) {
  Sha256 h;
  uint64_t total = 0;
  static thread_local char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    h.Update(buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  *bytes = total;
  *sha256 = h.FinishHex();
  return true;
}

}  // namespace

bool HashFileAt(int dirFd, const std::string& name, uint64_t* bytes, std::string* sha256,
                std::string* error) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fd < 0 ? "cannot open " + name + ": " + std::strerror(errno)
                    : name + " is not a regular file";
    if (fd >= 0) close(fd);
    return false;
  }
  const bool ok = HashDescriptor(fd, bytes, sha256, error);
  close(fd);
  return ok;
}

bool HashFile(const std::string& path, uint64_t* bytes, std::string* sha256, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = HashDescriptor(fd, bytes, sha256, error);
  close(fd);
  return ok;
}

bool WriteFileAt(int dirFd, const std::string& name, const std::string& text, std::string* error) {
  OutputFile file;
  if (!file.OpenAt(dirFd, name, error)) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file.file()) != text.size()) {
    *error = "cannot write " + name + ": " + std::strerror(errno);
    file.Finish(false, error);
    return false;
  }
  return file.Finish(true, error);
}
