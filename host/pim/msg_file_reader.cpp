#include "pim/msg_file_reader.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pim/byte_reader.h"

namespace {

constexpr size_t kMaxStream = 64u << 20;  // larger values are left out


bool ReadStream(GsfInfile* dir, const std::string& name, std::vector<uint8_t>* out) {
  GsfInput* in = gsf_infile_child_by_name(dir, name.c_str());
  if (in == nullptr) return false;
  const gsf_off_t size = gsf_input_size(in);
  bool ok = size >= 0 && static_cast<uint64_t>(size) <= kMaxStream;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = size == 0 || gsf_input_read(in, static_cast<size_t>(size), out->data()) != nullptr;
  }
  g_object_unref(in);
  return ok;
}

std::string StreamName(uint32_t tag) {
  char name[32];
  std::snprintf(name, sizeof name, "__substg1.0_%08X", tag);
  return name;
}

void ReadMultiValue(GsfInfile* dir, uint32_t tag, PimValue* v) {
  std::vector<uint8_t> lengths;
  if (!ReadStream(dir, StreamName(tag), &lengths)) return;
  const size_t step = (tag & 0xFFFF) == 0x1102 ? 8 : 4;
  for (size_t i = 0; i < lengths.size() / step && i < 4096; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08zX", i);
    std::vector<uint8_t> value;
    if (!ReadStream(dir, StreamName(tag) + suffix, &value)) break;
    v->values.push_back(std::move(value));
  }
}

// The property stream of one storage into *props.
void ReadProperties(GsfInfile* dir, size_t headerSize, PimProps* props) {
  std::vector<uint8_t> stream;
  if (!ReadStream(dir, "__properties_version1.0", &stream) || stream.size() < headerSize) return;
  ByteReader r(stream.data() + headerSize, stream.size() - headerSize);
  while (r.left() >= 16) {
    const uint32_t tag = r.U32();
    r.U32();  // flags
    const uint8_t* value;
    if (!r.Take(8, &value)) break;
    PimValue v;
    v.type = static_cast<uint16_t>(tag & 0xFFFF);
    switch (v.type) {
      case 0x0002: case 0x0003: case 0x0004: case 0x000A: case 0x000B:
        v.bytes.assign(value, value + 4);
        break;
      case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040:
        v.bytes.assign(value, value + 8);
        break;
      case 0x001E: case 0x001F: case 0x0102: case 0x0048:
        if (!ReadStream(dir, StreamName(tag), &v.bytes)) continue;
        break;
      case 0x101E: case 0x101F: case 0x1102:
        ReadMultiValue(dir, tag, &v);
        break;
      default:
        continue;
    }
    // Strings carry their terminator in the stream.
    if (v.type == 0x001F) while (v.bytes.size() >= 2 && v.bytes[v.bytes.size() - 1] == 0 && v.bytes[v.bytes.size() - 2] == 0) v.bytes.resize(v.bytes.size() - 2);
    if (v.type == 0x001E) while (!v.bytes.empty() && v.bytes.back() == 0) v.bytes.pop_back();
    props->byId[static_cast<uint16_t>(tag >> 16)] = std::move(v);
  }
}

const PimPropertySet kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

void ReadNameMap(GsfInfile* root, PimMessage* m) {
  GsfInput* in = gsf_infile_child_by_name(root, "__nameid_version1.0");
  if (in == nullptr || !GSF_IS_INFILE(in)) {
    if (in) g_object_unref(in);
    return;
  }
  GsfInfile* dir = GSF_INFILE(in);
  std::vector<uint8_t> guids, entries, strings;
  ReadStream(dir, "__substg1.0_00020102", &guids);
  ReadStream(dir, "__substg1.0_00030102", &entries);
  ReadStream(dir, "__substg1.0_00040102", &strings);
  g_object_unref(in);
  ByteReader r(entries.data(), entries.size());
  while (r.left() >= 8) {
    const uint32_t nameOrOffset = r.U32();
    const uint16_t kind = r.U16();
    const uint16_t number = r.U16();
    const uint32_t guidIndex = kind >> 1;
    PimPropertySet set{};
    if (guidIndex == 1) set = kPsMapi;
    else if (guidIndex == 2) set = kPimPsPublicStrings;
    else if (guidIndex >= 3 && guidIndex - 3 < guids.size() / 16)
      std::memcpy(set.data(), guids.data() + 16 * (guidIndex - 3), 16);
    else continue;
    const uint16_t id = static_cast<uint16_t>(0x8000 + number);
    if (!(kind & 1)) {
      m->namedIds[{set, nameOrOffset}] = id;
      continue;
    }
    ByteReader s(strings.data(), strings.size());
    if (nameOrOffset > strings.size() || !s.Skip(nameOrOffset)) continue;
    const uint32_t n = s.U32();
    const uint8_t* name;
    if (s.failed || !s.Take(n, &name)) continue;
    m->namedStrings[{set, Utf8FromUtf16Bytes(name, n)}] = id;
  }
}

// Recipients and attachments of a message storage; attached messages one
// level deep (their properties after a 24-byte header).
void ReadMessageStorage(GsfInfile* dir, PimMessage* out, bool top) {
  const int children = gsf_infile_num_children(dir);
  std::vector<std::pair<std::string, int>> recips, attachs;
  for (int i = 0; i < children; ++i) {
    const char* n = gsf_infile_name_by_index(dir, i);
    if (n == nullptr) continue;
    const std::string name = n;
    if (name.rfind("__recip_version1.0_#", 0) == 0) recips.push_back({name, i});
    if (name.rfind("__attach_version1.0_#", 0) == 0) attachs.push_back({name, i});
  }
  std::sort(recips.begin(), recips.end());
  std::sort(attachs.begin(), attachs.end());
  for (const auto& [name, index] : recips) {
    GsfInput* child = gsf_infile_child_by_index(dir, index);
    if (child && GSF_IS_INFILE(child)) {
      PimProps p;
      ReadProperties(GSF_INFILE(child), 8, &p);
      out->recipients.push_back(std::move(p));
    }
    if (child) g_object_unref(child);
  }
  for (const auto& [name, index] : attachs) {
    GsfInput* child = gsf_infile_child_by_index(dir, index);
    if (child && GSF_IS_INFILE(child)) {
      PimAttachment a;
      ReadProperties(GSF_INFILE(child), 8, &a.props);
      GsfInput* inner = top ? gsf_infile_child_by_name(GSF_INFILE(child), "__substg1.0_3701000D") : nullptr;
      if (inner && GSF_IS_INFILE(inner)) {
        a.embedded = std::make_shared<PimMessage>();
        ReadProperties(GSF_INFILE(inner), 24, &a.embedded->props);
        ReadMessageStorage(GSF_INFILE(inner), a.embedded.get(), false);
      }
      if (inner) g_object_unref(inner);
      out->attachments.push_back(std::move(a));
    }
    if (child) g_object_unref(child);
  }
}

bool ReadFromInput(GsfInput* input, PimMessage* out, std::string* error) {
  *out = PimMessage{};
  GError* err = nullptr;
  GsfInfile* root = gsf_infile_msole_new(input, &err);
  if (root == nullptr) {
    *error = std::string("not a compound file: ") + (err ? err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  ReadProperties(root, 32, &out->props);
  ReadNameMap(root, out);
  ReadMessageStorage(root, out, true);
  PimWidenStrings(out);
  g_object_unref(root);
  return true;
}

}  // namespace

bool PimReadMessageFile(const std::string& path, PimMessage* out, std::string* error) {
  GError* err = nullptr;
  GsfInput* input = gsf_input_stdio_new(path.c_str(), &err);
  if (input == nullptr) {
    *error = "cannot open " + path + (err ? std::string(": ") + err->message : "");
    if (err) g_error_free(err);
    return false;
  }
  const bool ok = ReadFromInput(input, out, error);
  g_object_unref(input);
  return ok;
}

bool PimReadMessageBytes(const uint8_t* data, size_t length, PimMessage* out, std::string* error) {
  GsfInput* input = gsf_input_memory_new(data, static_cast<gsf_off_t>(length), FALSE);
  if (input == nullptr) {
    *error = "cannot read the message bytes";
    return false;
  }
  const bool ok = ReadFromInput(input, out, error);
  g_object_unref(input);
  return ok;
}
