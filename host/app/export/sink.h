// Where the converted items of extract --all go: one sink per run, chosen
// by the format table's placement.  The driver (extract_all.cpp) asks it
// where each listed item goes, hands it every worker's outcome and ends it;
// the sinks are per item (item_file_sink.cpp: msg, eml, ics, vcf, auto)
// and per folder (mbox_sink.cpp, maildir_sink.cpp).  A remote destination
// is one more implementation of ExportSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/folder_files.h"
#include "export/manifest.h"
#include "export/output_tree.h"
#include "export/worker_pool.h"
#include "formats/format_table.h"

// What the main process keeps of an item until its report.
struct InHand {
  std::string fields;  // the manifest line's listing part
  std::string relative;
  bool pathCut = false;  // the folder path reached the filter's level bound
  uint64_t key = 0;
  std::optional<uint64_t> number;
  std::optional<ManifestRecord> earlier;  // --resume: the earlier ok line
  WorkerTask task;
  uint32_t folder = 0;                   // its folder in the output tree (OutputTreePlan::Folder)
  std::string folderBase;                // folder files: FolderFileBase of its folder
  std::string folderPiece, folderNotes;  // the worker's "P" report (FolderReport)
  FolderPiece folderAt;
  // --resume: whether the earlier line tells a calendar or contact item
  // (the earlier run made folder files and finished its manifest).
  bool folderKnown = true;
};

// What a sink works with, the run's.
struct SinkSetting {
  int rootFd = -1;   // DIR
  int spoolFd = -1;  // the workers' pieces (mailbox_output.h), when UsesSpool
  OutputTreePlan* plan = nullptr;
  bool visible = false;      // the folders from the store's visible tree (folder_root.h)
  bool folderFiles = false;  // folder_files.h
  FormatId format = FormatId::kMsg;
  // A folder that could not be made: said, the run goes on.
  std::function<void(const std::string& why)> reportFolderError;
};

class ExportSink {
 public:
  using Record = std::function<void(const WorkerOutcome&)>;
  virtual ~ExportSink() = default;
  // The folder rules of the plan (OutputTreePlan::SetFolderRules): the
  // names beside a folder's and the subfolders a folder's files hold.
  virtual std::vector<std::string> FolderSubfolders() const { return {}; }
  // A listed item's folder, at `path`: what the folder needs around it.
  virtual void BeginFolder(uint32_t /*folder*/, const std::vector<std::string>& /*path*/) {}
  // A folder the listing reported without items: made; false with *why.
  virtual bool BeginEmptyFolder(uint32_t folder, const std::vector<std::string>& path,
                                std::string* why) = 0;
  // Where a listed item of `folder` goes: item->relative (and folderBase).
  virtual void PlaceItem(uint32_t folder, const std::string& rootName, const std::string& name,
                         InHand* item) = 0;
  // --resume: whether the earlier run's ok line names the file this item
  // keeps (then item->relative and item->task.expected say it).
  virtual bool KeepsEarlier(const ManifestRecord& earlier, InHand* item) = 0;
  // A worker's outcome of an item in `inHand`, passed to `record` when its
  // turn comes.
  virtual void AcceptResult(const WorkerOutcome& out, std::map<size_t, InHand>* /*inHand*/,
                            const Record& record) {
    record(out);
  }
  // An item's manifest line is written with `status`.
  virtual void Recorded(const InHand& /*item*/, ManifestStatus /*status*/) {}
  // Whether a worker that died while it wrote `item` may leave the item's
  // own file, to be removed.
  virtual bool LeavesItemFile(const InHand& item) const { return !item.earlier; }
  // The run's end: what the sink holds written; false with *error.
  virtual bool Finish(std::string* /*error*/) { return true; }
};

std::unique_ptr<ExportSink> MakeItemFileSink(const SinkSetting& setting);
std::unique_ptr<ExportSink> MakeMboxSink(const SinkSetting& setting);
std::unique_ptr<ExportSink> MakeMaildirSink(const SinkSetting& setting);
// The sink of setting.format (the format table's placement).
std::unique_ptr<ExportSink> MakeExportSink(const SinkSetting& setting);
// Whether the workers' pieces of `format` go through the spool folder.
bool SinkUsesSpool(FormatId format, bool folderFiles);

// An earlier line's error, kept with its file, without the notes this run
// makes again: the folder-file notes and the path cut (extract_all.cpp).
std::string KeptWarnings(const std::string& error);

// The folder of `files` ("a/b/": auto's files; "a/b/cur/": a Maildir's)
// when it holds nothing: a folder of hidden items only, which were left
// out.  A folder below it, or a file in it, keeps it.
void RemoveFolderLeftEmpty(int rootFd, const std::string& files, bool maildir);

// The folders of files whose items were all hidden ones (left out): they go
// at the end (maildir, auto).
class HiddenOnlyFolders {
 public:
  void Add(const InHand& item, ManifestStatus status);
  void Remove(int rootFd, bool maildir) const;

 private:
  std::map<std::string, bool> hiddenOnly_;  // "a/b/cur/", "a/b/": only hidden items so far
};
