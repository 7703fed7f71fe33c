// The recording storage service of the tests: every storage and stream the
// filter makes is kept in memory as a tree (names, kinds, bytes, class
// identifiers, closed flags, children in creation order), every call is
// logged in order, and the call discipline the filter promises is checked.
//
// The host object of a file is a RecordedFile (NewFile); its root storage is
// made by IOCreate 35.  Faults can be injected per file: the creates of a
// name, the n-th create, every write from the n-th on.  An injected fault is
// a failure of the file (as a full disk would be for the compound-file
// service); the filter's misuse is listed apart:
//   write to a storage, write or close after close, a child under a closed
//   parent or under a stream, a storage closed before its children, two
//   children of one name (compared as compound files compare, upper-cased),
//   a name that is empty or longer than 31 units, flags or blocks not as
//   documented, a second root, a class identifier set on a stream,
//   and (asked at the end) objects never closed.
//
//   RecordingStorageService service;
//   session.SetStorageService(&service);
//   RecordedFile* file = service.NewFile();
//   request.hostObject = RecordingStorageService::HandleOf(file);
//   ... Extract ...
//   file->Find("/__properties_version1.0")->bytes, file->Log(), file->Problems()
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/storage_service.h"

struct RecordedFile;

struct RecordedObject {
  StorageObject head;  // first: the filter calls through it
  RecordedFile* file = nullptr;
  RecordedObject* parent = nullptr;
  bool storage = false;
  std::string name;  // UTF-8; "" for the root
  std::string path;  // "/" for the root, "/a/b" below it
  std::vector<uint8_t> bytes;
  std::optional<std::array<uint8_t, 16>> classId;
  bool closed = false;
  std::vector<RecordedObject*> children;  // in creation order

  const RecordedObject* Child(const std::string& childName) const;
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

struct RecordedCall {
  enum Op { kCreate, kWrite, kClose, kSetInfo } op = kCreate;
  std::string path;
  uint32_t type = 0;                               // create: 35, 34 or 33
  uint32_t flags = 0;                              // create: the flags
  size_t count = 0;                                // write: the byte count asked for
  std::optional<std::array<uint8_t, 16>> classId;  // set-info
  bool failed = false;                             // answered non-zero
  // "create 33 /__properties_version1.0", "write /a 24", "close /a",
  // "setinfo / 0B0D0200...", with " failed" when answered non-zero.
  std::string Text() const;
};

struct RecordingFaults {
  std::string failCreateName;     // every create of this (UTF-8) name fails
  uint32_t failCreateNumber = 0;  // the n-th create of the file fails (1 = the root)
  uint32_t failWritesFrom = 0;    // the n-th write and every later one fail, 0 bytes
};

struct RecordedFile {
  RecordingFaults faults;
  RecordedObject* root = nullptr;                        // made by IOCreate 35
  std::vector<std::unique_ptr<RecordedObject>> objects;  // in creation order
  std::vector<RecordedCall> calls;
  std::vector<std::string> failures;  // injected faults that struck
  std::vector<std::string> misuse;    // broken call discipline, as it happened
  uint32_t creates = 0, writes = 0;

  // The object at a path ("/", "/__attach_version1.0_#00000000/...");
  // null when there is none.
  const RecordedObject* Find(const std::string& path) const;
  // The call log, one Text() a call.
  std::vector<std::string> Log() const;
  // misuse, then "never closed: PATH" for every object still open.
  std::vector<std::string> Problems() const;
  // The tree below `path`, one line an object, indented two spaces a level:
  //   "/ storage 0B0D0200...", "  __properties_version1.0 stream 32 bytes";
  // "" when there is no such object.
  std::string Tree(const std::string& path = "/") const;
  // True when no fault struck and the root was made.
  bool Written() const { return root != nullptr && failures.empty(); }
};

class RecordingStorageService final : public StorageService {
 public:
  RecordingStorageService() = default;
  RecordingStorageService(const RecordingStorageService&) = delete;
  RecordingStorageService& operator=(const RecordingStorageService&) = delete;

  // A new host object; the service owns it.
  RecordedFile* NewFile(const RecordingFaults& faults = {});
  static uint64_t HandleOf(RecordedFile* file) { return reinterpret_cast<uintptr_t>(file); }
  // Calls whose handle is no file or object of this service.
  const std::vector<std::string>& strayCalls() const { return stray_; }

  int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) override;
  int32_t SetInfo(void* handle, uint32_t type, uint32_t value, const void* data) override;

 private:
  RecordedObject* ObjectOf(void* handle) const;
  RecordedObject* AddObject(RecordedFile* f, RecordedObject* parent, bool storage,
                            const std::string& name, const std::string& path);
  int32_t CreateRoot(void** out, const void* params, uint32_t flags);
  int32_t CreateChild(void** out, uint32_t type, const void* params, uint32_t flags);
  std::vector<std::unique_ptr<RecordedFile>> files_;
  std::unordered_set<const void*> fileSet_, objectSet_;
  std::vector<std::string> stray_;
};
