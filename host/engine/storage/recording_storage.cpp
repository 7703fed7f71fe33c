#include "storage/recording_storage.h"
#include "base/utf.h"

#include <cstring>

namespace {

std::u16string CompareForm(const std::string& utf8) {
  std::u16string upper;
  for (char c : utf8)
    upper.push_back(static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return upper;
}

RecordedObject* Self(HostStream* s) { return reinterpret_cast<RecordedObject*>(s); }

void Misuse(RecordedFile* f, const std::string& what) { f->misuse.push_back(what); }

RecordedCall& Log(RecordedFile* f, RecordedCall::Op op, const std::string& path) {
  f->calls.emplace_back();
  f->calls.back().op = op;
  f->calls.back().path = path;
  return f->calls.back();
}

int32_t OpClose(HostStream* s) {
  RecordedObject* o = Self(s);
  RecordedFile* f = o->file;
  RecordedCall& call = Log(f, RecordedCall::kClose, o->path);
  if (o->closed) {
    Misuse(f, "close after close: " + o->path);
    call.failed = true;
    return -1;
  }
  for (const RecordedObject* c : o->children)
    if (!c->closed) Misuse(f, "closed before its child: " + o->path + " (" + c->name + ")");
  o->closed = true;
  return 0;
}

int32_t OpWrite(HostStream* s, const void* buffer, uint32_t count, uint32_t* put) {
  RecordedObject* o = Self(s);
  RecordedFile* f = o->file;
  if (put != nullptr) *put = 0;
  RecordedCall& call = Log(f, RecordedCall::kWrite, o->path);
  call.count = count;
  call.failed = true;
  if (o->storage) {
    Misuse(f, "write to a storage: " + o->path);
    return -1;
  }
  if (o->closed) {
    Misuse(f, "write after close: " + o->path);
    return -1;
  }
  if (count != 0 && buffer == nullptr) {
    Misuse(f, "write without a buffer: " + o->path);
    return -1;
  }
  ++f->writes;
  if (f->faults.failWritesFrom != 0 && f->writes >= f->faults.failWritesFrom) {
    f->failures.push_back("write " + std::to_string(f->writes) + " failed: " + o->path);
    return -1;
  }
  const auto* b = static_cast<const uint8_t*>(buffer);
  o->bytes.insert(o->bytes.end(), b, b + count);
  if (put != nullptr) *put = count;
  call.failed = false;
  return 0;
}

void AppendTree(const RecordedObject* o, int depth, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  out->append(o->parent == nullptr ? "/" : o->name);
  if (o->storage) {
    out->append(" storage");
    if (o->classId) out->append(" " + ClassIdHex(o->classId->data()));
  } else {
    out->append(" stream " + std::to_string(o->bytes.size()) + " bytes");
  }
  if (!o->closed) out->append(" (open)");
  out->push_back('\n');
  for (const RecordedObject* c : o->children) AppendTree(c, depth + 1, out);
}

}  // namespace

const RecordedObject* RecordedObject::Child(const std::string& childName) const {
  for (const RecordedObject* c : children)
    if (c->name == childName) return c;
  return nullptr;
}

std::string RecordedCall::Text() const {
  std::string t;
  switch (op) {
    case kCreate: t = "create " + std::to_string(type) + " " + path; break;
    case kWrite: t = "write " + path + " " + std::to_string(count); break;
    case kClose: t = "close " + path; break;
    case kSetInfo:
      t = "setinfo " + path + (classId ? " " + ClassIdHex(classId->data()) : std::string());
      break;
  }
  if (failed) t += " failed";
  return t;
}

const RecordedObject* RecordedFile::Find(const std::string& path) const {
  for (const auto& o : objects)
    if (o->path == path) return o.get();
  return nullptr;
}

std::vector<std::string> RecordedFile::Log() const {
  std::vector<std::string> lines;
  for (const RecordedCall& c : calls) lines.push_back(c.Text());
  return lines;
}

std::vector<std::string> RecordedFile::Problems() const {
  std::vector<std::string> p = misuse;
  for (const auto& o : objects)
    if (!o->closed) p.push_back("never closed: " + o->path);
  return p;
}

std::string RecordedFile::Tree(const std::string& path) const {
  std::string out;
  if (const RecordedObject* o = Find(path)) AppendTree(o, 0, &out);
  return out;
}

RecordedFile* RecordingStorageService::NewFile(const RecordingFaults& faults) {
  files_.push_back(std::make_unique<RecordedFile>());
  files_.back()->faults = faults;
  fileSet_.insert(files_.back().get());
  return files_.back().get();
}

RecordedObject* RecordingStorageService::AddObject(RecordedFile* f, RecordedObject* parent,
                                                   bool storage, const std::string& name,
                                                   const std::string& path) {
  auto o = std::make_unique<RecordedObject>();
  o->head.ops = StorageObjectOperations(OpClose, OpWrite);
  o->head.service = this;
  o->file = f;
  o->parent = parent;
  o->storage = storage;
  o->name = name;
  o->path = path;
  if (parent != nullptr) parent->children.push_back(o.get());
  objectSet_.insert(o.get());
  f->objects.push_back(std::move(o));
  return f->objects.back().get();
}

RecordedObject* RecordingStorageService::ObjectOf(void* handle) const {
  return objectSet_.count(handle) != 0 ? static_cast<RecordedObject*>(handle) : nullptr;
}

int32_t RecordingStorageService::Create(void** out, uint32_t type, void* params, uint32_t flags) {
  if (out == nullptr) {
    stray_.push_back("create " + std::to_string(type) + " without an out handle");
    return -1;
  }
  *out = nullptr;
  if (type == IO_CREATE_ROOTSTORAGE) return CreateRoot(out, params, flags);
  if (type == IO_CREATE_SUBSTORAGE || type == IO_CREATE_STREAM)
    return CreateChild(out, type, params, flags);
  stray_.push_back("create of unknown type " + std::to_string(type));
  return -1;
}

int32_t RecordingStorageService::CreateRoot(void** out, const void* params, uint32_t flags) {
  if (params == nullptr) {
    stray_.push_back("create 35 without a block");
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(params);
  uint64_t handle = 0;
  std::memcpy(&handle, p, 8);
  auto* f = reinterpret_cast<RecordedFile*>(static_cast<uintptr_t>(handle));
  if (fileSet_.count(f) == 0) {
    stray_.push_back("create 35 on a handle that is no file");
    return -1;
  }
  RecordedCall& call = Log(f, RecordedCall::kCreate, "/");
  call.type = IO_CREATE_ROOTSTORAGE;
  call.flags = flags;
  call.failed = true;
  if (flags != kCreateRootFlags) Misuse(f, "root created with flags " + std::to_string(flags));
  uint32_t one = 0;
  std::memcpy(&one, p + kRootBlockOneAt, 4);
  if (one != 1) Misuse(f, "root block: the u32 at 520 is " + std::to_string(one));
  for (size_t i = 8; i < kRootBlockOneAt; ++i) {
    if (p[i] != 0) {
      Misuse(f, "root block: byte " + std::to_string(i) + " is not zero");
      break;
    }
  }
  if (f->root != nullptr) {
    Misuse(f, "a second root");
    return -1;
  }
  ++f->creates;
  if (f->faults.failCreateNumber == f->creates) {
    f->failures.push_back("create 1 failed: /");
    return -1;
  }
  f->root = AddObject(f, nullptr, true, "", "/");
  *out = f->root;
  call.failed = false;
  return 0;
}

int32_t RecordingStorageService::CreateChild(void** out, uint32_t type, const void* params,
                                             uint32_t flags) {
  void* parentHandle = nullptr;
  std::u16string name;
  const bool parsed = ParseChildBlock(params, &parentHandle, &name);
  RecordedObject* parent = ObjectOf(parentHandle);
  if (parent == nullptr) {
    stray_.push_back("create " + std::to_string(type) + " under a handle that is no object");
    return -1;
  }
  RecordedFile* f = parent->file;
  const bool storage = type == IO_CREATE_SUBSTORAGE;
  const std::string utf8 = Utf8FromUtf16(name);
  const std::string path = (parent->parent == nullptr ? "/" : parent->path + "/") + utf8;
  RecordedCall& call = Log(f, RecordedCall::kCreate, path);
  call.type = type;
  call.flags = flags;
  call.failed = true;
  if (flags != (storage ? kCreateStorageFlags : kCreateStreamFlags))
    Misuse(f, "created with flags " + std::to_string(flags) + ": " + path);
  if (!parsed) {
    Misuse(f, "a name empty or longer than 31 units under " + parent->path);
    return -1;
  }
  if (!parent->storage) {
    Misuse(f, "child of a stream: " + path);
    return -1;
  }
  if (parent->closed) {
    Misuse(f, "child of a closed storage: " + path);
    return -1;
  }
  for (const RecordedObject* c : parent->children) {
    if (CompareForm(c->name) == CompareForm(utf8)) {
      Misuse(f, "a second child of this name: " + path);
      return -1;
    }
  }
  ++f->creates;
  if (f->faults.failCreateNumber == f->creates ||
      (!f->faults.failCreateName.empty() && f->faults.failCreateName == utf8)) {
    f->failures.push_back("create " + std::to_string(f->creates) + " failed: " + path);
    return -1;
  }
  *out = AddObject(f, parent, storage, utf8, path);
  call.failed = false;
  return 0;
}

int32_t RecordingStorageService::SetInfo(void* handle, uint32_t type, uint32_t value,
                                         const void* data) {
  RecordedObject* o = ObjectOf(handle);
  if (o == nullptr) {
    stray_.push_back("setinfo on a handle that is no object");
    return -1;
  }
  RecordedFile* f = o->file;
  RecordedCall& call = Log(f, RecordedCall::kSetInfo, o->path);
  call.type = type;
  call.flags = value;
  call.failed = true;
  if (type != kSetInfoClassType || value != kSetInfoClassValue || data == nullptr) {
    Misuse(f, "setinfo " + std::to_string(type) + " " + std::to_string(value) + ": " + o->path);
    return -1;
  }
  std::array<uint8_t, 16> id{};
  std::memcpy(id.data(), data, 16);
  call.classId = id;
  if (!o->storage) {
    Misuse(f, "class identifier of a stream: " + o->path);
    return -1;
  }
  if (o->closed) {
    Misuse(f, "class identifier after close: " + o->path);
    return -1;
  }
  o->classId = id;
  call.failed = false;
  return 0;
}
