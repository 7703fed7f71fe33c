// Maildir: a mail folder's items files of their own in its cur folder, named
// by the workers; the store's Inbox is the Maildir in DIR itself (its
// subfolders below DIR/INBOX/).
#include "export/folder_root.h"
#include "export/mail_folder_sink.h"
#include "export/mailbox_output.h"

namespace {

class MaildirSink : public MailFolderSink {
 public:
  explicit MaildirSink(const SinkSetting& setting) : MailFolderSink(setting) {}

  std::vector<std::string> FolderSubfolders() const override { return {"cur", "new", "tmp"}; }

  void PlaceItem(uint32_t folder, const std::string& rootName, const std::string&,
                 InHand* item) override {
    const std::vector<std::string> components = MaildirOf(folder);
    if (s_.folderFiles)
      item->folderBase = FolderFileBase(MaildirComponents(s_.plan->Components(folder)), rootName);
    std::string why;
    if (!MakeMailFolderOnce(folder, &why)) s_.reportFolderError(why);
    item->relative = MaildirCurPrefix(components) + "*";  // the worker names the file
  }

  bool KeepsEarlier(const ManifestRecord& earlier, InHand* item) override {
    const std::string& file = earlier.file;
    const size_t cur = item->relative.size() - 1;  // the cur folder's prefix, less the "*"
    if (file.compare(0, cur, item->relative, 0, cur) != 0 ||
        file.find('/', cur) != std::string::npos)
      return false;
    item->relative = file;
    item->task.expected = earlier.sha256;
    return true;
  }

  void Recorded(const InHand& item, ManifestStatus status) override { hidden_.Add(item, status); }

  bool Finish(std::string*) override {
    hidden_.Remove(s_.rootFd, true);
    return true;
  }

 protected:
  bool MakeFolder(uint32_t folder, std::string* why) override {
    return MakeMaildir(s_.rootFd, MaildirOf(folder), why);
  }

 private:
  std::vector<std::string> MaildirOf(uint32_t folder) const {
    std::vector<std::string> components = MaildirComponents(s_.plan->Components(folder));
    if (s_.visible && components.size() == 1 && components[0] == kInboxName) components.clear();
    return components;
  }

  HiddenOnlyFolders hidden_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeMaildirSink(const SinkSetting& setting) {
  return std::make_unique<MaildirSink>(setting);
}
