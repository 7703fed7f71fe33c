// pstfilter --version and pstfilter info.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "filter_loader.h"
#include "store_header.h"

int RunVersion() {
  FilterApi api;
  std::string error;
  if (!LoadFilter("", &api, &error)) {
    std::fprintf(stderr, "pstfilter: cannot load the filter library: %s\n", error.c_str());
    return kExitFailure;
  }
  char date[12] = {};
  char time[9] = {};
  api.getInfo(date, 8);
  api.getInfo(time, 9);
  std::printf("pstfilter library built %s %s\n", date, time);
  UnloadFilter(&api);
  return kExitOk;
}

int RunInfo(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::puts("usage: pstfilter info STORE\n\nRecognises the store from its header and prints its "
              "variant, format id and block encoding.\nExit 3 when the file is not a PST/OST store.");
    return kExitOk;
  }
  if (argc != 1) {
    std::fputs("usage: pstfilter info STORE\n", stderr);
    return kExitUsage;
  }
  StoreRecognition rec;
  std::string error;
  if (!RecognizeStore(argv[0], &rec, &error)) {
    std::fprintf(stderr, "pstfilter: %s: %s\n", argv[0], error.c_str());
    return kExitNotStore;
  }
  if (rec.format == 0) {
    std::fprintf(stderr, "pstfilter: %s: not a PST/OST store\n", argv[0]);
    return kExitNotStore;
  }
  std::printf("file:      %s\n", argv[0]);
  std::printf("variant:   %s (wVer %u, format %u)\n", VariantName(rec.format), rec.wVer, rec.format);
  std::printf("client:    %s, wVerClient %u\n", rec.clientMagic, rec.wVerClient);
  std::printf("encoding:  %s\n", EncodingName(rec.cryptMethod).c_str());
  std::printf("size:      %llu bytes\n", static_cast<unsigned long long>(rec.fileSize));
  return kExitOk;
}
