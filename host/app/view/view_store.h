// The store a viewer shows: opened as every command opens it, listed once
// (every item with the fields the message list shows, every folder with
// its count), and each item's files made on demand as `extract --format`
// makes them (msg, eml, ics, vcf), one at a time under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/store_open.h"
#include "base/status.h"
#include "formats/format_table.h"
#include "storage/message_file_service.h"

struct ViewFolder {
  std::string name;
  int32_t parent = -1;  // index in folders(); -1 for the store's top
  std::vector<uint32_t> children;
  std::vector<uint32_t> items;  // indexes in items(), in listing order
};

struct ViewItem {
  uint64_t key = 0, number = 0;
  uint32_t folder = 0;
  std::string subject, sender, to, kind;
  std::string recovered;  // list --recovered's text ("deleted;missing=body"); "" for a live item
  int64_t date = 0;  // Unix seconds: delivered, else submitted, else modified; 0 none
  uint32_t size = 0, flags = 0;
};

enum class ViewSort { kDate, kSender, kSubject, kSize };

class ViewStore {
 public:
  // Opens and lists the store; the lines the open reports go to access.report.
  static Status Open(const StoreAccess& access, std::unique_ptr<ViewStore>* out);
  ~ViewStore();

  const std::vector<ViewFolder>& folders() const { return folders_; }
  const std::vector<ViewItem>& items() const { return items_; }
  const std::string& path() const { return access_.store; }
  const StoreAccess& access() const { return access_; }
  // The item listed with that key; null for a key the listing does not hold.
  const ViewItem* Find(uint64_t key) const;
  // The folder's items in that order (computed once per folder and order).
  const std::vector<uint32_t>& Sorted(uint32_t folder, ViewSort sort);

  // The item's file in format `format` ("msg", "eml", "ics", "vcf"); false
  // with *why when it could not be made.
  bool ItemFile(uint64_t key, const std::string& format, std::string* bytes, std::string* why);

 private:
  ViewStore() = default;
  uint32_t FolderOf(const std::vector<std::string>& path);
  StoreAccess access_;
  OpenedStore opened_;
  std::vector<ViewFolder> folders_;
  std::vector<ViewItem> items_;
  std::unordered_map<uint64_t, uint32_t> byKey_;
  std::map<std::vector<std::string>, uint32_t> byPath_;
  std::mutex sortMutex_;
  std::map<std::pair<uint32_t, int>, std::vector<uint32_t>> sorted_;
  std::mutex fileMutex_;  // the session and the services
  std::map<FormatId, std::unique_ptr<MessageFileService>> services_;
};
