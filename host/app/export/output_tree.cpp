#include "export/output_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/fd_write.h"
#include "export/file_names.h"
#include "storage/output_file.h"
#include "base/digests.h"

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

bool OutputTreePlan::Taken(uint32_t folder, const std::string& given) const {
  return Holds(folder, portable_ ? NameCaseKey(given) : given);
}

bool OutputTreePlan::Holds(uint32_t folder, const std::string& name) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = NameHash(folder, name) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const char* e = Entry(slots_[i]);
    uint32_t f = 0, size = 0;
    std::memcpy(&f, e, 4);
    std::memcpy(&size, e + 4, 4);
    if (f == folder && size == name.size() && std::memcmp(e + 8, name.data(), size) == 0)
      return true;
  }
  return false;
}

void OutputTreePlan::SetFolderRules(std::vector<std::string> siblingSuffixes,
                                    std::vector<std::string> prefixed) {
  siblingSuffixes_ = std::move(siblingSuffixes);
  prefixed_ = std::move(prefixed);
}

bool OutputTreePlan::TakeFolderName(uint32_t folder, const std::string& name) {
  if (Taken(folder, name)) return false;
  for (const std::string& s : siblingSuffixes_)
    if (Taken(folder, name + s)) return false;
  Take(folder, name);
  for (const std::string& s : siblingSuffixes_) Take(folder, name + s);
  return true;
}

bool OutputTreePlan::Take(uint32_t folder, const std::string& given) {
  std::string folded;
  if (portable_) folded = NameCaseKey(given);
  const std::string& name = portable_ ? folded : given;
  if (Holds(folder, name)) return false;
  size_t mask = slots_.size() - 1;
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

template <typename Make, typename TakeName>
std::string OutputTreePlan::TakeNumbered(uint32_t folder, char kind, int first, const Make& make,
                                         const TakeName& take) {
  std::string name = make(1);
  if (take(folder, name)) return name;
  std::string key(reinterpret_cast<const char*>(&folder), sizeof folder);
  key += kind;
  key += portable_ ? NameCaseKey(name) : name;
  int& next = nextNumber_.try_emplace(std::move(key), first).first->second;
  for (;; ++next) {
    name = make(next);
    if (take(folder, name)) break;
  }
  ++next;
  return name;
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
    const std::string& listed = listedPath[i];
    const std::string name = TakeNumbered(
        at, 'd', 2,
        [&](int n) {
          std::string made = SafeFolderName(listed, n, portable_);
          for (const std::string& p : prefixed_)
            if (made == p) made = "_" + made;
          return made;
        },
        [this](uint32_t f, const std::string& n) { return TakeFolderName(f, n); });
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
  return TakeNumbered(
      folder, 'f', 2, [&](int n) { return SafeMessageFileName(listedName, n, portable_); },
      [this](uint32_t f, const std::string& n) { return Take(f, n); });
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

bool HashDescriptor(int fd, unsigned algorithms, uint64_t* bytes, Digests* digests,
                    std::string* error, bool (*stop)() = nullptr) {
  Digester h(algorithms);
  uint64_t total = 0;
  static thread_local char buffer[1 << 16];
  for (;;) {
    if (stop != nullptr && total % (1 << 20) == 0 && stop()) {
      *error = "interrupted";
      return false;
    }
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
  *digests = h.Finish();
  return true;
}

// The regular file `name` in dirFd opened for reading, not following a
// link; -1 with *error.
int OpenRegularAt(int dirFd, const std::string& name, std::string* error) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = fd < 0 ? "cannot open " + name + ": " + std::strerror(errno)
                    : name + " is not a regular file";
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool HashFileAt(int dirFd, const std::string& name, unsigned algorithms, uint64_t* bytes,
                Digests* digests, std::string* error) {
  const int fd = OpenRegularAt(dirFd, name, error);
  if (fd < 0) return false;
  const bool ok = HashDescriptor(fd, algorithms, bytes, digests, error);
  close(fd);
  return ok;
}

bool ReadFileAt(int dirFd, const std::string& name, std::string* out, std::string* error) {
  const int fd = OpenRegularAt(dirFd, name, error);
  if (fd < 0) return false;
  out->clear();
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + name + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

bool HashFile(const std::string& path, unsigned algorithms, uint64_t* bytes, Digests* digests,
              std::string* error, bool (*stop)()) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = HashDescriptor(fd, algorithms, bytes, digests, error, stop);
  close(fd);
  return ok;
}

bool WriteFileAt(int dirFd, const std::string& name, const std::string& text, std::string* error) {
  OutputFile file;
  if (!file.OpenAt(dirFd, name, error)) return false;
  if (!text.empty() && !WriteAll(file.fd(), text)) {
    *error = "cannot write " + name + ": " + std::strerror(errno);
    file.Finish(false, error);
    return false;
  }
  return file.Finish(true, error);
}

std::vector<std::string> NameFilesInFolder(const std::string& path,
                                           const std::vector<std::string>& listedNames,
                                           const std::string& extension, bool portable) {
  return NameFilesInFolder(path, listedNames, std::vector<std::string>{extension}, portable);
}

std::vector<std::string> NameFilesInFolder(const std::string& path,
                                           const std::vector<std::string>& listedNames,
                                           const std::vector<std::string>& extensions,
                                           bool portable) {
  // The plan numbers ".msg" names: an entry with an extension takes the
  // ".msg" name it would have been given.
  std::vector<std::string> taken;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      for (const std::string& extension : extensions)
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
          name = name.substr(0, name.size() - extension.size()) + ".msg";
          break;
        }
      taken.push_back(std::move(name));
    }
    closedir(dir);
  }
  OutputTreePlan plan(taken, portable);
  std::vector<std::string> names;
  for (const std::string& listed : listedNames)
    names.push_back(WithExtension(plan.FileName(0, listed), extensions.at(0)));
  return names;
}

bool PrepareExtractOutput(const std::optional<std::string>& output, size_t itemsAsked, bool* single,
                          std::string* folder, std::string* error) {
  std::error_code ec;
  *single = itemsAsked == 1 && output && output->back() != '/' &&
            !std::filesystem::is_directory(*output, ec);
  *folder = output ? *output : ".";
  return *single ? CheckOutputTarget(*output, error) : PrepareOutputFolder(*folder, error);
}

bool PrepareOutputFolder(const std::string& path, std::string* error) {
  std::error_code ec;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::filesystem::create_directories(path, ec);
    if (ec) {
      *error = "cannot make the folder " + path + ": " + ec.message();
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    *error = "cannot write in " + path + ": it is not a folder";
    return false;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot write in the folder " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

const char kOutputLockName[] = ".pstfilter-lock";

int LockOutputFolder(int rootFd, std::string* error) {
  const int fd = openat(rootFd, kOutputLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error =
        std::string("cannot make the lock file ") + kOutputLockName + ": " + std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    *error = e == EWOULDBLOCK
                 ? "another 'pstfilter extract --all' is writing into this folder (it holds " +
                       std::string(kOutputLockName) + "); run again when it has ended"
                 : std::string("cannot lock ") + kOutputLockName + ": " + std::strerror(e);
    return -1;
  }
  return fd;
}

std::string ReadFolderStoreSha(int lockFd) {
  char text[65] = {};
  if (pread(lockFd, text, 64, 0) != 64) return "";
  for (int i = 0; i < 64; ++i)
    if (std::strchr("0123456789abcdef", text[i]) == nullptr || text[i] == '\0') return "";
  return std::string(text, 64);
}

bool WriteFolderStoreSha(int lockFd, const std::string& sha256) {
  const std::string text = sha256.empty() ? "" : sha256 + "\n";
  return ftruncate(lockFd, 0) == 0 &&
         (text.empty() ||
          pwrite(lockFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) &&
         fdatasync(lockFd) == 0;
}

bool IsOwnTemporaryName(const char* name) {
  static const char kPrefix[] = ".pstfilter-";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = name + sizeof kPrefix - 1;
  if (std::strncmp(p, "manifest-", 9) == 0) p += 9;
  // PID-N: digits, '-', digits, nothing after.
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || *p != '-') return false;
  digits = ++p;
  while (*p >= '0' && *p <= '9') ++p;
  return p != digits && *p == '\0';
}

namespace {

// RemoveOwnTemporaries below one folder, `components` from the root; each
// folder is opened from the root one level at a time (OpenFolderBelow), so
// only one descriptor is held however deep the tree.
uint64_t SweepFolder(int rootFd, std::vector<std::string>* components) {
  std::string ignored;
  const int fd = OpenFolderBelow(rootFd, *components, false, &ignored);
  if (fd < 0) return 0;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return 0;
  }
  uint64_t removed = 0;
  std::vector<std::string> folders;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The entry's type from the listing, asked of the file system only
    // when the listing does not tell (or for a name to remove).
    const bool temporary = IsOwnTemporaryName(e->d_name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || (temporary && type == DT_REG)) {
      struct stat st {};
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      folders.emplace_back(e->d_name);
    else if (type == DT_REG && temporary && unlinkat(fd, e->d_name, 0) == 0)
      ++removed;
  }
  closedir(dir);
  for (const std::string& f : folders) {
    components->push_back(f);
    removed += SweepFolder(rootFd, components);
    components->pop_back();
  }
  return removed;
}

}  // namespace

uint64_t RemoveOwnTemporaries(int rootFd) {
  std::vector<std::string> components;
  return SweepFolder(rootFd, &components);
}
