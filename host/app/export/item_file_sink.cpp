// Per item: every item a file of its own in its folder's folder (msg, eml,
// ics, vcf; auto in the form each takes).
#include <unistd.h>

#include "export/file_names.h"
#include "export/item_forms.h"
#include "export/sink.h"
#include "pimout/export_services.h"

namespace {

class ItemFileSink : public ExportSink {
 public:
  explicit ItemFileSink(const SinkSetting& setting) : s_(setting) {}

  bool BeginEmptyFolder(uint32_t folder, const std::vector<std::string>&,
                        std::string* why) override {
    const int fd = OpenFolderBelow(s_.rootFd, s_.plan->Components(folder), true, why);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  void PlaceItem(uint32_t folder, const std::string& rootName, const std::string& name,
                 InHand* item) override {
    item->relative = s_.plan->RelativePath(folder, s_.plan->FileName(folder, name));
    if (s_.format != FormatId::kMsg)
      item->relative = WithExtension(item->relative, ExportExtension(s_.format));
    if (s_.folderFiles) item->folderBase = FolderFileBase(s_.plan->Components(folder), rootName);
  }

  bool KeepsEarlier(const ManifestRecord& earlier, InHand* item) override {
    if (!IsItemFilePath(s_.format, earlier.file, item->relative)) return false;
    item->relative = earlier.file;  // auto: in the form it took
    item->task.expected = earlier.sha256;
    return true;
  }

  // auto: a folder of hidden items only, which were left out, goes.
  void Recorded(const InHand& item, ManifestStatus status) override {
    if (Format(s_.format).accepts == Accepts::kEachInItsForm) hidden_.Add(item, status);
  }

  bool Finish(std::string*) override {
    hidden_.Remove(s_.rootFd, false);
    return true;
  }

 private:
  SinkSetting s_;
  HiddenOnlyFolders hidden_;
};

}  // namespace

std::unique_ptr<ExportSink> MakeItemFileSink(const SinkSetting& setting) {
  return std::make_unique<ItemFileSink>(setting);
}
