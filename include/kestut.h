/*
 * kestut: the host's utility library as the filter calls it.
 *
 * libkestut.so carries the string copies and the lead-byte test itself; the
 * calls that need the host (storages and streams of a message file, the
 * stream's path, the password answer, global options) are passed to a
 * provider that the host installs with KestutSetProvider.  Without a
 * provider those calls fail cleanly.
 */
#ifndef KESTUT_H
#define KESTUT_H

#include <stdint.h>

#include "pstfilter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creation types of IOCreate. */
enum {
  IO_CREATE_STREAM = 33,     /* flags 0x12: params = parent u64 handle, UTF-16 name */
  IO_CREATE_SUBSTORAGE = 34, /* flags 0x1012: params as for a stream            */
  IO_CREATE_ROOTSTORAGE = 35 /* flags 0x1012: params start with the host object */
};

/* UTGetFileAccess results besides 0 (answer given). */
enum { UT_ACCESS_CANCELLED = 20 };

/* Global option that waives the store password test (u32, non-zero = waive). */
enum { UT_OPTION_SKIP_PASSWORD = 273253 };
/* Global option of this filter (u32, non-zero): message files carry only the
 * named properties of the well-known LID table and "Keywords", as the first
 * hosts expected; by default every named property of the store is carried. */
enum { UT_OPTION_KNOWN_NAMED_ONLY = 0x50530001 };
/* Global option of this filter (u32, non-zero), asked once at VwStreamOpen:
 * the listing also reports each folder that lists no item with a folder
 * record (pstfilter.h, PST_MARK_FOLDER).  Without it the listing is items
 * only. */
enum { UT_OPTION_LIST_EMPTY_FOLDERS = 0x50530002 };
/* Global option of this filter (u32, non-zero), asked once at VwStreamOpen:
 * after the store's folders the listing reports what can be recovered from
 * the store (pstfilter.h, PST_MARK_RECOVERED), and such items can be
 * extracted.  The store file is then read once from end to end, when the
 * listing reaches its end or an extraction asks for an item no folder holds.
 * Without it nothing changes. */
enum { UT_OPTION_LIST_RECOVERED = 0x50530003 };

typedef struct KestutProvider {
  void* context;
  /* IOCreate / IOSetInfo; may be null when the host makes no message files. */
  int32_t (*create)(void* context, void** out, uint32_t type, void* params, uint32_t flags);
  int32_t (*setInfo)(void* context, void* handle, uint32_t a, uint32_t b, const void* data);
  /* The stream's path as UTF-16 text allocated with malloc; 0 when given. */
  int32_t (*streamPath)(void* context, HostStream* stream, uint16_t** path);
  /* The password answer (UTF-16 into answer, at most size bytes); 0 = given. */
  uint16_t (*fileAccess)(void* context, uint32_t operation, const PasswordRequest* request,
                         uint16_t* answer, uint32_t size, uint64_t hostContext);
  /* A global option's value; 0 when the host knows the option. */
  int32_t (*globalOption)(void* context, uint32_t option, void* value, uint32_t* size);
} KestutProvider;

PST_EXPORT void KestutSetProvider(const KestutProvider* provider);

PST_EXPORT int32_t IOCreate(void** out, uint32_t type, void* params, uint32_t flags);
PST_EXPORT int32_t IOSetInfo(void* handle, uint32_t a, uint32_t b, const void* data);
/* Fills record->path; answers -3 when the path cannot be had. */
PST_EXPORT int32_t IOFillDPathName(HostStream* stream, HostPathRecord* record);
PST_EXPORT uint16_t UTGetFileAccess(uint32_t operation, const PasswordRequest* request,
                                    uint16_t* answer, uint32_t size, uint64_t hostContext);
/* Writes the option's value through value when the host knows it; returns
 * the value as u32 (0 when unknown). */
PST_EXPORT uint32_t UTGetGlobalOption(uint32_t option, void* value, uint32_t* size);
/* Non-zero when byte is the lead byte of a double-byte character in the
 * character set (code page in the high 16 bits: 932, 936, 949, 950). */
PST_EXPORT int32_t UTIsLeadByte(uint32_t charset, uint8_t byte);
/* UTF-16 from 8-bit text, one unit per byte. */
PST_EXPORT void UTwsstrcpy(uint16_t* dest, const char* src);
/* 8-bit from UTF-16 text: units up to 0xFF as bytes, others as '?'. */
PST_EXPORT void UTswstrcpy(char* dest, const uint16_t* src);
/* 0 when the UTF-16 text equals the 8-bit text unit for byte. */
PST_EXPORT int16_t UTwsstrcmp(const uint16_t* a, const char* b);

/* Character set value for a Windows code page. */
#define KESTUT_CHARSET_FOR_CODEPAGE(cp) ((uint32_t)(cp) << 16)
#define KESTUT_CODEPAGE_OF_CHARSET(cs) ((uint32_t)(cs) >> 16)

#ifdef __cplusplus
}
#endif

#endif /* KESTUT_H */
