// The property stream and value streams of one object ([MS-OXMSG] 2.4).
//
// "__properties_version1.0": a header, then 16-byte entries in the order
// written:
//   header, top-level message (32 bytes): reserved 8; next recipient ID u32;
//     next attachment ID u32; recipient count u32; attachment count u32;
//     reserved 8.  Embedded message: the first 24 bytes.  Recipient and
//     attachment: reserved 8.
//   entry: tag u32 (type in the low 16 bits); flags u32 (6: readable and
//     writable); value 8 bytes: fixed-size values zero-extended; sizes of
//     variable-size values (u32, then 4 zero bytes); for objects 0xFFFFFFFF
//     then 1 (embedded message) or 4 (storage).
//
// Records of the property context (8 bytes): id u16, type u16, value or HNID
// u32.  An HNID with low five bits set is a subnode NID of the owning
// object, otherwise a HID of the context's heap.
#include <cstring>

#include "kestut.h"
#include "ltp/ltp.h"
#include "ltp/ltp_bytes.h"
#include "msgout/msgout.h"
#include "msgout/msgout_internal.h"
#include "ndb/ndb.h"
#include "platform/heap.h"

using msgout::TagId;
using msgout::TagType;

namespace {

constexpr uint32_t kEntryFlags = 6;
constexpr uint32_t kTagSubject8 = 0x0037001E;
constexpr uint32_t kTagSubject16 = 0x0037001F;
constexpr uint32_t kTagRtfCompressed = 0x10090102;
constexpr uint32_t kTagRtfInSync = 0x0E1F000B;
constexpr uint32_t kTagBody16 = 0x1000001F;
constexpr uint32_t kTagBody8 = 0x1000001E;
constexpr uint32_t kBodyTags[] = {kTagBody16, kTagBody8};
constexpr uint32_t kHtmlTags[] = {0x10130102, 0x1013001F,
                                  0x1013001E};  // PidTagHtml, PidTagBodyHtml

// What a value's bytes came to.
enum class ValueState {
  Bytes,    // bytes found (possibly none); the terminator follows
  NoBytes,  // no value bytes can be had, the terminator is still written
  Unusable  // nothing is written, not even the terminator
};

struct ValueView {
  ValueState state = ValueState::Unusable;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  msgout::Gathered gathered{};
};

// Loads the whole value of `hnid`: a HID's allocation or every readable
// block of the subnode's data tree.
void LoadValue(HostStream* stream, PropContext* pc, const SubnodeList* subnodes, uint32_t hnid,
               ValueView* v, ExtractState* ex) {
  if (hnid == 0) {  // an empty value: the store allocates nothing for it
    v->state = ValueState::Bytes;
    return;
  }
  if (ltp::HidType(hnid) != 0) {
    const SubnodeEntry* e = msgout::FindListedSubnode(subnodes, hnid);
    if (e == nullptr) return;
    if (!msgout::GatherSubnodeData(stream, e->bidData, &v->gathered, ex) || !v->gathered.found)
      return;
    v->state = ValueState::Bytes;
    v->data = v->gathered.bytes.data;
    v->length = v->gathered.bytes.length;
    return;
  }
  bool missing = false;
  if (msgout::HeapItem(stream, pc, hnid, &v->data, &v->length, &missing, ex))
    v->state = ValueState::Bytes;
  else
    v->state = missing ? ValueState::NoBytes : ValueState::Unusable;
}

uint32_t TerminatorFor(uint32_t type) {
  if (type == 0x001F) return 2;
  if (type == 0x001E) return 1;
  return 0;  // binary, multi-valued and the other heap-held types
}

// Creates the value stream of `tag` and writes the bytes and terminator;
// the result is the byte count the host reported (0 when the stream cannot
// be made).
uint32_t EmitValueStream(void* storage, uint32_t tag, const uint8_t* data, uint32_t length,
                         ValueState state) {
  uint16_t name[kStreamNameUnits];
  MakeValueStreamName(tag, name);
  void* out = nullptr;
  if (CreateSubStream(name, storage, &out) != 0) return 0;
  uint32_t size = 0;
  if (state != ValueState::Unusable) {
    uint32_t terminator = TerminatorFor(TagType(tag));
    if (state == ValueState::Bytes) {
      size += msgout::WriteBytes(out, data, length);
      terminator = msgout::TerminatorToAdd(terminator, data, length);
    }
    size += msgout::WriteZeros(out, terminator);
  }
  ReleaseHandle(&out);
  return size;
}

// The subject marker ([MS-PST]: 0x01 and a length before the prefix): the
// marker and the unit after it are not written; a value too short for them
// is written as empty.
void StripSubjectMarker(bool wide, ValueView* v) {
  if (v->state != ValueState::Bytes || v->length == 0) return;
  const uint32_t skip = wide ? 4 : 2;
  const bool marked = wide ? v->length >= 2 && ltp::Get16(v->data) == 0x0001 : v->data[0] == 0x01;
  if (!marked) return;
  if (v->length < skip) {
    v->length = 0;
    return;
  }
  v->data += skip;
  v->length -= skip;
}

// A UTF-16 text can be written as 8-bit text when every unit is a byte
// value that an 8-bit reader gives back unchanged: up to U+00FF, leaving out
// the C1 controls (0x80-0x9F), which the Windows code pages use for other
// characters.
bool Narrowable(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    const uint16_t u = ltp::Get16(data + i);
    if (u > 0xFF || (u >= 0x80 && u <= 0x9F)) return false;
  }
  return true;
}

// The 8-bit form: the zero bytes of the UTF-16 text left out.
void Narrow(ValueView* v, BlockBuffer* out) {
  out->data = static_cast<uint8_t*>(PlatformAlloc(nullptr, v->length + 1));
  if (out->data == nullptr) {
    v->state = ValueState::Unusable;
    return;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < v->length; ++i)
    if (v->data[i] != 0) out->data[n++] = v->data[i];
  out->length = n;
  out->capacity = v->length + 1;
  v->data = out->data;
  v->length = n;
}

// A string or binary property (0x001E, 0x001F, 0x0102); returns the tag as
// written and its size.
uint32_t WriteStringOrBinary(HostStream* stream, void* storage, PropContext* pc,
                             const SubnodeList* subnodes, uint32_t* tag, uint32_t hnid,
                             ExtractState* ex) {
  const uint32_t type = TagType(*tag);
  if (type == 0x0102) return WriteValueStream(stream, storage, pc, subnodes, *tag, hnid, ex);

  ValueView v;
  LoadValue(stream, pc, subnodes, hnid, &v, ex);
  const bool wide = type == 0x001F;
  if (*tag == kTagSubject8 || *tag == kTagSubject16) {
    ex->subjectMarkerMode = 1;
    StripSubjectMarker(wide, &v);
  }
  BlockBuffer narrowed{};
  if (wide && ex->ndb->variant.wideIds == 0) {
    // An ANSI store's UTF-16 text becomes 8-bit text only when no character
    // is lost by it; otherwise it stays UTF-16.
    if (v.state != ValueState::Bytes || Narrowable(v.data, v.length)) {
      ex->narrowToAnsi = 1;
      *tag = (*tag & 0xFFFF0000u) | 0x001E;
      if (v.state == ValueState::Bytes) Narrow(&v, &narrowed);
    }
  }
  const uint32_t size = EmitValueStream(storage, *tag, v.data, v.length, v.state);
  ReleaseBlockBuffer(&narrowed);
  ex->subjectMarkerMode = 0;
  ex->narrowToAnsi = 0;
  return size;
}

// Checks multi-valued data ([MS-PST] 2.3.3.4.2): u32 count N, N u32 offsets
// from the data's start, then the values back to back.  Refused: N of 0,
// an offset table past the data, offsets before the table's end, past the
// data or decreasing.
bool MultiValueLayoutSound(const uint8_t* data, uint32_t length, uint32_t* count) {
  if (length <= 4) return false;
  const uint32_t n = ltp::Get32(data);
  if (n == 0 || (uint64_t{n} + 1) * 4 > length) return false;
  const uint32_t tableEnd = 4 + 4 * n;
  uint32_t previous = tableEnd;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t off = ltp::Get32(data + 4 + 4 * i);
    if (off < previous || off > length) return false;
    previous = off;
  }
  *count = n;
  return true;
}

// Multi-valued strings and binary (0x101E, 0x101F, 0x1102): the length
// stream (a u32 length per string value, a u32 length and 4 zero bytes per
// binary value) and one value stream per value.  false when the value is
// refused: then nothing is written.
bool WriteMultiValueStreams(HostStream* stream, void* storage, PropContext* pc,
                            const SubnodeList* subnodes, uint32_t tag, uint32_t hnid,
                            uint32_t* size, ExtractState* ex) {
  *size = 0;
  ValueView v;
  LoadValue(stream, pc, subnodes, hnid, &v, ex);
  uint32_t count = 0;
  if (v.state != ValueState::Bytes || !MultiValueLayoutSound(v.data, v.length, &count))
    return false;
  uint16_t name[kStreamNameUnits];
  MakeValueStreamName(tag, name);
  void* lengths = nullptr;
  if (CreateSubStream(name, storage, &lengths) != 0) return true;  // entered with size 0
  const uint32_t type = TagType(tag);
  const uint32_t terminator = type == 0x101F ? 2 : (type == 0x101E ? 1 : 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (!msgout::TakeWork(ex, 1)) break;
    const uint32_t start = ltp::Get32(v.data + 4 + 4 * i);
    const uint32_t end = i + 1 < count ? ltp::Get32(v.data + 8 + 4 * i) : v.length;
    uint16_t valueName[kStreamNameUnits];
    std::memcpy(valueName, name, sizeof name);
    AppendIndexSuffix(valueName, i);
    void* out = nullptr;
    if (CreateSubStream(valueName, storage, &out) != 0) break;
    uint32_t written = msgout::WriteBytes(out, v.data + start, end - start);
    written +=
        msgout::WriteZeros(out, msgout::TerminatorToAdd(terminator, v.data + start, end - start));
    ReleaseHandle(&out);
    *size += msgout::WriteU32(lengths, written);
    if (type == 0x1102) *size += msgout::WriteZeros(lengths, 4);
  }
  ReleaseHandle(&lengths);
  return true;
}

// Writes the value of a fixed-size 8-byte type (0x0005, 0x0006, 0x0007,
// 0x0014, 0x0040), held in an 8-byte heap allocation.
bool ReadEightByteValue(HostStream* stream, PropContext* pc, uint32_t hnid, uint64_t* value,
                        ExtractState* ex) {
  if (hnid == 0 || ltp::HidType(hnid) != 0 || ltp::HidIndex(hnid) == 0) return false;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool missing = false;
  if (!msgout::HeapItem(stream, pc, hnid, &data, &length, &missing, ex) || length != 8)
    return false;
  *value = ltp::Get64(data);
  return true;
}

// An object property (0x000D): the embedded message or OLE storage, and its
// entry.
void WriteObjectProperty(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                         const SubnodeList* subnodes, uint32_t tag, uint32_t hnid,
                         ExtractState* ex) {
  if (ltp::HidType(hnid) != 0 || ltp::HidIndex(hnid) == 0) return;
  const uint8_t* item = nullptr;
  uint32_t length = 0;
  bool missing = false;
  if (!msgout::HeapItem(stream, pc, hnid, &item, &length, &missing, ex) || length != 8) return;
  uint8_t copy[8];
  std::memcpy(copy, item, 8);  // the heap may move while the object is written
  bool present = false;
  const uint32_t method = msgout::FindRecordValue(pc, msgout::kTagAttachMethod, &present);
  WriteEmbeddedObject(stream, storage, tag, copy, subnodes, ex);
  WriteFixedEntry(propStream, tag, 0xFFFFFFFFull | (uint64_t{method == 6 ? 4u : 1u} << 32), ex);
}

void WriteOneProperty(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                      const SubnodeList* subnodes, uint32_t tag, uint32_t value, ExtractState* ex) {
  ExtractState& x = *ex;
  const uint32_t type = TagType(tag);
  switch (type) {
    case 0x0000:
    case 0x00FB: return;
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x000A: WriteFixedEntry(propStream, tag, value, ex); return;
    case 0x000B:
      WriteFixedEntry(propStream, tag, value, ex);
      if (TagId(tag) == 0x0E1F) x.rtfInSyncSeen = 1;
      return;
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0014:
    case 0x0040: {
      uint64_t v = 0;
      if (ReadEightByteValue(stream, pc, value, &v, ex)) WriteFixedEntry(propStream, tag, v, ex);
      return;
    }
    case 0x000D:
      WriteObjectProperty(stream, storage, propStream, pc, subnodes, tag, value, ex);
      return;
    case 0x001E:
    case 0x001F:
    case 0x0102: {
      // HNID 0 is an empty value, written as one (an empty stream, and the
      // terminator of a string).
      uint32_t written = tag;
      const uint32_t size = WriteStringOrBinary(stream, storage, pc, subnodes, &written, value, ex);
      WriteFixedEntry(propStream, written, size, ex);
      if (TagId(tag) == 0x1009) x.rtfSeen = 1;
      if (TagId(tag) == 0x1000) x.bodySeen = 1;
      return;
    }
    case 0x101E:
    case 0x101F:
    case 0x1102: {
      if (value == 0) return;
      uint32_t size = 0;
      if (WriteMultiValueStreams(stream, storage, pc, subnodes, tag, value, &size, ex))
        WriteFixedEntry(propStream, tag, size, ex);
      return;
    }
    case 0x0048:  // GUID (16 bytes)
    case 0x00FD:  // restriction
    case 0x00FE:  // rule action
      // Held in the heap like binary; [MS-OXMSG] keeps them in value streams.
      WriteFixedEntry(propStream, tag,
                      WriteValueStream(stream, storage, pc, subnodes, tag, value, ex), ex);
      return;
    default:
      if ((type & 0x1000) != 0)
        WriteFixedEntry(propStream, tag,
                        WriteValueStream(stream, storage, pc, subnodes, tag, value, ex), ex);
      return;
  }
}

}  // namespace

int32_t WritePropertiesHeader(void* storage, void** stream, uint32_t recipients,
                              uint32_t attachments, ExtractState*) {
  uint16_t name[kStreamNameUnits];
  MakeFixedName("__properties_version1.0", name);
  const int32_t r = CreateSubStream(name, storage, stream);
  if (r != 0) return r;
  (void)msgout::WriteZeros(*stream, 8);
  if (recipients == kNoCount && attachments == kNoCount) return 0;
  uint8_t counts[16];
  msgout::PutLe32(counts, recipients);       // next recipient ID
  msgout::PutLe32(counts + 4, attachments);  // next attachment ID
  msgout::PutLe32(counts + 8, recipients);
  msgout::PutLe32(counts + 12, attachments);
  (void)msgout::WriteBytes(*stream, counts, sizeof counts);
  return 0;
}

void WriteFixedEntry(void* propStream, uint32_t tag, uint64_t value, ExtractState*) {
  uint8_t e[16];
  msgout::PutLe32(e, tag);
  msgout::PutLe32(e + 4, kEntryFlags);
  msgout::PutLe32(e + 8, static_cast<uint32_t>(value));
  msgout::PutLe32(e + 12, static_cast<uint32_t>(value >> 32));
  (void)msgout::WriteBytes(propStream, e, sizeof e);
}

uint32_t WriteValueStream(HostStream* stream, void* storage, PropContext* pc,
                          const SubnodeList* subnodes, uint32_t tag, uint32_t hnid,
                          ExtractState* ex) {
  // A subnode value written as it is (binary and the like) goes out block
  // by block: an attachment's data is never held whole.
  if (hnid != 0 && ltp::HidType(hnid) != 0 && TerminatorFor(TagType(tag)) == 0) {
    const SubnodeEntry* e = msgout::FindListedSubnode(subnodes, hnid);
    uint16_t name[kStreamNameUnits];
    MakeValueStreamName(tag, name);
    void* out = nullptr;
    if (CreateSubStream(name, storage, &out) != 0) return 0;
    const uint32_t size = e != nullptr ? msgout::CopySubnodeData(stream, e->bidData, out, ex) : 0;
    ReleaseHandle(&out);
    return size;
  }
  ValueView v;
  LoadValue(stream, pc, subnodes, hnid, &v, ex);
  return EmitValueStream(storage, tag, v.data, v.length, v.state);
}

int32_t WriteMessageProperties(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                               const SubnodeList* subnodes, ProgressFn progress,
                               void* progressArgument, ExtractState* ex, const OwnTags& own) {
  if (pc->records == nullptr || pc->recordsSize < 8) return ExtractWritten;
  ExtractState& x = *ex;
  // The context is keyed by property id; a damaged one may hold an id twice
  // (or once per string type), which would make one value stream twice.
  // The first record of an id is written.  (A failed allocation fails the
  // extraction.)
  auto* seen = static_cast<uint8_t*>(PlatformAlloc(nullptr, 0x10000 / 8));
  if (seen == nullptr) return ExtractWritten;
  int32_t result = ExtractWritten;
  const uint32_t total = pc->recordsSize;
  for (uint32_t off = 0; total - off >= 8; off += 8) {
    if (ex->host->aborted != 0 || !msgout::TakeWork(ex, 1)) break;
    const uint8_t* rec = pc->records + off;
    uint32_t tag = (uint32_t{ltp::Get16(rec)} << 16) | ltp::Get16(rec + 2);
    const uint32_t value = ltp::Get32(rec + 4);
    const uint16_t id = ltp::Get16(rec);
    if ((seen[id >> 3] & (1u << (id & 7))) != 0) tag = 0;
    seen[id >> 3] |= static_cast<uint8_t>(1u << (id & 7));
    if (tag != 0 && (tag == own.tags[0] || tag == own.tags[1])) tag = 0;
    if (TagId(tag) >= 0x8000) MapNamedPropertyTag(&tag, ex);
    if (tag != 0) WriteOneProperty(stream, storage, propStream, pc, subnodes, tag, value, ex);
    if (progress != nullptr && progressArgument != nullptr &&
        ReportProgress(stream, off + 8, total, x.progressMode, x.progressBase, progress,
                       progressArgument) != 0)
      result = ExtractCancelled;  // the remaining properties are still written
  }
  PlatformFree(seen);
  return result;
}

namespace {

// The code page of an ANSI store's 8-bit text: the one the host asked for,
// else the one the store gives, else Windows-1252.
uint32_t AnsiTextCodepage(const ExtractState* ex) {
  const uint32_t asked = *ex->outputCharset == PST_CHARSET_UNICODE
                             ? 0
                             : KESTUT_CODEPAGE_OF_CHARSET(*ex->outputCharset);
  if (asked != 0) return asked;
  return ex->walk->storeCodepage != 0 ? ex->walk->storeCodepage : 1252;
}

// The compressed RTF of a message that has none: its plain body (empty
// without one) encapsulated; PidTagRtfInSync says whether the RTF holds the
// body's text and the message no HTML that a reader should rather show.
void WriteRtfPlaceholder(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                         const SubnodeList* subnodes, ExtractState* ex) {
  ExtractState& x = *ex;
  ValueView body;
  bool wide = false;
  for (const uint32_t tag : kBodyTags) {
    bool present = false;
    const uint32_t hnid = msgout::FindRecordValue(pc, tag, &present);
    if (!present) continue;
    LoadValue(stream, pc, subnodes, hnid, &body, ex);
    wide = tag == kTagBody16;
    break;
  }
  if (body.state != ValueState::Bytes) body.length = 0;
  bool html = false;
  for (const uint32_t tag : kHtmlTags) {
    bool present = false;
    (void)msgout::FindRecordValue(pc, tag, &present);
    html = html || present;
  }
  BlockBuffer rtf{}, compressed{};
  const bool made =
      msgout::MakeTextRtf(body.data, body.length, wide, wide ? 1252 : AnsiTextCodepage(ex), &rtf) &&
      msgout::CompressRtf(rtf.data, rtf.length, &compressed);
  ReleaseBlockBuffer(&rtf);
  if (!made) {
    ReleaseBlockBuffer(&compressed);
    return;  // a full heap: no RTF rather than a broken one
  }
  uint16_t name[kStreamNameUnits];
  MakeValueStreamName(kTagRtfCompressed, name);
  void* out = nullptr;
  if (CreateSubStream(name, storage, &out) == 0) {
    const uint32_t size = msgout::WriteBytes(out, compressed.data, compressed.length);
    WriteFixedEntry(propStream, kTagRtfCompressed, size, ex);
    // A message that holds PidTagRtfInSync itself keeps its own entry.
    bool text = false;
    for (uint32_t i = 0; i < body.length && !text; ++i) text = body.data[i] != 0;
    if (x.rtfInSyncSeen == 0) WriteFixedEntry(propStream, kTagRtfInSync, text && !html ? 1 : 0, ex);
    ReleaseHandle(&out);
    x.rtfInSyncSeen = 1;
  }
  ReleaseBlockBuffer(&compressed);
}

}  // namespace

void WriteBodyPlaceholders(HostStream* stream, void* storage, void* propStream, PropContext* pc,
                           const SubnodeList* subnodes, ExtractState* ex) {
  ExtractState& x = *ex;
  if (x.bodySeen == 0) {
    const uint32_t tag = ex->ndb->variant.wideIds ? 0x1000001F : 0x1000001E;
    uint16_t name[kStreamNameUnits];
    MakeValueStreamName(tag, name);
    void* body = nullptr;
    if (CreateSubStream(name, storage, &body) == 0) {
      // The size counts the terminator that the empty stream leaves out.
      WriteFixedEntry(propStream, tag, ex->ndb->variant.wideIds ? 2 : 1, ex);
      ReleaseHandle(&body);
    }
  }
  if (x.rtfSeen == 0 && x.noRtfPlaceholder == 0)
    WriteRtfPlaceholder(stream, storage, propStream, pc, subnodes, ex);
  if (ex->ndb->variant.laterClient && x.rtfSeen != 0 && x.bodySeen == 0 && x.rtfInSyncSeen == 0)
    WriteFixedEntry(propStream, kTagRtfInSync, 1, ex);
}
