// What the mail folder sinks (mbox, Maildir) share: every folder of the
// tree a mail folder, the ones above an item's made empty unless items of
// their own come (the grouping folder of the hidden ones is not one).
#pragma once

#include <string>
#include <vector>

#include "export/sink.h"

class MailFolderSink : public ExportSink {
 public:
  explicit MailFolderSink(const SinkSetting& setting) : s_(setting) {}
  void BeginFolder(uint32_t folder, const std::vector<std::string>& path) override;
  bool BeginEmptyFolder(uint32_t folder, const std::vector<std::string>& path,
                        std::string* why) override;

 protected:
  // Makes a folder's Maildir, or its mbox file, empty until an item's
  // entry comes; false with *why.
  virtual bool MakeFolder(uint32_t folder, std::string* why) = 0;
  // The folder's mail folder made (MakeMailFolder) unless it was.
  bool MakeMailFolderOnce(uint32_t folder, std::string* why);

  SinkSetting s_;

 private:
  bool MakeMailFolder(uint32_t folder, std::string* why);

  std::vector<bool> mailboxMade_;  // by folder: its Maildir, or its mbox file as an ancestor
  std::vector<bool> aboveMade_;    // by folder: the mail folders above it made
};
