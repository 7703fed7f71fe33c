#include "message/message_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const uint8_t kPsPublicStrings[16] = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const uint8_t kPsetidCommon[16] = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
namespace {

const uint8_t kPsMapi[16] = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// A multi-valued property of variable size holds at most this many values.
constexpr uint32_t kMaxValues = 65536;

uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsFixed(uint16_t type) {
  switch (type) {
    case kPtI2:
    case kPtI4:
    case kPtFloat:
    case kPtDouble:
    case kPtCurrency:
    case kPtAppTime:
    case kPtError:
    case kPtBoolean:
    case kPtI8:
    case kPtSysTime: return true;
    default: return false;
  }
}

size_t FixedSize(uint16_t type) {
  switch (type) {
    case kPtI2: return 2;
    case kPtI4:
    case kPtFloat:
    case kPtError:
    case kPtBoolean: return 4;
    case kPtClsid: return 16;
    default: return 8;
  }
}

std::string Hex(uint32_t v, int digits) {
  char t[12];
  std::snprintf(t, sizeof t, "%0*X", digits, v);
  return t;
}

std::string ValueStreamName(uint16_t id, uint16_t type) {
  return "__substg1.0_" + Hex(id, 4) + Hex(type, 4);
}

// A type a property entry may have; anything else is a damaged entry.
bool IsKnownType(uint16_t type) {
  const uint16_t base = type & ~kPtMultiFlag;
  switch (base) {
    case kPtI2:
    case kPtI4:
    case kPtFloat:
    case kPtDouble:
    case kPtCurrency:
    case kPtAppTime:
    case kPtI8:
    case kPtString8:
    case kPtUnicode:
    case kPtSysTime:
    case kPtClsid:
    case kPtBinary: return true;
    case kPtError:
    case kPtBoolean:
    case kPtObject: return type == base;
    default: return false;
  }
}

struct Reader {
  MessageTree* top = nullptr;
  bool takeValues = false;  // value streams are moved out of the tree, not copied
  size_t messages = 0;
  // Losses of one kind met many times in a damaged file, said once at the end.
  std::vector<uint32_t> missingValues;  // tags whose value stream is missing
  size_t unknownEntries = 0;            // entries of no property type

  void Warn(const std::string& where, const std::string& what) {
    if (top->warnings.size() < 64)
      top->warnings.push_back((where.empty() ? std::string() : where + ": ") + what);
  }

  void Summarize() {
    if (!missingValues.empty()) {
      std::string tags;
      for (size_t i = 0; i < missingValues.size() && i < 4; ++i)
        tags += (i == 0 ? "0x" : ", 0x") + Hex(missingValues[i], 8);
      if (missingValues.size() > 4) tags += ", ...";
      Warn("", missingValues.size() == 1
                   ? "the value stream of property " + tags + " is missing"
                   : "the value streams of " + std::to_string(missingValues.size()) +
                         " properties are missing (" + tags + ")");
    }
    if (unknownEntries != 0)
      Warn("", std::to_string(unknownEntries) + " property entr" +
                   (unknownEntries == 1 ? "y" : "ies") + " of no known type left out");
    top->damaged = top->damaged || !top->warnings.empty();
  }

  // The property set of the storage `node` whose property stream header is
  // `headerSize` bytes.
  void ReadProps(const MemoryNode* node, size_t headerSize, const std::string& where,
                 PropertySet* set) {
    const MemoryNode* stream = node->Child("__properties_version1.0");
    if (stream == nullptr || stream->storage) {
      Warn(where, "no property stream");
      return;
    }
    const std::vector<uint8_t>& b = stream->bytes;
    if (b.size() < headerSize) {
      Warn(where, "the property stream is cut short in its header");
      return;
    }
    const size_t entries = (b.size() - headerSize) / 16;
    // Bytes after the last whole entry are a loss only when they hold something.
    if (std::any_of(b.begin() + static_cast<ptrdiff_t>(headerSize + entries * 16), b.end(),
                    [](uint8_t v) { return v != 0; }))
      Warn(where, "the property stream ends in an entry");
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* e = b.data() + headerSize + i * 16;
      const uint32_t tag = U32(e);
      const uint16_t type = static_cast<uint16_t>(tag & 0xFFFF),
                     id = static_cast<uint16_t>(tag >> 16);
      if (!IsKnownType(type)) {
        ++unknownEntries;
        continue;
      }
      if (set->props.count(id) != 0) continue;  // the first entry of an id counts
      MapiProp prop;
      prop.type = type;
      if (IsFixed(type)) {
        prop.bytes.assign(e + 8, e + 16);
        set->props.emplace(id, std::move(prop));
        continue;
      }
      if (type == kPtObject) {  // the storage itself is the value (attachments)
        set->props.emplace(id, std::move(prop));
        continue;
      }
      const MemoryNode* value = node->Child(ValueStreamName(id, type));
      if (value == nullptr || value->storage) {
        // An entry that gives its value no bytes has nothing to miss.
        if (U32(e + 8) != 0 && missingValues.size() < 1024) missingValues.push_back(tag);
        continue;
      }
      if ((type & kPtMultiFlag) == 0) {
        if (takeValues)  // the caller's own tree, made non-const (ReadMessageTreeTaking)
          prop.bytes = std::move(const_cast<MemoryNode*>(value)->bytes);
        else
          prop.bytes = value->bytes;
        set->props.emplace(id, std::move(prop));
        continue;
      }
      const uint16_t base = type & ~kPtMultiFlag;
      if (IsFixed(base) || base == kPtClsid) {
        const size_t size = FixedSize(base);
        for (size_t at = 0; value->bytes.size() - at >= size && prop.values.size() < kMaxValues;
             at += size)
          prop.values.emplace_back(value->bytes.begin() + static_cast<ptrdiff_t>(at),
                                   value->bytes.begin() + static_cast<ptrdiff_t>(at + size));
      } else {
        const size_t step = base == kPtBinary ? 8 : 4;
        const size_t count = value->bytes.size() / step;
        for (size_t k = 0; k < count && k < kMaxValues; ++k) {
          const MemoryNode* v =
              node->Child(ValueStreamName(id, type) + "-" + Hex(static_cast<uint32_t>(k), 8));
          if (v == nullptr || v->storage) {
            Warn(where,
                 "value " + std::to_string(k) + " of property 0x" + Hex(tag, 8) + " is missing");
            break;
          }
          prop.values.push_back(v->bytes);
        }
      }
      set->props.emplace(id, std::move(prop));
    }
  }

  void ReadMessage(const MemoryNode* node, bool topLevel, int depth, const std::string& where,
                   MessageTree* m) {
    ++messages;
    ReadProps(node, topLevel ? 32 : 24, where, &m->props);
    // By name (the number in it), whatever order the tree keeps them in.
    std::vector<const MemoryNode*> children(node->children.begin(), node->children.end());
    std::sort(children.begin(), children.end(),
              [](const MemoryNode* a, const MemoryNode* b) { return a->name < b->name; });
    for (const MemoryNode* c : children) {
      if (!c->storage) continue;
      const std::string name(c->name.begin(), c->name.end());
      if (name.rfind("__recip_version1.0_#", 0) == 0) {
        m->recipients.emplace_back();
        ReadProps(c, 8, where + "/" + name, &m->recipients.back());
      } else if (name.rfind("__attach_version1.0_#", 0) == 0) {
        m->attachments.emplace_back();
        ReadAttachment(c, depth, where + "/" + name, &m->attachments.back());
      }
    }
  }

  void ReadAttachment(const MemoryNode* node, int depth, const std::string& where, Attachment* a) {
    ReadProps(node, 8, where, &a->props);
    const MemoryNode* object = node->Child("__substg1.0_3701000D");
    if (object == nullptr || !object->storage) return;
    int64_t method = 0;
    a->props.Int(0x3705, &method);
    if (method != 5) {
      a->object = object;
      return;
    }
    if (depth + 1 >= MessageTree::kMaxNesting || messages >= MessageTree::kMaxMessages) {
      Warn(where, "an attached message nested deeper than " +
                      std::to_string(MessageTree::kMaxNesting) + " levels (or past " +
                      std::to_string(MessageTree::kMaxMessages) + " messages) is left out");
      return;
    }
    a->embedded = std::make_unique<MessageTree>();
    ReadMessage(object, false, depth + 1, where + "/__substg1.0_3701000D", a->embedded.get());
  }

  void ReadNames(const MemoryNode* root) {
    const MemoryNode* map = root->Child("__nameid_version1.0");
    if (map == nullptr || !map->storage) return;
    const MemoryNode* guids = map->Child("__substg1.0_00020102");
    const MemoryNode* entries = map->Child("__substg1.0_00030102");
    const MemoryNode* strings = map->Child("__substg1.0_00040102");
    if (entries == nullptr) return;
    const std::vector<uint8_t>& e = entries->bytes;
    for (size_t at = 0; at + 8 <= e.size(); at += 8) {
      NamedProp np;
      const uint32_t first = U32(&e[at]);
      const uint16_t kind = static_cast<uint16_t>(e[at + 4] | (e[at + 5] << 8));
      const uint16_t index = static_cast<uint16_t>(e[at + 6] | (e[at + 7] << 8));
      const uint16_t guidIndex = kind >> 1;
      if (guidIndex == 1)
        std::memcpy(np.guid, kPsMapi, 16);
      else if (guidIndex == 2)
        std::memcpy(np.guid, kPsPublicStrings, 16);
      else if (guidIndex >= 3 && guids != nullptr && (guidIndex - 3u) < guids->bytes.size() / 16)
        std::memcpy(np.guid, &guids->bytes[(guidIndex - 3u) * 16], 16);
      else
        continue;
      np.byName = (kind & 1) != 0;
      if (np.byName) {
        if (strings == nullptr || first > strings->bytes.size() ||
            strings->bytes.size() - first < 4)
          continue;
        const uint32_t length = U32(&strings->bytes[first]);
        if (length > strings->bytes.size() - first - 4) continue;
        for (uint32_t k = 0; k + 1 < length; k += 2)
          np.name.push_back(static_cast<char16_t>(strings->bytes[first + 4 + k] |
                                                  (strings->bytes[first + 5 + k] << 8)));
      } else {
        np.lid = first;
      }
      if (index <= 0x7FFE) top->named.emplace(static_cast<uint16_t>(0x8000 + index), std::move(np));
    }
  }
};

}  // namespace

const MapiProp* PropertySet::Find(uint16_t id) const {
  auto it = props.find(id);
  return it == props.end() ? nullptr : &it->second;
}

bool PropertySet::Int(uint16_t id, int64_t* value) const {
  const MapiProp* p = Find(id);
  if (p == nullptr || p->bytes.size() < 4) return false;
  if (p->type == kPtI2) {
    *value = static_cast<int16_t>(p->bytes[0] | (p->bytes[1] << 8));
  } else if (p->type == kPtBoolean) {
    *value = (p->bytes[0] | p->bytes[1]) != 0 ? 1 : 0;
  } else if (p->type == kPtI4) {
    *value = static_cast<int32_t>(U32(p->bytes.data()));
  } else {
    return false;
  }
  return true;
}

bool PropertySet::Time(uint16_t id, uint64_t* ticks) const {
  const MapiProp* p = Find(id);
  if (p == nullptr || p->type != kPtSysTime || p->bytes.size() < 8) return false;
  *ticks = U32(p->bytes.data()) | (static_cast<uint64_t>(U32(p->bytes.data() + 4)) << 32);
  return true;
}

const std::vector<uint8_t>* PropertySet::Bytes(uint16_t id) const {
  const MapiProp* p = Find(id);
  if (p == nullptr || (p->type != kPtBinary && p->type != kPtString8 && p->type != kPtUnicode))
    return nullptr;
  return &p->bytes;
}

uint16_t MessageTree::NamedId(const uint8_t guid[16], uint32_t lid) const {
  for (const auto& [id, np] : named)
    if (!np.byName && np.lid == lid && std::memcmp(np.guid, guid, 16) == 0) return id;
  return 0;
}

uint16_t MessageTree::NamedId(const uint8_t guid[16], const std::u16string& name) const {
  for (const auto& [id, np] : named)
    if (np.byName && np.name == name && std::memcmp(np.guid, guid, 16) == 0) return id;
  return 0;
}

namespace {

bool ReadTree(std::shared_ptr<const MemoryTree> source, bool takeValues, MessageTree* tree,
              std::string* error) {
  if (source == nullptr || source->root == nullptr) {
    *error = "no root storage";
    return false;
  }
  const MemoryNode* props = source->root->Child("__properties_version1.0");
  if (props == nullptr || props->storage) {
    *error = "no property stream: not an Outlook message";
    return false;
  }
  tree->source = source;
  Reader r;
  r.top = tree;
  r.takeValues = takeValues;
  r.ReadNames(source->root);
  r.ReadMessage(source->root, true, 0, "", tree);
  r.Summarize();
  return true;
}

}  // namespace

bool ReadMessageTree(std::shared_ptr<const MemoryTree> source, MessageTree* tree,
                     std::string* error) {
  return ReadTree(std::move(source), false, tree, error);
}

bool ReadMessageTreeTaking(std::shared_ptr<MemoryTree> source, MessageTree* tree,
                           std::string* error) {
  return ReadTree(std::move(source), true, tree, error);
}
