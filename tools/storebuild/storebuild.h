// Store builder: writes personal-folder stores (PST/OST) of the three variants for fixtures and
// benchmarks.  It shares no code with the filter; everything here is written from [MS-PST] and,
// for the 4 KiB-page variant, from ../shared/FORMAT-4K.md.
//
// Two ways in:
//   * describe a whole store in a StoreDesc (folders holding messages holding recipients and
//     attachments) and call BuildStore / BuildStoreFile;
//   * stream a large store through StoreWriter (folders first or interleaved, then messages one
//     at a time), which keeps only the store's index in memory.
//
// Layout choices that readers depend on (as in stores written by Outlook):
//   * NBT order: 0x21 message store, 0x61 name-to-id map, 0x122 root folder and its tables 0x12D,
//     0x12E, 0x12F, the templates 0x60D..0x610, 0x671, 0x692; then folders 0x8022 (IPM subtree),
//     0x8042, ... (index 0x401 upward, NID type 0x02, tables (index << 5) | 0x0D / 0x0E / 0x0F,
//     search folders NID type 0x03 with search contents table 0x10); then every message, NID type
//     0x04 from 0x200024 upward (index 0x10001 upward), so every folder precedes every message.
//   * Text is written as 0x001F (UTF-16LE) in Unicode and 4 KiB stores and 0x001E (8-bit) in ANSI
//     stores, whatever string type a Prop names (unless it sets keepType); descriptions hold text
//     as UTF-8.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pstbuild {

enum class Variant { kAnsi, kUnicode, kUnicode4k };
enum class Encoding : uint8_t { kNone = 0, kPermute = 1, kCyclic = 2 };

// Property types ([MS-OXCDATA] 2.11.1).
enum PropType : uint16_t {
  kPtInt16 = 0x0002,
  kPtInt32 = 0x0003,
  kPtFloat = 0x0004,
  kPtDouble = 0x0005,
  kPtCurrency = 0x0006,
  kPtAppTime = 0x0007,
  kPtError = 0x000A,
  kPtBool = 0x000B,
  kPtObject = 0x000D,
  kPtInt64 = 0x0014,
  kPtString8 = 0x001E,
  kPtUnicode = 0x001F,
  kPtTime = 0x0040,
  kPtGuid = 0x0048,
  kPtBinary = 0x0102,
  kPtMvInt16 = 0x1002,
  kPtMvInt32 = 0x1003,
  kPtMvInt64 = 0x1014,
  kPtMvString8 = 0x101E,
  kPtMvUnicode = 0x101F,
  kPtMvTime = 0x1040,
  kPtMvGuid = 0x1048,
  kPtMvBinary = 0x1102,
};

// One property value.  `tag` is (id << 16) | type.  Fixed-size values live in `num` (bit pattern,
// little-endian; doubles via Prop::Double), strings in `text` (UTF-8), binary/GUID in `bin`,
// multi-valued ones in `nums`, `texts` or `bins`.  A string tag of either string type is written
// with the store's string type; set `keepType` to write exactly the type given (for example an
// 8-bit body in a Unicode store).
struct Prop {
  uint32_t tag = 0;
  uint64_t num = 0;
  std::string text;
  std::vector<uint8_t> bin;
  std::vector<uint64_t> nums;
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> bins;
  bool keepType = false;
  bool keepEmpty = false;  // an empty variable-size value is stored (HNID 0), not left out

  static Prop Int32(uint16_t id, int32_t v);
  static Prop Int16(uint16_t id, int16_t v);
  static Prop Bool(uint16_t id, bool v);
  static Prop Int64(uint16_t id, int64_t v);
  static Prop Time(uint16_t id, uint64_t filetime);
  static Prop Double(uint16_t id, double v);
  static Prop String(uint16_t id, std::string utf8);
  static Prop String8(uint16_t id, std::string bytes);  // always 0x001E
  static Prop Unicode(uint16_t id, std::string utf8);   // always 0x001F
  static Prop Binary(uint16_t id, std::vector<uint8_t> bytes);
  static Prop Guid(uint16_t id, const std::array<uint8_t, 16>& g);
  static Prop MvInt32(uint16_t id, std::vector<int32_t> v);
  static Prop MvString(uint16_t id, std::vector<std::string> v);
  static Prop MvBinary(uint16_t id, std::vector<std::vector<uint8_t>> v);
};

// Property sets of named properties ([MS-OXPROPS] 1.3.2).
std::array<uint8_t, 16> PsetidCommon();       // {00062008-0000-0000-C000-000000000046}
std::array<uint8_t, 16> PsetidAddress();      // {00062004-...}
std::array<uint8_t, 16> PsetidAppointment();  // {00062002-...}
std::array<uint8_t, 16> PsetidTask();         // {00062003-...}
std::array<uint8_t, 16> PsPublicStrings();    // {00020329-...}, home of "Keywords"

// A named property: by LID (numeric) or by name (string), in a property set.  The builder gives it
// a property id from 0x8000 upward through the name-to-id map; value.tag supplies only the type.
struct NamedProp {
  std::array<uint8_t, 16> guid{};
  bool byName = false;
  uint32_t lid = 0;
  std::string name;
  Prop value;
};

struct Recipient {
  std::string displayName;
  std::string email;
  std::string addressType = "SMTP";
  int32_t type = 1;  // 1 To, 2 Cc, 3 Bcc
  std::vector<Prop> extra;
};

struct Message;

// What became of an item before the store took the state it is written in.  A deleted item is
// written, then deleted as Outlook deletes for good: its node leaves the node B-tree and its row
// its folder's table, the reference counts of its blocks are lowered in the block B-tree (those
// reaching zero leave it) and their space is marked free in the allocation maps, the bytes staying
// in the file.  An orphan keeps its node in the node B-tree, but no folder lists it.
enum class Removal : uint8_t { kNone, kDeleted, kOrphan };

// Parts of a deleted message whose freed blocks later writes may reuse (a bit set).
enum RemovedPart : uint32_t {
  kPartProperties = 1,   // the message's property context (its heap blocks and their tree)
  kPartValues = 2,       // values too large for the heap (subnodes of the property context)
  kPartRecipients = 4,   // the recipient table
  kPartAttachments = 8,  // the attachment table and every attachment
  kPartSubnodes = 16,    // the subnode tree's own blocks (SLBLOCK / SIBLOCK)
};

struct Attachment {
  enum Method : int32_t { kByValue = 1, kEmbedded = 5, kOle = 6 };
  Method method = kByValue;
  std::string filename;      // PidTagAttachFilename (8.3)
  std::string longFilename;  // PidTagAttachLongFilename
  std::string mimeType;
  std::vector<uint8_t>
      data;  // by value: the bytes; OLE: a compound file (empty: a small one is made)
  std::shared_ptr<Message> embedded;  // method 5
  std::vector<Prop> extra;
  // Deleted from its (live) message: the row leaves the attachment table and the subnode the
  // message's subnode tree; its blocks are freed.  With overwritten, later writes reuse them.
  bool deleted = false;
  bool overwritten = false;
};

struct Message {
  uint32_t nid = 0;  // 0: assigned (type 0x04 from 0x200024)
  std::string messageClass = "IPM.Note";
  std::string subject;
  // With markSubject the subject is written as U+0001, U+(length of prefix), prefix, subject
  // ([MS-OXCMSG] 2.2.1.46 normalized subject marker).
  bool markSubject = false;
  std::string subjectPrefix;
  std::string senderName, senderEmail;
  std::string displayTo, displayCc, displayBcc;  // empty: derived from the recipients
  std::string displayName;                       // PidTagDisplayName of the message (contacts etc.)
  uint64_t deliveryTime = 0, submitTime = 0, modificationTime = 0, creationTime = 0;  // FILETIME
  int32_t size = -1;       // PidTagMessageSize; -1: an estimate from the content
  int32_t flags = 1;       // PidTagMessageFlags (MSGFLAG_READ); 0x40 marks an associated message
  int32_t importance = 1;  // 0 low, 1 normal, 2 high
  int32_t sensitivity = 0;
  int32_t status = 0;
  std::string body;              // PidTagBody
  bool body8bit = false;         // write the body as 0x001E even in a Unicode store
  std::string html;              // PidTagHtml (binary)
  std::string rtf;               // RTF text, stored as PidTagRtfCompressed (LZFu)
  bool rtfUncompressed = false;  // store the RTF in the uncompressed "MELA" form instead
  std::vector<Recipient> recipients;
  std::vector<Attachment> attachments;
  std::vector<NamedProp> named;
  std::vector<Prop> extra;
  bool associated = false;  // goes to the folder's associated contents table
  Removal removal = Removal::kNone;
  uint32_t overwrite = 0;  // RemovedPart bits: freed blocks that later writes reuse (deleted only)
  // A copy of the message described before it with this subject: a node of its own that shares
  // the original's blocks (each referenced once more; deleting the copy lowers the counts again,
  // and the blocks stay).  Only removal and nid are taken from this description.
  std::string copyOf;
  // The message before an edit (a live message only): written first, then superseded - the node
  // takes this message's new blocks, the earlier ones are freed (their `overwrite` applies) and
  // the B-trees before the delete hold the earlier entry.
  std::shared_ptr<Message> earlier;
};

struct Folder {
  uint32_t nid = 0;  // 0: assigned (0x8042, 0x8062, ... in creation order)
  std::string name;
  std::string containerClass;  // PidTagContainerClass, e.g. "IPF.Note"; empty: none
  bool search = false;         // a search folder (NID type 0x03); its messages are ignored
  std::vector<Folder> subfolders;
  std::vector<Message> messages;
  std::vector<Prop> extra;
  // Deleted: the folder, its tables, subfolders and messages all deleted.  Orphan: the folder
  // stays in the node B-tree (with its tables and messages) but its parent does not list it.
  Removal removal = Removal::kNone;
};

struct StoreOptions {
  Variant variant = Variant::kUnicode;
  Encoding encoding = Encoding::kPermute;
  uint16_t wVerClient = 19;  // 19 PST; 11 or 12 for OST-like stores
  bool ostMagic = false;     // wMagicClient "SO" instead of "SM"
  std::string displayName = "Personal Folders";
  std::array<uint8_t, 16> recordKey{{0x3c, 0x5a, 0x8e, 0x11, 0x70, 0x2b, 0x4f, 0x9d, 0xa1, 0x06,
                                     0xd2, 0x33, 0x58, 0xc4, 0x7e, 0x01}};
  std::optional<std::string> password;  // PidTagPstPassword = CRC-32 of the 8-bit password
  std::string ipmSubtreeName = "Top of Personal Folders";
  // B-tree fan-out: at most this many entries per NBT/BBT page (0: as many as fit).  Small values
  // give small stores two and three levels.
  int btreeFanout = 0;
  // Largest data block the builder writes (0: the variant's maximum, 8176 / 8180 / 65512).  Small
  // values force XBLOCKs and multi-block heaps in small fixtures.
  uint32_t maxBlockData = 0;
  // 4 KiB variant: zlib-compress a block when that saves a 512-byte unit.
  bool compress = true;
  int compressLevel =
      6;  // zlib level; 6 reproduces the sample's streams, 1 is about three times faster
  // 4 KiB variant: also compress internal blocks (XBLOCK, SLBLOCK, SIBLOCK) where that saves a
  // unit.  The real sample has one compressed SLBLOCK; off by default because readers that take
  // subnode blocks as stored (never inflating them) cannot follow such a tree.
  bool compressInternal = false;
  // Start placing blocks and pages at this offset (sparse file; for example 1 << 32 to put the
  // B-trees and blocks past 4 GiB).  0: right after the fixed pages.
  uint64_t placeAbove = 0;
  // Grow the file to the end of the last allocation map's reach, as Outlook does.
  bool growToAMapReach = true;
  // 4 KiB variant: contents tables hold the sender names and conversation IDs in auxiliary heaps
  // (subnodes 0x541 and 0x521), as in the real 4 KiB sample; other variants ignore this.
  bool auxSenderHeap = true;
  // More properties of the message store (NID 0x21), e.g. PidTagLocaleId.
  std::vector<Prop> storeProps;
  // The store as compaction writes it afresh: deleted items leave no bytes (their blocks are never
  // written); orphans, being nodes, stay.
  bool compact = false;
};

struct StoreDesc {
  StoreOptions options;
  std::vector<Folder> folders;      // under the IPM subtree
  std::vector<Folder> rootFolders;  // directly under the root folder (beside the IPM subtree)
};

// One structure of a built store, for tests that check or damage it.
struct Landmark {
  std::string kind;  // "header", "nbt-page", "bbt-page", "block", "amap", "pmap", "dlist"
  uint64_t offset = 0;
  uint32_t size = 0;      // bytes on disk (page or block including trailer)
  uint64_t id = 0;        // page or block BID
  uint32_t level = 0;     // B-tree pages: cLevel
  uint32_t dataSize = 0;  // blocks: cb as stored; cbInflated in cbInflated
  uint32_t cbInflated = 0;
  uint8_t btype = 0;   // blocks: 0 external, 1 XBLOCK/XXBLOCK, 2 SLBLOCK/SIBLOCK
  uint8_t cLevel = 0;  // internal blocks
};

struct NodeInfo {
  uint32_t nid = 0;
  uint64_t bidData = 0;
  uint64_t bidSub = 0;
  uint32_t nidParent = 0;
};

// What a store still holds of one deleted or orphaned item: the ground truth of recovery.
struct RemovedBlock {
  uint64_t bid = 0, offset = 0;
  uint32_t size = 0;   // bytes on disk, trailer included
  std::string part;    // "properties", "values", "recipients", "attachments", "attachment N",
                       // "subnodes"; a folder's "properties", "hierarchy", "contents", "associated"
  bool intact = true;  // every byte as written; false when a later write reused any of them
};
struct RemovedItem {
  std::string kind;  // "message", "folder", "attachment"
  Removal removal = Removal::kDeleted;
  uint32_t nid = 0;        // the node (an attachment: its subnode NID in its message)
  uint32_t parentNid = 0;  // folder of a message or folder; message of an attachment
  std::string folder;      // former folder path ("Top of Personal Folders/Inbox"); a folder's own
  std::string name;        // a folder's name; an attachment's file name
  std::shared_ptr<const Message> message;  // a message as described (attachment: its message)
  uint64_t attachmentSize = 0;             // an attachment's data bytes
  bool compacted = false;                  // the store was written without its bytes
  bool superseded = false;  // an earlier version of the live message `nid` (kind "message")
  std::vector<RemovedBlock> blocks;
  // "whole": every block intact (orphans: always); "partial": the properties intact, other parts
  // missing; "none": compacted, or the properties overwritten.
  std::string Recoverable() const;
  std::vector<std::string> MissingParts() const;  // parts with a block not intact, sorted
};

struct BuildInfo {
  Variant variant = Variant::kUnicode;
  Encoding encoding = Encoding::kPermute;
  uint64_t fileSize = 0;
  uint64_t nbtRoot = 0, bbtRoot = 0;      // page offsets
  uint32_t nbtLevels = 0, bbtLevels = 0;  // number of levels (1 = a single leaf)
  std::vector<Landmark> pages;            // every page written (B-tree, AMap, PMap, DList)
  std::vector<Landmark> blocks;           // every block written, in BID order
  std::vector<NodeInfo> nodes;            // every NBT entry, in NID order
  uint32_t messageCount = 0, folderCount = 0;
  // Folders by path below the root folder ("Top of Personal Folders/Inbox/Projects"), and the
  // NIDs of the top-level messages in the order they were added (a described store adds a folder's
  // subfolders before its messages, depth first).
  std::vector<std::pair<std::string, uint32_t>> folders;
  std::vector<uint32_t> messages;
  // Every deleted or orphaned item, in the order written (a folder's messages before it).
  std::vector<RemovedItem> removed;
  uint32_t FolderNid(const std::string& path) const;
  // Where a block lies, by BID (flags ignored); nullptr when absent.
  const Landmark* FindBlock(uint64_t bid) const;
  const NodeInfo* FindNode(uint32_t nid) const;
};

// Writes the described store.  Returns false with a reason in *error on a description that cannot
// be written (duplicate NIDs, a value too large for the variant, an unwritable file).
[[nodiscard]] bool BuildStore(const StoreDesc& desc, std::vector<uint8_t>* out,
                              BuildInfo* info = nullptr, std::string* error = nullptr);
[[nodiscard]] bool BuildStoreFile(const StoreDesc& desc, const std::string& path,
                                  BuildInfo* info = nullptr, std::string* error = nullptr);

// Streaming writer for large stores.  Folders and messages may be added in any order (a folder
// before its messages); blocks are written as they are made, the tables and B-trees at Finish.
class StoreWriter {
 public:
  // Writes to a file (sparse where placeAbove asks for it) or, with path empty, to *out.
  StoreWriter(const StoreOptions& options, const std::string& path,
              std::vector<uint8_t>* out = nullptr);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // NID of the IPM subtree (0x8022) and of the root folder (0x122), to use as parents.
  uint32_t IpmSubtree() const;
  uint32_t Root() const;
  // Adds a folder (without its subfolders and messages) under parent; returns its NID or 0.
  uint32_t AddFolder(uint32_t parent, const Folder& folder);
  // Adds a message to a folder; returns its NID or 0.
  uint32_t AddMessage(uint32_t folder, const Message& message);
  // Adds a copy of the message `original` (a NID AddMessage returned, not deleted) sharing its
  // blocks; `message` is the original's description with the copy's removal.  Returns its NID.
  uint32_t AddCopy(uint32_t folder, uint32_t original, const Message& message);
  [[nodiscard]] bool Finish(BuildInfo* info = nullptr);
  const std::string& Error() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The ground truth of the removed items as JSON (one object: "store" facts and "items").
std::string GroundTruthJson(const BuildInfo& info);

// Reads a JSON description (see tools/storebuild/examples/demo.json) into a StoreDesc.
[[nodiscard]] bool ParseDescription(const std::string& json, StoreDesc* desc, std::string* error);

// Synthetic store for benchmarks: F folders under the IPM subtree, N messages spread over them
// round-robin, each with R recipients, A attachments of a few KiB and a body of B bytes; all text
// derived from the seed.
struct SynthOptions {
  StoreOptions store;
  uint32_t folders = 4;
  uint32_t messages = 1000;
  uint32_t attachmentsPerMessage = 0;
  uint32_t recipients = 1;
  uint32_t bodyBytes = 200;
  // What the body is: plain text (PidTagBody); HTML (PidTagHtml beside the same text as
  // PidTagBody, as a mail client stores an HTML message); or RTF of its own, compressed
  // (PidTagRtfCompressed only, no other body).  The text is the same bodyBytes in each.
  enum class BodyKind { kPlain, kHtml, kRtf };
  BodyKind bodyKind = BodyKind::kPlain;
  uint64_t seed = 1;
  // Every K-th message (the K-th, 2K-th, ...) is deleted once written (0: none).
  uint32_t deleteEvery = 0;
};
[[nodiscard]] bool BuildSynth(const SynthOptions& options, const std::string& path, BuildInfo* info,
                              std::string* error);

// ----- damage -----------------------------------------------------------------------------------
// Each damage changes one named structure of a built store (in memory) and, unless the damage is
// to a checksum, recomputes the CRCs it touched so that only the named fault remains.
enum class Damage {
  kPageCEnt,           // set cEnt of the B-tree page at `target` (offset) to `value`
  kPageChildPointsUp,  // in the branch page at `target`, make child `value` point at the page itself
  kPageCrc,            // flip a bit of the page CRC at `target`
  kBlockBtype,         // set btype of the internal block with BID `target` to `value`
  kBlockCrc,           // flip a bit of the CRC of the block with BID `target`
  kBlockCb,            // set cb in the trailer of block `target` to `value`
  kTruncate,           // cut the file to `value` bytes
  kSubnodeLoop,        // make entry `value` of the SIBLOCK/SLBLOCK `target` refer back to `target`
  kHeapPageMapPastBlock,  // set ibHnpm of the heap block with BID `target` past the block's end
  kHeaderCrc,             // flip a bit of dwCRCPartial
  kNbtRootBid,            // set the header's BREFNBT bid to `value`
  kDataTreeLoop,          // make child `value` of the XBLOCK `target` be the XBLOCK itself
  kBranchKeyTooHigh,    // in the branch page at `target`, raise the key of entry `value` above the
                        // next entry's key (the last entry: above every key below it)
  kLeafEntriesSwapped,  // in the leaf page at `target`, swap entries `value` and `value` + 1
  kNodeDataBid,         // set bidData of the NBT entry of NID `target` to `value` (a BID the BBT
                        // lacks: the node's data is missing)
  kBlockPastEnd,        // move the BBT entry of the block with BID `target` to `value` bytes past
                        // the end of the file (the block cannot be read)
};
[[nodiscard]] bool ApplyDamage(std::vector<uint8_t>* store, const BuildInfo& info, Damage what,
                               uint64_t target, uint64_t value, std::string* error = nullptr);

// Format helpers shared with the tests ([MS-PST] 5.3, 5.1, 5.2).
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);
void EncodePermute(uint8_t* data, size_t n);              // mpbbR
void DecodePermute(uint8_t* data, size_t n);              // mpbbI
void CryptCyclic(uint8_t* data, size_t n, uint32_t key);  // symmetric
// FILETIME of a UTC calendar time.
uint64_t FileTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace pstbuild
