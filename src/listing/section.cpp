// The archive section and its twenty field declarations.
//
// Each field is declared by three calls: SOFieldHead (width, caption string
// id, third), SOFieldTraits (display word, flags, value type) and
// SOSetInfoValue(79, 2).  Captions are host strings named by id; the
// widths, flags and codes belong to the host and are passed unchanged.
#include "hostcall/host_calls.h"
#include "listing/listing.h"

namespace {

constexpr uint32_t kSectionKindArchive = 10;
constexpr uint32_t kInfoSectionCode = 84;
constexpr uint32_t kInfoSectionValue = 0x232F16;
constexpr uint32_t kInfoFieldCode = 79;
constexpr uint32_t kInfoFieldValue = 2;

struct FieldDeclaration {
  uint32_t width;
  uint32_t caption;
  uint32_t third;
  uint32_t display;
  uint32_t flags;
  uint32_t valueType;
};

// Value types: 0x1000B text, 0x20001 u32, 0x10004 time record, 0x10013 item key.
constexpr FieldDeclaration kFields[] = {
    {35, 79497, 5, 0, 0x0C000000, 0x1000B},        // 1 item name
    {15, 79484, 5, 0, 0, 0x1000B},                 // 2 sender (notes)
    {15, 79466, 5, 0, 0, 0x1000B},                 // 3 display To
    {15, 79467, 5, 0, 0, 0x1000B},                 // 4 display Cc
    {15, 79469, 5, 0, 0, 0x1000B},                 // 5 subject
    {8, 79488, 5, 0, 0x10000008, 0x20001},         // 6 size
    {12, 79487, 5, 0x54688, 0x142B41D0, 0x10004},  // 7 delivered
    {12, 79491, 5, 0x54688, 0x002B41D0, 0x10004},  // 8 submitted
    {12, 79489, 5, 0x54688, 0x002B41D0, 0x10004},  // 9 modified
    {2, 79474, 5, 0, 8, 0x20001},                  // 10 importance
    {2, 79475, 5, 0, 8, 0x20001},                  // 11 sensitivity
    {2, 79471, 5, 0, 8, 0x20001},                  // 12 status
    {2, 79470, 5, 0, 8, 0x20001},                  // 13 flags
    {10, 85539, 5, 0, 0, 0x1000B},                 // 14 display To (contacts, appointments)
    {10, 85567, 5, 0, 0, 0x1000B},                 // 15 contact name
    {10, 85537, 5, 0, 0, 0x1000B},                 // 16 sender (all but notes)
    {0, 85568, 5, 0, 0, 0x1000B},                  // 17 entry identifier
    {0, 0xFFFFFFFF, 0, 0, 0x1C000000, 0x20001},    // 18 display kind
    {0, 0xFFFFFFFF, 0, 0, 0x18000000, 0x20001},    // 19 item kind code
    {0, 0, 5, 0, 0, 0x10013},                      // 20 item key
};
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 20);

}  // namespace

void DeclareArchiveSection(ListingState* listing) {
  SoSectionKind(listing->host, kSectionKindArchive);
  SoSectionTitle(listing->host, "Email Archive Section");
  SoSetInfoValue(listing->host, kInfoSectionCode, kInfoSectionValue);
  SoFieldListStart(listing->host);
  for (const FieldDeclaration& f : kFields) {
    SoFieldHead(listing->host, f.width, f.caption, f.third);
    SoFieldTraits(listing->host, f.display, f.flags, f.valueType);
    SoSetInfoValue(listing->host, kInfoFieldCode, kInfoFieldValue);
  }
  SoFieldListEnd(listing->host);
}
