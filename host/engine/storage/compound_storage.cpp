#include "storage/compound_storage.h"

#include <gsf/gsf.h>

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "streams/host_streams.h"
#include "storage/storage_service.h"
#include "base/utf.h"

namespace {

thread_local GsfComplaints* complaintsHere = nullptr;

// libgsf complains through GLib's log (its own domains, and no domain for
// some of its warnings); while a compound file is read on this thread the
// complaints are counted for the caller, never printed, and libgsf's own
// domains stay quiet everywhere.
void LogHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  const bool gsf = domain != nullptr && std::strncmp(domain, "libgsf", 6) == 0;
  if (complaintsHere != nullptr && (gsf || domain == nullptr || *domain == 0)) {
    complaintsHere->Note();
    return;
  }
  if (!gsf) g_log_default_handler(domain, level, message, nullptr);
}

void InitGsf() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    g_log_set_default_handler(LogHandler, nullptr);
  });
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

GsfComplaints::GsfComplaints() : outer_(complaintsHere) { complaintsHere = this; }

GsfComplaints::~GsfComplaints() {
  complaintsHere = outer_;
  if (outer_ != nullptr) outer_->count_ += count_;
}

bool CompoundDirectoryWithin(const uint8_t* data, uint64_t size, uint32_t maxDepth) {
  if (size < 512) return true;
  const uint16_t shift = static_cast<uint16_t>(data[30] | (data[31] << 8));
  if (shift != 9 && shift != 12) return true;  // libgsf refuses it
  const uint64_t sectorSize = uint64_t{1} << shift;
  const uint64_t sectors = size / sectorSize;  // an upper bound for any chain
  const auto sectorAt = [&](uint32_t n) -> const uint8_t* {
    const uint64_t at = (uint64_t{n} + 1) << shift;
    return n < 0xFFFFFFFAu && at + sectorSize <= size ? data + at : nullptr;
  };
  // The FAT, from the header's 109 sector numbers and the DIFAT chain.
  std::vector<uint32_t> fatSectors;
  for (int i = 0; i < 109; ++i) fatSectors.push_back(Le32(data + 76 + 4 * i));
  uint32_t difat = Le32(data + 68);
  // A file has no more FAT sectors than sectors (a DIFAT that loops stops there).
  for (uint64_t hops = 0; hops < sectors && fatSectors.size() <= sectors; ++hops) {
    const uint8_t* d = sectorAt(difat);
    if (d == nullptr) break;
    for (uint64_t i = 0; i + 1 < sectorSize / 4; ++i) fatSectors.push_back(Le32(d + 4 * i));
    difat = Le32(d + sectorSize - 4);
  }
  std::vector<uint32_t> fat;
  for (uint32_t f : fatSectors) {
    const uint8_t* d = sectorAt(f);
    if (d == nullptr) continue;
    for (uint64_t i = 0; i < sectorSize / 4 && fat.size() < sectors; ++i)
      fat.push_back(Le32(d + 4 * i));
    if (fat.size() >= sectors) break;
  }
  // The directory's sectors, each 128-byte entry in turn.
  std::vector<const uint8_t*> entries;
  uint32_t at = Le32(data + 48);
  for (uint64_t hops = 0; hops < sectors; ++hops) {
    const uint8_t* d = sectorAt(at);
    if (d == nullptr) break;
    for (uint64_t i = 0; i < sectorSize / 128; ++i) entries.push_back(d + 128 * i);
    if (at >= fat.size()) break;
    at = fat[at];
  }
  if (entries.empty()) return true;
  // Every path from the root through left, right and child links, as far
  // as libgsf would follow it (an entry met again ends the path).
  std::vector<uint8_t> seen(entries.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0u, 0u}};  // entry, depth
  seen[0] = 1;
  while (!stack.empty()) {
    const auto [id, depth] = stack.back();
    stack.pop_back();
    if (depth > maxDepth) return false;
    const uint8_t* e = entries[id];
    for (const size_t link : {68u, 72u, 76u}) {
      const uint32_t next = Le32(e + link);
      if (next >= entries.size() || seen[next] != 0) continue;
      seen[next] = 1;
      stack.emplace_back(next, depth + 1);
    }
  }
  return true;
}

namespace {

struct OpenedStorage {
  HostStream ops;  // 0
  uint8_t unused[kStorageTableAt - sizeof(HostStream)];
  const StorageTable* table;  // 96
  GsfInput* input = nullptr;
  GsfInfile* infile = nullptr;
  uint64_t sourceSize = 0;
};
static_assert(offsetof(OpenedStorage, table) == kStorageTableAt, "storage table address");

OpenedStorage* Self(void* s) { return static_cast<OpenedStorage*>(s); }

struct CopyBudget {
  uint64_t bytesLeft;
  uint64_t entriesLeft;
};

bool CopyChildren(GsfInfile* from, StorageObject* to, int depth, CopyBudget* budget);

bool CopyStream(GsfInput* from, void* to, CopyBudget* budget) {
  uint8_t chunk[65536];
  gsf_off_t left = gsf_input_size(from);
  if (left < 0 || static_cast<uint64_t>(left) > budget->bytesLeft) return false;
  budget->bytesLeft -= static_cast<uint64_t>(left);
  while (left > 0) {
    const size_t n =
        left > static_cast<gsf_off_t>(sizeof chunk) ? sizeof chunk : static_cast<size_t>(left);
    if (gsf_input_read(from, n, chunk) == nullptr) return false;
    if (!StorageWriteAll(to, chunk, n)) return false;
    left -= static_cast<gsf_off_t>(n);
  }
  return true;
}

// One entry: a storage (an infile with children, possibly none) or a stream.
bool CopyEntry(GsfInfile* from, int index, StorageObject* to, int depth, CopyBudget* budget) {
  if (budget->entriesLeft == 0) return false;
  --budget->entriesLeft;
  const char* name = gsf_infile_name_by_index(from, index);
  GsfInput* child = gsf_infile_child_by_index(from, index);
  if (name == nullptr || child == nullptr) {
    if (child != nullptr) g_object_unref(child);
    return false;
  }
  const std::u16string units = Utf16FromUtf8(name);
  const bool storage = GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
  void* made = nullptr;
  bool ok = units.size() <= kMaxStorageNameUnits && !units.empty() &&
            StorageCreateChild(to, storage, units, &made) == 0 && made != nullptr;
  if (ok && storage) {
    uint8_t classId[16] = {};
    if (GSF_IS_INFILE_MSOLE(child) &&
        gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child), classId)) {
      static const uint8_t kZero[16] = {};
      if (std::memcmp(classId, kZero, 16) != 0) StorageSetClassId(made, classId);
    }
    ok = depth < kMaxCopyDepth &&
         CopyChildren(GSF_INFILE(child), static_cast<StorageObject*>(made), depth + 1, budget);
  } else if (ok) {
    ok = CopyStream(child, made, budget);
  }
  if (made != nullptr) StorageClose(made);
  g_object_unref(child);
  return ok;
}

// Names as compound files compare them (upper-cased).
std::u16string CompareForm(const char* name) {
  std::u16string upper = Utf16FromUtf8(name);
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return upper;
}

bool CopyChildren(GsfInfile* from, StorageObject* to, int depth, CopyBudget* budget) {
  const int n = gsf_infile_num_children(from);
  bool ok = true;
  // A damaged directory may list one name twice (or reach one entry twice);
  // the destination holds one child of a name, the first met.
  std::set<std::u16string> names;
  for (int i = 0; i < n; ++i) {
    const char* name = gsf_infile_name_by_index(from, i);
    if (name != nullptr && !names.insert(CompareForm(name)).second) {
      ok = false;
      continue;
    }
    if (!CopyEntry(from, i, to, depth, budget)) {
      ok = false;
      if (budget->entriesLeft == 0 || budget->bytesLeft == 0) break;
    }
  }
  return ok;
}

int32_t CopyTo(void* storage, uint64_t, uint64_t, uint64_t, void* destination) {
  OpenedStorage* self = Self(storage);
  auto* to = static_cast<StorageObject*>(destination);
  if (self == nullptr || self->table == nullptr || to == nullptr || to->service == nullptr)
    return -1;
  CopyBudget budget{self->sourceSize, self->sourceSize / 128};
  GsfComplaints complaints;
  return CopyChildren(self->infile, to, 1, &budget) ? 0 : -1;
}

const StorageTable kStorageTable = {nullptr, nullptr, CopyTo};

int32_t OpenedClose(HostStream* s) {
  OpenedStorage* self = Self(s);
  if (self->infile != nullptr) g_object_unref(self->infile);
  if (self->input != nullptr) g_object_unref(self->input);
  delete self;
  return 0;
}

int32_t StorageRead(HostStream*, void*, uint32_t, uint32_t* got) {
  if (got != nullptr) *got = 0;
  return -1;
}
int32_t StorageWrite(HostStream*, const void*, uint32_t, uint32_t* put) {
  if (put != nullptr) *put = 0;
  return -1;
}
int32_t StorageSeek(HostStream*, uint32_t, uint32_t) { return -1; }
int32_t StorageTell(HostStream*, uint32_t*) { return -1; }

int32_t StorageGetInfo(HostStream* s, uint32_t code, void* out) {
  OpenedStorage* self = Self(s);
  if (code == HOST_INFO_STORAGE_OPEN) return 0;
  if (code == HOST_INFO_CLASS_ID && out != nullptr) {
    uint8_t classId[16] = {};
    if (!gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(self->infile), classId)) return -1;
    std::memcpy(out, classId, 16);
    return 0;
  }
  return -1;
}

}  // namespace

int32_t CreateMemoryStream(HostStream** out, const void* params) {
  if (params == nullptr) return -1;
  HostMemoryParams block;
  std::memcpy(&block, params, sizeof block);
  if (block.size != sizeof(HostMemoryParams) || (block.data == nullptr && block.length != 0))
    return -1;
  HostStream* stream = OpenBufferStream(block.data, block.length);
  if (stream == nullptr) return -1;
  *out = stream;
  return 0;
}

int32_t OpenCompoundStorage(HostStream** out, const void* params) {
  if (params == nullptr) return -1;
  const auto* p = static_cast<const uint8_t*>(params);
  uint64_t handle = 0;
  uint32_t one = 0;
  std::memcpy(&handle, p, 8);
  std::memcpy(&one, p + 520, 4);
  if (p[8] != 0 || one != 1) return -1;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  auto* source = reinterpret_cast<HostStream*>(static_cast<uintptr_t>(handle));
  if (!BufferStreamBytes(source, &data, &size) || size == 0) return -1;
  InitGsf();
  // libgsf walks the directory by recursion: a chain deeper than this would
  // take its stack.
  if (!CompoundDirectoryWithin(data, size, kMaxDirectoryDepth)) return -1;
  GsfComplaints complaints;
  GsfInput* input = gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE);
  if (input == nullptr) return -1;
  GError* err = nullptr;
  GsfInfile* infile = gsf_infile_msole_new(input, &err);
  if (err != nullptr) g_error_free(err);
  if (infile == nullptr) {
    g_object_unref(input);
    return -1;
  }
  auto* self = new (std::nothrow) OpenedStorage();
  if (self == nullptr) {
    g_object_unref(infile);
    g_object_unref(input);
    return -1;
  }
  self->ops = HostStream{OpenedClose,    StorageRead,      StorageWrite, StorageSeek, StorageTell,
                         StorageGetInfo, HostCreateStream, nullptr,      nullptr};
  self->table = &kStorageTable;
  self->input = input;
  self->infile = infile;
  self->sourceSize = size;
  *out = &self->ops;
  return 0;
}

const StorageTable* StorageTableOf(HostStream* storage) {
  if (storage == nullptr || storage->close != OpenedClose) return nullptr;
  return Self(storage)->table;
}

void InstallCompoundStorageStreams() {
  SetStreamCreator(HOST_CREATE_MEMORY, CreateMemoryStream);
  SetStreamCreator(HOST_CREATE_STORAGE, OpenCompoundStorage);
}
