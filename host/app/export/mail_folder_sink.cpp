#include "export/mail_folder_sink.h"

#include "export/folder_root.h"

bool MailFolderSink::MakeMailFolder(uint32_t folder, std::string* why) {
  if (folder >= mailboxMade_.size()) mailboxMade_.resize(folder + 1);
  mailboxMade_[folder] = true;
  return MakeFolder(folder, why);
}

bool MailFolderSink::MakeMailFolderOnce(uint32_t folder, std::string* why) {
  return (folder < mailboxMade_.size() && mailboxMade_[folder]) || MakeMailFolder(folder, why);
}

void MailFolderSink::BeginFolder(uint32_t folder, const std::vector<std::string>& path) {
  if (folder < aboveMade_.size() && aboveMade_[folder]) return;
  if (folder >= aboveMade_.size()) aboveMade_.resize(folder + 1);
  aboveMade_[folder] = true;
  for (size_t levels = 2; levels < path.size(); ++levels) {
    if (s_.visible && levels == 2 && path[1] == kHiddenFoldersName) continue;
    const uint32_t above = s_.plan->Folder(
        std::vector<std::string>(path.begin(), path.begin() + static_cast<long>(levels)));
    if (above < mailboxMade_.size() && mailboxMade_[above]) continue;
    std::string why;
    if (!MakeMailFolder(above, &why)) s_.reportFolderError(why);
  }
}

bool MailFolderSink::BeginEmptyFolder(uint32_t folder, const std::vector<std::string>& path,
                                      std::string* why) {
  BeginFolder(folder, path);
  return MakeMailFolderOnce(folder, why);
}
