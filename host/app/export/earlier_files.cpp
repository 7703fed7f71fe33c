#include "export/earlier_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digests.h"
#include "export/mailbox_output.h"
#include "export/output_tree.h"

namespace {

// The names of a path below DIR, or none when it is not one.
bool SafeComponents(const std::string& relative, std::vector<std::string>* parts) {
  if (relative.empty() || relative[0] == '/') return false;
  *parts = SplitRelative(relative);
  for (const std::string& p : *parts)
    if (p.empty() || p == "." || p == "..") return false;
  return true;
}

// Removes the folder `name` in the folder `parent` (below rootFd) when it is
// empty, or holds only empty cur, new and tmp folders (a Maildir of no
// messages); never follows a link.
void RemoveIfEmpty(int rootFd, const std::vector<std::string>& parent, const std::string& name) {
  std::string ignored;
  const int parentFd = OpenFolderBelow(rootFd, parent, false, &ignored);
  if (parentFd < 0) return;
  if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
    std::vector<std::string> folder = parent;
    folder.push_back(name);
    const int fd = OpenFolderBelow(rootFd, folder, false, &ignored);
    DIR* dir = fd >= 0 ? fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0)) : nullptr;
    bool onlyMaildir = dir != nullptr;
    while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
      const std::string entry = e->d_name;
      if (entry != "." && entry != ".." && entry != "cur" && entry != "new" && entry != "tmp")
        onlyMaildir = false;
    }
    if (dir != nullptr) closedir(dir);
    if (onlyMaildir) {
      for (const char* sub : {"cur", "new", "tmp"}) unlinkat(fd, sub, AT_REMOVEDIR);
      unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    }
    if (fd >= 0) close(fd);
  }
  close(parentFd);
}

}  // namespace

std::vector<EarlierFile> EarlierFolderFiles(int rootFd) {
  std::vector<EarlierFile> out;
  std::string text, ignored;
  if (!ReadFileAt(rootFd, "summary.json", &text, &ignored)) return out;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("folder_files") || !j["folder_files"].is_array()) return out;
  for (const nlohmann::json& f : j["folder_files"]) {
    if (!f.is_object() || !f.contains("file") || !f["file"].is_string() || !f.contains("sha256") ||
        !f["sha256"].is_string())
      continue;
    out.push_back({f["file"].get<std::string>(), f["sha256"].get<std::string>()});
  }
  return out;
}

uint64_t RemoveEarlierFiles(int rootFd, const std::vector<EarlierFile>& files) {
  uint64_t removed = 0;
  std::set<std::vector<std::string>> folders;  // folders that held a removed file
  std::set<std::string> done;
  for (const EarlierFile& f : files) {
    std::vector<std::string> parts;
    if (!done.insert(f.relative).second || !SafeComponents(f.relative, &parts)) continue;
    const std::string name = parts.back();
    parts.pop_back();
    std::string ignored;
    const int dirFd = OpenFolderBelow(rootFd, parts, false, &ignored);
    if (dirFd < 0) continue;
    struct stat st {};
    uint64_t bytes = 0;
    Digests digests;
    const bool regular =
        fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    const bool same =
        regular &&
        (f.sha256.empty() || (HashFileAt(dirFd, name, kHashSha256, &bytes, &digests, &ignored) &&
                              digests.sha256 == f.sha256));
    if (same && unlinkat(dirFd, name.c_str(), 0) == 0) {
      ++removed;
      folders.insert(parts);
    }
    close(dirFd);
  }
  // Deepest first, each folder and then its parents up to DIR.
  std::vector<std::vector<std::string>> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (std::vector<std::string> folder : order) {
    while (!folder.empty()) {
      const std::string name = folder.back();
      folder.pop_back();
      RemoveIfEmpty(rootFd, folder, name);
    }
  }
  return removed;
}
