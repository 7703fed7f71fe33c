/*
 * A program built against the installed headers and libraries, as a host
 * would be: it calls VwGetInfo, then lists a store through the entry points
 * over a file stream of its own and counts the items.
 *   install_consumer STORE EXPECTED_ITEMS
 * Exit 0 when the listing ends with EXPECTED_ITEMS items.
 */
#define _POSIX_C_SOURCE 200809L /* pread under -std=c11 */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestut.h>
#include <pstfilter.h>
#include <pstfilter_version.h>

typedef struct FileStream {
  HostStream ops; /* first, so a HostStream* is a FileStream* */
  int fd;
  uint64_t pos, size, fileId;
} FileStream;

static int32_t FsClose(HostStream* s) {
  (void)s;
  return 0;
}
static int32_t FsRead(HostStream* s, void* buf, uint32_t count, uint32_t* got) {
  FileStream* f = (FileStream*)s;
  ssize_t n = f->pos < f->size ? pread(f->fd, buf, count, (off_t)f->pos) : 0;
  if (n < 0) return -1;
  f->pos += (uint64_t)n;
  if (got) *got = (uint32_t)n;
  return 0;
}
static int32_t FsWrite(HostStream* s, const void* b, uint32_t c, uint32_t* put) {
  (void)s, (void)b, (void)c;
  if (put) *put = 0;
  return -1;
}
static int32_t FsSeek64(HostStream* s, uint32_t whence, int64_t off) {
  FileStream* f = (FileStream*)s;
  int64_t base = whence == HOST_SEEK_CUR   ? (int64_t)f->pos
                 : whence == HOST_SEEK_END ? (int64_t)f->size
                                           : 0;
  if (whence > HOST_SEEK_END || base + off < 0) return -1;
  f->pos = (uint64_t)(base + off);
  return 0;
}
static int32_t FsSeek(HostStream* s, uint32_t whence, uint32_t off) {
  return FsSeek64(s, whence, whence == HOST_SEEK_SET ? (int64_t)off : (int64_t)(int32_t)off);
}
static int32_t FsTell64(HostStream* s, uint64_t* pos) {
  *pos = ((FileStream*)s)->pos;
  return 0;
}
static int32_t FsTell(HostStream* s, uint32_t* pos) {
  FileStream* f = (FileStream*)s;
  if (f->pos > 0xFFFFFFFFu) return -1;
  *pos = (uint32_t)f->pos;
  return 0;
}
static int32_t FsGetInfo(HostStream* s, uint32_t code, void* out) {
  if (code == HOST_INFO_HAS_SEEK64) return 0;
  if (code == HOST_INFO_FILE_ID) {
    memcpy(out, &((FileStream*)s)->fileId, 8);
    return 0;
  }
  return -1;
}
static int32_t FsCreate(HostStream** out, uint32_t kind, void* params, uint32_t flags) {
  (void)kind, (void)params, (void)flags;
  *out = NULL;
  return -1; /* no derived streams: enough for an uncompressed store */
}

/* The output callbacks: only the marks matter here. */
typedef struct Counts {
  int items, ends, aborts;
} Counts;
#define COUNTS(u1) ((Counts*)(uintptr_t)(u1))
static int32_t OnUnit(uint16_t u, uint64_t a, uint64_t b) {
  (void)u, (void)a, (void)b;
  return 0;
}
static int32_t OnControl(uint32_t c, uint64_t a, uint64_t b) {
  (void)c, (void)a, (void)b;
  return 0;
}
static int32_t OnMark(uint16_t kind, uint32_t zero, uint64_t u1, uint64_t u2) {
  (void)zero, (void)u2;
  if (kind == 5) COUNTS(u1)->items++;
  if (kind == 2) COUNTS(u1)->ends++;
  return 0;
}
static int32_t OnValue(const void* v, uint64_t a, uint64_t b) {
  (void)v, (void)a, (void)b;
  return 0;
}
static int32_t OnPlain(uint64_t a, uint64_t b) {
  (void)a, (void)b;
  return 0;
}
static int32_t OnSectionKind(uint32_t k, uint32_t x, uint32_t y, uint64_t a, uint64_t b) {
  (void)k, (void)x, (void)y, (void)a, (void)b;
  return 0;
}
static int32_t OnSectionTitle(const char* t, uint64_t a, uint64_t b) {
  (void)t, (void)a, (void)b;
  return 0;
}
static int32_t OnAbort(uint32_t code, uint64_t u1, uint64_t u2) {
  (void)code, (void)u2;
  COUNTS(u1)->aborts++;
  return 0;
}
static int32_t OnLabelOpen(uint32_t k, uint32_t r, const uint32_t* l, uint64_t a, uint64_t b) {
  (void)k, (void)r, (void)l, (void)a, (void)b;
  return 0;
}
static int32_t OnLabelClose(uint32_t k, uint32_t r, uint64_t a, uint64_t b) {
  (void)k, (void)r, (void)a, (void)b;
  return 0;
}
static int32_t OnSetInfo(uint32_t c, uint32_t v, uint32_t x, uint32_t y, uint64_t a, uint64_t b) {
  (void)c, (void)v, (void)x, (void)y, (void)a, (void)b;
  return 0;
}
static int32_t OnField(uint32_t x, uint32_t y, uint32_t z, uint64_t a, uint64_t b) {
  (void)x, (void)y, (void)z, (void)a, (void)b;
  return 0;
}

/* The stream's path for the password request, as the host's kestut provider. */
static const char* gPath;
static int32_t StreamPath(void* ctx, HostStream* s, uint16_t** path) {
  (void)ctx, (void)s;
  size_t n = strlen(gPath);
  uint16_t* p = malloc((n + 1) * sizeof *p);
  if (p == NULL) return -1;
  UTwsstrcpy(p, gPath);
  *path = p;
  return 0;
}

#define ROUTINE(f) ((void (*)(void))(f))

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: install_consumer STORE EXPECTED_ITEMS\n");
    return 2;
  }
  char date[12] = {0};
  if (VwGetInfo(date, 8) != 1 || date[0] == 0) {
    fprintf(stderr, "VwGetInfo(8) gave no build date\n");
    return 1;
  }
  printf("pstfilter %s, library built %s\n", PSTFILTER_VERSION, date);

  void (*table[RTN_COUNT])(void) = {0};
  VwGetRtns(table, 30);
  if (table[RTN_STREAM_OPEN] != ROUTINE(&VwStreamOpen) ||
      table[RTN_GET_INFO] != ROUTINE(&VwGetInfo)) {
    fprintf(stderr, "VwGetRtns: the table does not hold the exported entry points\n");
    return 1;
  }

  FileStream fs = {
      {FsClose, FsRead, FsWrite, FsSeek, FsTell, FsGetInfo, FsCreate, FsSeek64, FsTell64},
      -1,
      0,
      0,
      0};
  struct stat st;
  gPath = argv[1];
  fs.fd = open(argv[1], O_RDONLY);
  if (fs.fd < 0 || fstat(fs.fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  fs.size = (uint64_t)st.st_size;
  fs.fileId = (uint64_t)st.st_ino;
  KestutProvider provider = {0};
  provider.streamPath = StreamPath;
  KestutSetProvider(&provider);

  Counts counts = {0, 0, 0};
  FilterHandle inst = VwAllocProc();
  uint64_t local = 0;
  VwLocalUp(0, &local, inst);
  VwSetUser((uint64_t)(uintptr_t)&counts, 0, inst);
  VwSetSoRtn(SO_EMIT_UNIT, ROUTINE(OnUnit), inst);
  VwSetSoRtn(SO_EMIT_CONTROL, ROUTINE(OnControl), inst);
  VwSetSoRtn(SO_EMIT_MARK_ALIAS, ROUTINE(OnMark), inst);
  VwSetSoRtn(SO_EMIT_MARK, ROUTINE(OnMark), inst);
  VwSetSoRtn(SO_EMIT_VALUE, ROUTINE(OnValue), inst);
  VwSetSoRtn(SO_FIELD_LIST_START, ROUTINE(OnPlain), inst);
  VwSetSoRtn(SO_FIELD_LIST_END, ROUTINE(OnPlain), inst);
  VwSetSoRtn(SO_TEXT_VALUE_START, ROUTINE(OnPlain), inst);
  VwSetSoRtn(SO_SECTION_KIND, ROUTINE(OnSectionKind), inst);
  VwSetSoRtn(SO_SECTION_TITLE, ROUTINE(OnSectionTitle), inst);
  VwSetSoRtn(SO_ABORT, ROUTINE(OnAbort), inst);
  VwSetSoRtn(SO_LABEL_OPEN, ROUTINE(OnLabelOpen), inst);
  VwSetSoRtn(SO_LABEL_CLOSE, ROUTINE(OnLabelClose), inst);
  VwSetSoRtn(SO_SET_INFO_VALUE, ROUTINE(OnSetInfo), inst);
  VwSetSoRtn(SO_FIELD_HEAD, ROUTINE(OnField), inst);
  VwSetSoRtn(SO_FIELD_TRAITS, ROUTINE(OnField), inst);

  HostOpenRecord record;
  memset(&record, 0, sizeof record);
  int32_t status = VwStreamOpen(&fs.ops, PST_FORMAT_UNICODE, 0, &record, inst);
  if (status != StatusOk) {
    fprintf(stderr, "VwStreamOpen: status %d\n", (int)status);
    return 1;
  }
  VwStreamSection(&fs.ops, inst);
  for (int reads = 0; counts.ends == 0 && counts.aborts == 0 && reads < 1000; ++reads)
    VwStreamRead(&fs.ops, inst);
  VwStreamClose(&fs.ops, inst);
  VwFreeProc(inst);
  KestutSetProvider(NULL);
  close(fs.fd);

  printf("%d items, format %s\n", counts.items, record.formatName);
  if (counts.ends != 1 || counts.aborts != 0 || counts.items != atoi(argv[2])) {
    fprintf(stderr, "expected %s items and one end; got %d items, %d ends, %d aborts\n", argv[2],
            counts.items, counts.ends, counts.aborts);
    return 1;
  }
  return 0;
}
