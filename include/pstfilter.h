/*
 * The C interface between the host engine and the PST/OST filter library.
 *
 * The host loads libpstfilter.so, asks VwGetRtns for the table of entry
 * points and drives one FilterInstance per open store.  Every record that
 * crosses this boundary is declared here with its byte layout; the host
 * stand-in and the tests use nothing else to talk to the filter.
 */
#ifndef PSTFILTER_H
#define PSTFILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PST_EXPORT __attribute__((visibility("default")))
#else
#define PST_EXPORT
#endif

/* ---- Format identifiers passed to VwStreamOpen ------------------------ */
enum {
  PST_FORMAT_ANSI = 1189,     /* 32-bit identifiers, 512-byte pages            */
  PST_FORMAT_UNICODE = 1302,  /* 64-bit identifiers, 512-byte pages            */
  PST_FORMAT_UNICODE4K = 1831 /* 64-bit identifiers, 4 KiB pages, zlib blocks */
};

/* ---- Status codes of VwStreamOpen and VwDoSpecial --------------------- */
enum {
  StatusOk = 0,
  StatusStoreUnreadable = 9,
  StatusNoStoreNode = 10,
  StatusPasswordRefused = 11,
  StatusNoStreamPath = 13,
  StatusNotSeekable = 14,
  StatusItemNotFound = 15,
  StatusExtractFailed = 9, /* VwDoSpecial: the message file is not whole   */
  StatusCancelled = 20,
  StatusPasswordCancelled = 3328
};

/* ---- Host stream ------------------------------------------------------- */
/*
 * A HostStream begins with its nine operations, each called with the object
 * first (except create, which makes a new object).  Offsets are fixed:
 *   0 close, 8 read, 16 write, 24 seek, 32 tell, 40 get-info, 48 create,
 *   56 seek64, 64 tell64.
 * Every operation answers 0 when done.  seek64 and tell64 may be null; a
 * stream announces them by answering 0 to get-info code 24.
 */
typedef struct HostStream HostStream;
struct HostStream {
  int32_t (*close)(HostStream* self);
  int32_t (*read)(HostStream* self, void* buffer, uint32_t count, uint32_t* got);
  int32_t (*write)(HostStream* self, const void* buffer, uint32_t count, uint32_t* put);
  int32_t (*seek)(HostStream* self, uint32_t whence, uint32_t offset);
  int32_t (*tell)(HostStream* self, uint32_t* position);
  int32_t (*getInfo)(HostStream* self, uint32_t code, void* out);
  int32_t (*create)(HostStream** out, uint32_t kind, void* params, uint32_t flags);
  int32_t (*seek64)(HostStream* self, uint32_t whence, int64_t offset);
  int32_t (*tell64)(HostStream* self, uint64_t* position);
};

enum { HOST_SEEK_SET = 0, HOST_SEEK_CUR = 1, HOST_SEEK_END = 2 };

/* get-info codes */
enum {
  HOST_INFO_FILE_ID = 14,   /* 8 bytes identifying the file (password request) */
  HOST_INFO_HAS_SEEK64 = 24 /* answers 0 when seek64/tell64 may be used        */
};

/* Kinds of derived stream made through the create operation (flags 9). */
enum {
  HOST_CREATE_WINDOW = 8,  /* params: HostWindowParams                       */
  HOST_CREATE_INFLATE = 19 /* params: HostInflateParams                      */
};

typedef struct HostWindowParams {
  HostStream* parent; /* bytes [start, end) of the parent stream */
  uint64_t start;
  uint64_t end;
} HostWindowParams;

typedef struct HostInflateParams {
  HostStream* source; /* the zlib stream to inflate */
  uint32_t zero;      /* 0 */
  uint32_t one;       /* 1 */
  uint64_t reserved[3];
} HostInflateParams;

/* ---- Open record (VwStreamOpen) ---------------------------------------- */
typedef struct HostOpenRecord {
  uint32_t streamKind;       /* 0-3   out: 5                                */
  uint32_t outputCharset;    /* 4-7   out: character set of emitted text    */
  uint32_t requestedCharset; /* 8-11  in                                    */
  uint32_t unused;           /* 12-15                                       */
  uint64_t hostContext;      /* 16-23 in: passed back with password requests */
  char formatName[40];       /* 24-   out: 8-bit text, zero-terminated      */
} HostOpenRecord;

/* The character set in which the Unicode variants always emit text. */
#define PST_CHARSET_UNICODE 0x14B00000u

/* ---- Extraction request (VwDoSpecial) ---------------------------------- */
typedef struct ExtractRequest {
  uint64_t hostObject; /* 0-7   handle of the object to make the file on   */
  uint8_t reserved0[12];
  uint32_t flags;      /* 20    bit 0: by key (else by item number)        */
  uint32_t itemNumber; /* 24-27                                           */
  uint8_t reserved1[12];
  uint32_t keyHigh; /* 40-43                                           */
  uint32_t keyLow;  /* 44-47 the message NID                           */
} ExtractRequest;

/* Password request handed to UTGetFileAccess (48 bytes). */
typedef struct PasswordRequest {
  uint32_t size; /* 48 */
  uint32_t zero;
  uint8_t fileId[8];    /* get-info code 14 of the stream */
  const uint16_t* path; /* from IOFillDPathName */
  uint8_t reserved[24];
} PasswordRequest;

/* Record filled by IOFillDPathName: 8 bytes, then the path text. */
typedef struct HostPathRecord {
  uint64_t reserved;
  uint16_t* path; /* UTF-16, zero-terminated; the caller frees it with free() */
} HostPathRecord;

/* ---- Output callbacks --------------------------------------------------- */
/* Every callback receives the two user values last.  Only the result of
 * SOEmitMark after an item is read by the filter. */
enum {
  SO_EMIT_UNIT = 1,
  SO_EMIT_CONTROL = 2,
  SO_EMIT_MARK_ALIAS = 4, /* served by whichever of 4 and 121 came last */
  SO_EMIT_MARK = 5,
  SO_EMIT_VALUE = 9,
  SO_FIELD_LIST_START = 13,
  SO_FIELD_LIST_END = 17,
  SO_SECTION_KIND = 18,
  SO_SECTION_TITLE = 19,
  SO_ABORT = 20,
  SO_LABEL_OPEN = 49,
  SO_LABEL_CLOSE = 50,
  SO_SET_INFO_VALUE = 99,
  SO_FIELD_HEAD = 100,
  SO_FIELD_TRAITS = 101,
  SO_TEXT_VALUE_START = 103,
  SO_IGNORED_119 = 119,
  SO_IGNORED_120 = 120,
  SO_REPLACES_4 = 121,
  SO_MAX_NUMBER = 145
};

typedef int32_t (*SOEmitUnitFn)(uint16_t unit, uint64_t u1, uint64_t u2);
typedef int32_t (*SOEmitControlFn)(uint32_t code, uint64_t u1, uint64_t u2);
typedef int32_t (*SOEmitMarkFn)(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t u2);
typedef int32_t (*SOEmitValueFn)(const void* value, uint64_t u1, uint64_t u2);
typedef int32_t (*SOPlainFn)(uint64_t u1, uint64_t u2); /* 13, 17, 103 */
typedef int32_t (*SOSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, uint64_t u1, uint64_t u2);
typedef int32_t (*SOSectionTitleFn)(const char* title, uint64_t u1, uint64_t u2);
typedef int32_t (*SOAbortFn)(uint32_t code, uint64_t u1, uint64_t u2);
typedef int32_t (*SOLabelOpenFn)(uint32_t kind, uint32_t run, const uint32_t* label, uint64_t u1,
                                 uint64_t u2);
typedef int32_t (*SOLabelCloseFn)(uint32_t kind, uint32_t run, uint64_t u1, uint64_t u2);
typedef int32_t (*SOSetInfoValueFn)(uint32_t code, uint32_t value, uint32_t a, uint32_t b,
                                    uint64_t u1, uint64_t u2);
typedef int32_t (*SOFieldHeadFn)(uint32_t width, uint32_t caption, uint32_t third, uint64_t u1,
                                 uint64_t u2);
typedef int32_t (*SOFieldTraitsFn)(uint32_t display, uint32_t flags, uint32_t valueType,
                                   uint64_t u1, uint64_t u2);

/* SOEmitMark kinds: 5 ends an item, 2 the listing.  With the global option
 * UT_OPTION_LIST_EMPTY_FOLDERS (kestut.h), PST_MARK_FOLDER ends a folder
 * record: a folder the walk took that listed no item (no rows, rows of no
 * listed kind, or a contents table that does not open).  The record is one
 * text value, SOTextValueStart, then the folder's path as an item's field 1
 * gives it (from the store's name down to the folder itself, each level ended
 * by a zero unit, nothing after the last), then SOEmitControl(13).  It has no
 * item number, no key and no other field; its result is ignored and never
 * pauses the read.  Item numbers are those of the listing without it. */
#define PST_MARK_FOLDER 7u
/* With the global option UT_OPTION_LIST_RECOVERED (kestut.h), the listing
 * goes on after the store's folders with the items recovered from it, each
 * one a recovered record and then an ordinary item.  The record is one text
 * value (SOTextValueStart, 8-bit units, SOEmitControl(13)) ended by
 * PST_MARK_RECOVERED: "orphan" (a message node that no folder lists),
 * "deleted" (a message node found outside the node B-tree with its blocks)
 * or "superseded" (an earlier version of a live message, found the same
 * way), then ";missing=" and the parts that could not be read,
 * comma-separated (attachments, body, properties, recipients), when some
 * could not.  The item that follows is numbered and extracted like any
 * other; its key's high half is 0x80000000 + its place among the recovered
 * items (a key no live item has); its name puts a level "Recovered" under
 * the store's, then its former folder's path when that folder can still be
 * read.  The mark's result is ignored. */
#define PST_MARK_RECOVERED 8u

/* Label kind passed to SOLabelOpen / SOLabelClose. */
#define PST_LABEL_KIND 0x290004u

/* The 16-byte key of an item (value of its last field). */
typedef struct ItemKey {
  uint64_t size; /* 16 */
  uint32_t high; /* 0 */
  uint32_t low;  /* message NID */
} ItemKey;

/* Time value of the three time fields: 100 ns ticks since 1601 as a double. */
typedef struct TimeRecord {
  double ticks;
  uint32_t extra; /* 0 */
} TimeRecord;

/* ---- Information codes of this filter ------------------------------------ */
/*
 * VwGetInfo codes 1 to 13 answer fixed values.  The codes below answer for
 * one instance: the host writes the instance's handle into the first field
 * of the record and passes the record as the buffer; the filter fills the
 * rest and answers 1 (0, with the record untouched, for a null handle or one
 * that is not an instance).
 */
enum {
  PST_INFO_WALK_SKIPS = 0x5053,     /* PstWalkSkips     */
  PST_INFO_STORE_CODEPAGE = 0x5054, /* PstStoreCodepage       */
  PST_INFO_CODEPAGE_SOURCE = 0x5055 /* PstCodepageSource      */
};

/* What the listing passed over because the store could not be read there;
 * all zero for a sound store.  The counts belong to the read position:
 * VwSetData brings back those of the position it restores. */
typedef struct PstWalkSkips {
  void* instance;    /* in                                                   */
  uint32_t folders;  /* folders whose data block is missing or whose
                        contents table does not open                         */
  uint32_t rows;     /* rows of contents-table blocks that cannot be read     */
  uint32_t subtrees; /* 1 once the walk stopped at a node B-tree page it
                        cannot read (the folders after it are not listed)    */
  uint32_t reserved; /* 0 */
} PstWalkSkips;

/* ANSI stores: the code page of the store's 8-bit text, by the first rule
 * that gives one: PidTagMessageCodepage of the message store, else of the
 * first listed message; the ANSI code page of that message's
 * PidTagMessageLocaleId, else of the message store's PidTagLocaleId or
 * PidTagMessageLocaleId; the Windows code page of the family of the
 * message's PidTagInternetCodepage (ISO-2022-JP: 932, KOI8-R: 1251, ...).
 * 0 when none says (or the store is Unicode): the text is then read as
 * Windows-1252.  `known` is 0 until the open or the first listed item has
 * settled it. */
typedef struct PstStoreCodepage {
  void* instance; /* in */
  uint32_t codepage;
  uint32_t known;
} PstStoreCodepage;

/* Which property gave that code page (all 0 when none did). */
enum {
  PST_CODEPAGE_HOLDER_STORE = 1,  /* the message store */
  PST_CODEPAGE_HOLDER_MESSAGE = 2 /* the first listed message */
};
typedef struct PstCodepageSource {
  void* instance;    /* in */
  uint32_t property; /* its tag: 0x3FFD0003 PidTagMessageCodepage, 0x3FF10003
                        PidTagMessageLocaleId, 0x66A10003 PidTagLocaleId,
                        0x3FDE0003 PidTagInternetCodepage */
  uint32_t value;    /* the property's value (a code page or a locale id) */
  uint32_t holder;   /* PST_CODEPAGE_HOLDER_* */
  uint32_t reserved; /* 0 */
} PstCodepageSource;

/* ---- Entry points -------------------------------------------------------- */
typedef void* FilterHandle; /* a FilterInstance, opaque to the host */
typedef int32_t (*ProgressFn)(void* argument, uint32_t percent);

/* Slots of the table filled by VwGetRtns (36 routine addresses). */
enum {
  RTN_STREAM_OPEN = 0,
  RTN_STREAM_SECTION = 1,
  RTN_STREAM_READ = 2,
  RTN_STREAM_SEEK = 3,
  RTN_STREAM_TELL = 4,
  RTN_GET_INFO = 5,
  RTN_GET_DATA = 6,
  RTN_SET_DATA = 7,
  RTN_LOCAL_UP = 8,
  RTN_LOCAL_DOWN = 9,
  RTN_ALLOC_PROC = 10,
  RTN_FREE_PROC = 11,
  RTN_SET_USER = 12,
  RTN_SET_SO_RTN = 13,
  RTN_STREAM_CLOSE = 14,
  RTN_DUMMY = 17,
  RTN_DO_SPECIAL = 18,
  RTN_COUNT = 36
};

typedef int32_t (*VwStreamOpenFn)(HostStream* stream, uint16_t format, uint32_t unused,
                                  HostOpenRecord* record, FilterHandle instance);
typedef int32_t (*VwStreamSectionFn)(HostStream* stream, FilterHandle instance);
typedef int32_t (*VwStreamReadFn)(HostStream* stream, FilterHandle instance);
typedef void (*VwStreamCloseFn)(HostStream* stream, FilterHandle instance);
typedef int32_t (*VwDoSpecialFn)(HostStream* stream, ExtractRequest* request, ProgressFn progress,
                                 void* progressArgument, uint16_t* statusWord, uint32_t unused,
                                 FilterHandle instance);
typedef int32_t (*VwGetInfoFn)(void* out, uint16_t code);
typedef FilterHandle (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(FilterHandle instance);
typedef void (*VwSetUserFn)(uint64_t user1, uint64_t user2, FilterHandle instance);
typedef void (*VwSetSoRtnFn)(int16_t number, void (*routine)(void), FilterHandle instance);
typedef void (*VwLocalUpFn)(uint64_t value, uint64_t* where, FilterHandle instance);
typedef void (*VwLocalDownFn)(uint64_t value, uint64_t* where);
typedef void (*VwGetDataFn)(void* buffer, FilterHandle instance);
typedef void (*VwSetDataFn)(const void* buffer, FilterHandle instance);
typedef void (*VwGetRtnsFn)(void (**table)(void), uint16_t version);

PST_EXPORT void VwGetRtns(void (**table)(void), uint16_t version);
PST_EXPORT int32_t VwGetInfo(void* out, uint16_t code);
PST_EXPORT FilterHandle VwAllocProc(void);
PST_EXPORT void VwFreeProc(FilterHandle instance);
PST_EXPORT void VwSetUser(uint64_t user1, uint64_t user2, FilterHandle instance);
PST_EXPORT void VwSetSoRtn(int16_t number, void (*routine)(void), FilterHandle instance);
PST_EXPORT void VwLocalUp(uint64_t value, uint64_t* where, FilterHandle instance);
PST_EXPORT void VwLocalDown(uint64_t value, uint64_t* where);
PST_EXPORT void VwGetData(void* buffer, FilterHandle instance);
PST_EXPORT void VwSetData(const void* buffer, FilterHandle instance);
PST_EXPORT int32_t VwStreamOpen(HostStream* stream, uint16_t format, uint32_t unused,
                                HostOpenRecord* record, FilterHandle instance);
PST_EXPORT int32_t VwStreamSection(HostStream* stream, FilterHandle instance);
PST_EXPORT int32_t VwStreamRead(HostStream* stream, FilterHandle instance);
PST_EXPORT void VwStreamClose(HostStream* stream, FilterHandle instance);
PST_EXPORT int32_t VwDoSpecial(HostStream* stream, ExtractRequest* request, ProgressFn progress,
                               void* progressArgument, uint16_t* statusWord, uint32_t unused,
                               FilterHandle instance);
PST_EXPORT int32_t VwStreamSeek(void);
PST_EXPORT int32_t VwStreamTell(void);
PST_EXPORT void SODummy(void);
PST_EXPORT void VwStreamReadRecord(void);
PST_EXPORT void VwGetSectionDataFunc(void);
PST_EXPORT void VwSetSectionDataFunc(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(offsetof(HostStream, read) == 8, "HostStream layout");
static_assert(offsetof(HostStream, create) == 48, "HostStream layout");
static_assert(offsetof(HostStream, tell64) == 64, "HostStream layout");
static_assert(offsetof(HostOpenRecord, hostContext) == 16, "HostOpenRecord layout");
static_assert(offsetof(HostOpenRecord, formatName) == 24, "HostOpenRecord layout");
static_assert(offsetof(ExtractRequest, flags) == 20, "ExtractRequest layout");
static_assert(offsetof(ExtractRequest, itemNumber) == 24, "ExtractRequest layout");
static_assert(offsetof(ExtractRequest, keyHigh) == 40, "ExtractRequest layout");
static_assert(offsetof(ExtractRequest, keyLow) == 44, "ExtractRequest layout");
static_assert(sizeof(PasswordRequest) == 48, "PasswordRequest layout");
static_assert(sizeof(ItemKey) == 16, "ItemKey layout");
static_assert(sizeof(HostWindowParams) == 24, "window parameter block");
static_assert(sizeof(HostInflateParams) == 40, "inflate parameter block");
static_assert(sizeof(PstWalkSkips) == 24, "walk skips record");
static_assert(sizeof(PstStoreCodepage) == 16, "store code page record");
static_assert(sizeof(PstCodepageSource) == 24, "code page source record");
#endif

#endif /* PSTFILTER_H */
