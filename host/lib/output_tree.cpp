#include "output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_names.h"
#include "output_file.h"
#include "sha256.h"

OutputTreePlan::OutputTreePlan(const std::vector<std::string>& reserved) {
  nodes_.emplace_back();
  for (const std::string& name : reserved) nodes_[0].taken.insert(name);
}

uint32_t OutputTreePlan::Folder(const std::vector<std::string>& listedPath) {
  uint32_t at = 0;
  for (size_t i = 1; i < listedPath.size(); ++i) {
    const std::string safe = SafeFolderName(listedPath[i]);
    auto found = nodes_[at].bySafe.find(safe);
    if (found != nodes_[at].bySafe.end()) {
      at = found->second;
      continue;
    }
    std::string name = safe;
    for (int n = 2; nodes_[at].taken.count(name) != 0; ++n) name = SafeFolderName(listedPath[i], n);
    const auto child = static_cast<uint32_t>(nodes_.size());
    nodes_[at].taken.insert(name);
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
    std::string file = SafeMessageFileName(listedName, n);
    if (nodes_[folder].taken.insert(file).second) return file;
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
