// What the command-line tool asks of a compound-file storage service: one
// message file per target, kept only when complete.  Two services offer it:
// CfbStorageService (cfb_storage.h, our own writer, the default) and
// GsfStorageService (gsf_storage.h, on libgsf).
//
// One MessageFileTarget stands for one output file.  The caller makes it
// with BeginMessageFile, passes its address as the extraction request's
// host object, and after VwDoSpecial calls FinishMessageFile, which keeps
// the file only when the extraction succeeded and every create, write and
// close that the filter made succeeded; otherwise nothing is left behind
// (see OutputFile).  The filter tests none of those results, so every
// failure is recorded against the target.
//
// IOCreate 35 on the target opens the file; 34 and 33 make sub-storages and
// streams; IOSetInfo 35 sets a storage's class identifier.  The objects
// stay allocated until the target is finished, so that a close or write
// after close is recorded as a failure rather than reaching freed memory.
// Neither service writes time stamps, so the same calls give the same bytes.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "storage/output_file.h"
#include "storage/storage_service.h"

// The part of a target that both services share; each service's target
// holds more.
struct MessageFileTarget {
  virtual ~MessageFileTarget() = default;
  std::string path;
  int dirFd = -1;  // BeginMessageFileAt: path is a name in this folder
  OutputFile file;
  std::string failure;
  bool rooted = false;  // IOCreate 35 made the root storage

  void Fail(const std::string& what) {
    if (failure.empty()) failure = what;
  }
  // Opens the temporary (or the device) for the file; false with the
  // failure recorded.
  bool OpenFile();
};

// The bytes of a kept file, as they were written: called from
// FinishMessageFile, in file order, in one or more pieces.
using WrittenHook = std::function<void(const uint8_t* bytes, size_t size)>;

class MessageFileService : public StorageService {
 public:
  // A target for the file at `path`; nothing is created until IOCreate 35.
  MessageFileTarget* BeginMessageFile(const std::string& path);
  // The same for the file `name` in the open folder dirFd, with
  // OutputFile::OpenAt (no symbolic link followed); the file gets `mtime`
  // as its modification time when given.  dirFd must stay open until the
  // file is finished.
  MessageFileTarget* BeginMessageFileAt(int dirFd, const std::string& name, const timespec* mtime);
  // The handle to put in ExtractRequest.hostObject.
  static uint64_t HandleOf(MessageFileTarget* target) {
    return reinterpret_cast<uintptr_t>(target);
  }
  // Closes what the filter left open, then keeps or discards the file and
  // frees the target.  true when the file was written; false with *error
  // naming the first failure (or that the extraction failed, or that the
  // filter never made the root storage).
  virtual bool FinishMessageFile(MessageFileTarget* target, bool extractionSucceeded,
                                 std::string* error) = 0;
  // The first failure recorded against the target so far ("" for none).
  static const std::string& FirstFailure(const MessageFileTarget* target) {
    return target->failure;
  }
  // Asks for the bytes of every file this service keeps from now on (an
  // empty hook stops it), so that a caller can hash them without reading
  // the file back.  The hook runs inside FinishMessageFile, after the bytes
  // were written and before the file is renamed into place: they are the
  // file's only when FinishMessageFile then returns true.  false when the
  // service cannot hand them over (both services here can).
  virtual bool SetWrittenHook(WrittenHook hook) {
    (void)hook;
    return false;
  }

  // The extension the last file FinishMessageFile kept was given by a
  // service that writes each message in a form of its own (--format auto:
  // ".ics" for a target begun as "name.eml", the name's own extension
  // replaced, see ReplaceExtension); "" from a service that keeps every
  // target's name.
  virtual std::string KeptExtension() const { return ""; }

  // Whether the service converts the message it is given rather than keep
  // the file (then the filter is asked for no RTF of a message that has
  // none: ExtractRequest flags bit 1).
  virtual bool Converts() const { return false; }

  // IOCreate: 35 opens the target's file and asks MakeRoot for the root's
  // object; 34 and 33 go to CreateChild.
  int32_t Create(void** out, uint32_t type, void* params, uint32_t flags) final;

 protected:
  virtual MessageFileTarget* NewTarget() = 0;
  // The root storage's object on a target whose file was just opened; null
  // (with the failure recorded) when it cannot be made.
  virtual void* MakeRoot(MessageFileTarget* target) = 0;
  virtual int32_t CreateChild(void** out, bool storage, const void* params) = 0;
  bool Owns(MessageFileTarget* target) const { return targets_.count(target) != 0; }
  void Forget(MessageFileTarget* target) { targets_.erase(target); }
  // For the services' destructors: every target not finished is discarded.
  void DiscardTargets();

 private:
  std::unordered_set<MessageFileTarget*> targets_;
};

// The services by the name --writer takes: "cfb" (ours) or "libgsf".
// Null for any other name.
std::unique_ptr<MessageFileService> MakeMessageFileService(const std::string& writer);
