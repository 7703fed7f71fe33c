// mbox: a mail folder's items one file, their entries in listing order:
// the workers spool each piece, this sink appends them as their turn comes.
#include "export/mail_folder_sink.h"
#include "export/mailbox_output.h"

namespace {

class MboxSink : public MailFolderSink {
 public:
  explicit MboxSink(const SinkSetting& setting)
      : MailFolderSink(setting), assembler_(setting.rootFd, setting.spoolFd) {}

  void PlaceItem(uint32_t folder, const std::string& rootName, const std::string&,
                 InHand* item) override {
    item->relative = MboxRelativePath(s_.plan->Components(folder), rootName);
    if (s_.folderFiles) item->folderBase = FolderFileBase(s_.plan->Components(folder), rootName);
  }

  bool KeepsEarlier(const ManifestRecord& earlier, InHand* item) override {
    if (earlier.file != item->relative || !earlier.offset) return false;
    item->task.expected = EarlierEntryWord(earlier.sha256, *earlier.offset, earlier.bytes);
    return true;
  }

  // An item's entry goes into its folder's file in listing order, so
  // outcomes wait here for the ones before them.
  void AcceptResult(const WorkerOutcome& out, std::map<size_t, InHand>* inHand,
                    const Record& record) override {
    arrived_.emplace(out.item, out);
    for (auto it = arrived_.begin(); it != arrived_.end() && it->first == nextInOrder_;
         it = arrived_.erase(it), ++nextInOrder_) {
      WorkerOutcome ready = it->second;
      if (auto found = inHand->find(ready.item); found != inHand->end())
        PlaceEntry(found->second, &ready);
      record(ready);
    }
  }

  bool LeavesItemFile(const InHand&) const override { return false; }

  bool Finish(std::string* error) override { return assembler_.Finish(error); }

 protected:
  bool MakeFolder(uint32_t folder, std::string* why) override {
    uint64_t ignored = 0;
    return assembler_.AppendBytes(MboxRelativePath(s_.plan->Components(folder), ""), "", &ignored,
                                  why);
  }

 private:
  // The item's entry appended to its file, or (not reached again) the
  // earlier run's entry as it was; what stands is decided here.
  void PlaceEntry(InHand& item, WorkerOutcome* out) {
    std::string why;
    uint64_t offset = 0;
    if (out->result.status == ManifestStatus::kOk) {
      if (assembler_.AppendPiece(item.relative, out->item, &offset, &why)) {
        out->result.offset = offset;
      } else {
        out->result.status = ManifestStatus::kFailed;
        out->result.error = "not written: " + why;
        out->kept = false;
      }
    } else if (out->result.status == ManifestStatus::kCancelled && item.earlier &&
               item.earlier->offset) {
      std::string entry;
      const std::string word =
          EarlierEntryWord(item.earlier->sha256, *item.earlier->offset, item.earlier->bytes);
      if (ReadEarlierEntry(s_.rootFd, item.relative, word, &entry) &&
          assembler_.AppendBytes(item.relative, entry, &offset, &why)) {
        out->result.status = ManifestStatus::kOk;
        out->result.error.clear();
        out->result.bytes = entry.size();
        out->result.sha256 = item.earlier->sha256;
        out->result.offset = offset;
        out->kept = true;
      }
    }
    if (out->kept && item.earlier && out->result.status == ManifestStatus::kOk)
      out->result.error = KeptWarnings(item.earlier->error);  // as the driver keeps it
    item.earlier.reset();
  }

  MboxAssembler assembler_;
  std::map<size_t, WorkerOutcome> arrived_;
  size_t nextInOrder_ = 0;
};

}  // namespace

std::unique_ptr<ExportSink> MakeMboxSink(const SinkSetting& setting) {
  return std::make_unique<MboxSink>(setting);
}
