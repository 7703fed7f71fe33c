#include "export/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include "export/mailbox_output.h"

std::unique_ptr<ExportSink> MakeExportSink(const SinkSetting& setting) {
  switch (setting.format) {
    case FormatId::kMbox: return MakeMboxSink(setting);
    case FormatId::kMaildir: return MakeMaildirSink(setting);
    default: return MakeItemFileSink(setting);
  }
}

bool SinkUsesSpool(FormatId format, bool folderFiles) {
  return format == FormatId::kMbox || folderFiles;
}

void RemoveFolderLeftEmpty(int rootFd, const std::string& files, bool maildir) {
  std::vector<std::string> components = SplitRelative(files.substr(0, files.size() - 1));
  if (maildir) {
    if (components.size() < 2) return;  // DIR itself stays
    components.pop_back();
  }
  if (components.empty() || files.empty()) return;
  std::string ignored;
  bool empty = true;
  if (maildir) {
    const int fd = OpenFolderBelow(rootFd, components, false, &ignored);
    if (fd < 0) return;
    for (const char* sub : {"cur", "new", "tmp"})
      empty = unlinkat(fd, sub, AT_REMOVEDIR) == 0 && empty;
    close(fd);
  }
  const std::string name = components.back();
  components.pop_back();
  const int parent =
      components.empty() ? dup(rootFd) : OpenFolderBelow(rootFd, components, false, &ignored);
  if (parent < 0) return;
  if (empty) unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  close(parent);
}

void HiddenOnlyFolders::Add(const InHand& item, ManifestStatus status) {
  const std::string cur = item.relative.substr(0, item.relative.rfind('/') + 1);
  const bool hidden = status == ManifestStatus::kSkipped;
  hiddenOnly_.emplace(cur, hidden).first->second &= hidden;
}

void HiddenOnlyFolders::Remove(int rootFd, bool maildir) const {
  for (const auto& [cur, only] : hiddenOnly_)
    if (only) RemoveFolderLeftEmpty(rootFd, cur, maildir);
}
