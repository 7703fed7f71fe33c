// Extraction in process, for the extraction fuzz targets and tests: a host
// provider that hands the filter's IOCreate / IOSetInfo to a storage
// service (and waives the store password), the message NIDs a store's NBT
// holds, found by a walk of our own with a page bound, and one VwDoSpecial
// by key.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "frame/instance.h"
#include "harness.h"
#include "kestut.h"
#include "ndb/ndb.h"
#include "platform/heap.h"
#include "storage/compound_storage.h"
#include "streams/host_streams.h"
#include "storage/recording_storage.h"
#include "storage/storage_service.h"

namespace xharness {

// Installed for as long as it lives; one at a time (the provider is
// process-wide).
class Provider {
 public:
  // `recovered`: the option that lists and extracts recovered items is on.
  explicit Provider(StorageService* service, bool recovered = false)
      : service_(service), recovered_(recovered) {
    p_.context = this;
    p_.create = &Create;
    p_.setInfo = &SetInfo;
    p_.globalOption = &Option;
    KestutSetProvider(&p_);
  }
  ~Provider() { KestutSetProvider(nullptr); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  void SetService(StorageService* service) { service_ = service; }

 private:
  static int32_t Create(void* c, void** out, uint32_t type, void* params, uint32_t flags) {
    auto* self = static_cast<Provider*>(c);
    return self->service_ != nullptr ? self->service_->Create(out, type, params, flags) : -1;
  }
  static int32_t SetInfo(void* c, void* handle, uint32_t a, uint32_t b, const void* data) {
    auto* self = static_cast<Provider*>(c);
    return self->service_ != nullptr ? self->service_->SetInfo(handle, a, b, data) : -1;
  }
  static int32_t Option(void* c, uint32_t option, void* value, uint32_t* size) {
    const bool known = option == UT_OPTION_SKIP_PASSWORD || (option == UT_OPTION_LIST_RECOVERED &&
                                                             static_cast<Provider*>(c)->recovered_);
    if (!known || *size < 4) return -1;
    const uint32_t one = 1;
    std::memcpy(value, &one, 4);
    *size = 4;
    return 0;
  }
  KestutProvider p_{};
  StorageService* service_;
  bool recovered_;
};

// NIDs of type 0x04 (normal messages) in the NBT, in walk order, at most
// `limit`; pages are visited once each and at most 256 of them.  Uses an
// instance of its own, so the caller's position is not touched.
inline std::vector<uint32_t> MessageNids(HostStream* s, uint16_t format, size_t limit) {
  std::vector<uint32_t> nids;
  auto* inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
  InstanceBindLayers(inst);
  if (inst == nullptr) return nids;
  const HeaderRoots roots = NdbReadHeader(s, format, &inst->ndb);
  const uint32_t w = inst->ndb.variant.wideIds != 0 ? 8 : 4;
  std::set<uint64_t> seen;
  std::vector<std::pair<uint64_t, int>> pending = {{roots.nbtRootIb, 17}};
  auto* page = static_cast<BTreePage*>(PlatformAlloc(nullptr, sizeof(BTreePage)));
  while (page != nullptr && !pending.empty() && seen.size() < 256 && nids.size() < limit) {
    const auto [ib, above] = pending.back();
    pending.pop_back();
    if (!seen.insert(ib).second || !ReadBTreePage(s, ib, page, &inst->ndb)) continue;
    if (page->cLevel >= above) continue;  // levels must fall on the way down
    const uint32_t n = page->cEnt < page->cEntMax ? page->cEnt : page->cEntMax;
    const uint32_t area = inst->ndb.variant.entryAreaSize < kMaxEntryArea
                              ? inst->ndb.variant.entryAreaSize
                              : kMaxEntryArea;
    const uint32_t needed = page->cLevel == 0 ? (w == 8 ? 28u : 16u) : 3 * w;
    std::vector<uint64_t> children;
    for (uint32_t i = 0; i < n; ++i) {
      if (page->cbEnt == 0 || area < needed || uint64_t{i} * page->cbEnt > area - needed) break;
      if (page->cLevel == 0) {
        const NodeEntry e = ReadNodeEntry(page, i, &inst->ndb);
        if ((e.nid & 0x1F) == 0x04 && nids.size() < limit) nids.push_back(e.nid);
      } else {
        uint64_t child = 0;
        std::memcpy(&child, page->entries + i * page->cbEnt + 2 * w, w);
        children.push_back(child);
      }
    }
    for (auto c = children.rbegin(); c != children.rend(); ++c)
      pending.push_back({*c, page->cLevel});
  }
  PlatformFree(page);
  PlatformFree(inst);
  return nids;
}

// VwDoSpecial on message `nid` into `hostObject`; the filter's status.
inline int32_t ExtractByKey(HostStream* s, FilterHandle h, uint32_t nid, uint64_t hostObject,
                            ProgressFn progress = nullptr, void* argument = nullptr,
                            uint16_t* statusWord = nullptr) {
  ExtractRequest r{};
  r.hostObject = hostObject;
  r.flags = 1;
  r.keyLow = nid;
  uint16_t word = 0;
  return VwDoSpecial(s, &r, progress, argument, statusWord != nullptr ? statusWord : &word, 0, h);
}

// A new root storage of `file` in the recording service, made as the filter
// makes one; null when the service refuses it.
inline void* RecordedRoot(RecordingStorageService* service, RecordedFile* file) {
  uint8_t params[528] = {};
  const uint64_t handle = RecordingStorageService::HandleOf(file);
  std::memcpy(params, &handle, 8);
  params[520] = 1;
  void* root = nullptr;
  return service->Create(&root, IO_CREATE_ROOTSTORAGE, params, kCreateRootFlags) == 0 ? root
                                                                                      : nullptr;
}

// The bytes opened as the host opens an OLE attachment's data (memory
// stream, storage on it) and, when they open, copied into `destination`
// through the storage's copy operation, reached as the filter reaches it.
struct CompoundRun {
  bool opened = false;
  int32_t copy = -1;  // the copy's answer: 0 when everything was copied
};
inline CompoundRun CopyCompound(const uint8_t* data, size_t size, void* destination) {
  CompoundRun r;
  InstallCompoundStorageStreams();
  HostMemoryParams memory{sizeof(HostMemoryParams), 0, data, size, {}};
  HostStream* stream = nullptr;
  if (HostCreateStream(&stream, HOST_CREATE_MEMORY, &memory, 1) != 0 || stream == nullptr) return r;
  uint8_t params[528] = {};
  const uint64_t handle = reinterpret_cast<uintptr_t>(stream);
  std::memcpy(params, &handle, 8);
  params[520] = 1;
  HostStream* opened = nullptr;
  if (HostCreateStream(&opened, HOST_CREATE_STORAGE, params, 1) == 0 && opened != nullptr) {
    r.opened = true;
    uint8_t classId[16];
    if (opened->getInfo(opened, HOST_INFO_STORAGE_OPEN, nullptr) == 0 &&
        opened->getInfo(opened, HOST_INFO_CLASS_ID, classId) == 0 && destination != nullptr) {
      const StorageTable* table = nullptr;
      std::memcpy(&table, reinterpret_cast<const uint8_t*>(opened) + kStorageTableAt, sizeof table);
      r.copy = table->copyTo(opened, 0, 0, 0, destination);
    }
    opened->close(opened);
  }
  stream->close(stream);
  return r;
}

}  // namespace xharness
