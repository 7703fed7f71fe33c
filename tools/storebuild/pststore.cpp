// pststore: writes personal-folder stores from a JSON description or synthetically.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "demo_json.h"  // kDemoJson: examples/demo.json, made at configure time
#include "pstfilter_version.h"
#include "storebuild.h"

using namespace pstbuild;

static const char kHelp[] =
    "usage:\n"
    "  pststore build DESC.json OUT\n"
    "      Writes the store described by DESC.json (folders, messages, recipients, attachments;\n"
    "      'pststore example' prints a description that uses every kind of entry).  When it\n"
    "      deletes or orphans items, OUT.truth.json says what of each one the store still holds.\n"
    "  pststore example\n"
    "      Prints that description, a starting point for one's own.\n"
    "  pststore synth [options] OUT\n"
    "      Writes a synthetic store for benchmarks; memory stays bounded by the store's index.\n"
    "      --variant unicode|ansi|4k       store layout (default unicode)\n"
    "      --encoding none|permute|cyclic  block encoding (default permute)\n"
    "      --folders F                     folders under the IPM subtree (default 4)\n"
    "      --messages N                    messages, spread round-robin (default 1000)\n"
    "      --attachments-per-message A     by-value attachments of 1-4 KiB each (default 0)\n"
    "      --recipients R                  recipients per message (default 1)\n"
    "      --body-bytes B                  plain-text body size (default 200)\n"
    "      --body-kind plain|html|rtf      the body as text; as HTML beside the text; as "
    "compressed\n"
    "                                      RTF only (default plain)\n"
    "      --seed S                        seed of all generated text (default 1)\n"
    "      --delete-every K                delete every K-th message once written (its blocks\n"
    "                                      freed, their bytes left); OUT.truth.json lists them\n"
    "      --fanout K                      at most K entries per B-tree page (default: as many as "
    "fit)\n"
    "      --wverclient W                  header wVerClient (default 19; 12 for 4k)\n"
    "      --ost                           client magic \"SO\" instead of \"SM\"\n"
    "      --place-above BYTES             put blocks and pages above this offset (sparse file),\n"
    "                                      e.g. 4294967296 for a store past 4 GiB\n"
    "      --password TEXT                 record the password checksum\n"
    "      --zlib-level L                  4k: zlib level of compressed blocks (default 6)\n"
    "  pststore --help | --version\n"
    "Prints the number of folders, messages and bytes written.\n";

static bool ParseNum(const char* s, uint64_t* v) {
  char* end = nullptr;
  unsigned long long x = std::strtoull(s, &end, 0);
  if (!end || *end || !*s) return false;
  *v = x;
  return true;
}

static int Usage(const char* why) {
  std::fprintf(stderr, "pststore: %s\n\n%s", why, kHelp);
  return 2;
}

// Writes OUT.truth.json when the store has deleted or orphaned items.
static bool WriteTruth(const BuildInfo& info, const std::string& out) {
  if (info.removed.empty()) return true;
  const std::string path = out + ".truth.json";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << GroundTruthJson(info);
  f.close();
  if (!f) std::fprintf(stderr, "pststore: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

static int Build(int argc, char** argv) {
  if (argc != 4) return Usage("build takes DESC.json and OUT");
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return Usage("cannot read the description");
  std::stringstream ss;
  ss << in.rdbuf();
  StoreDesc desc;
  std::string error;
  if (!ParseDescription(ss.str(), &desc, &error)) {
    std::fprintf(stderr, "pststore: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  BuildInfo info;
  if (!BuildStoreFile(desc, argv[3], &info, &error)) {
    std::fprintf(stderr, "pststore: %s\n", error.c_str());
    return 1;
  }
  if (!WriteTruth(info, argv[3])) return 1;
  std::printf("%u folders, %u messages, %llu bytes\n", info.folderCount, info.messageCount,
              static_cast<unsigned long long>(info.fileSize));
  return 0;
}

static int Synth(int argc, char** argv) {
  SynthOptions o;
  std::string out;
  bool wverSet = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](uint64_t* v) {
      if (i + 1 >= argc || !ParseNum(argv[i + 1], v)) return false;
      ++i;
      return true;
    };
    uint64_t v = 0;
    if (a == "--variant" && i + 1 < argc) {
      std::string s = argv[++i];
      if (s == "unicode")
        o.store.variant = Variant::kUnicode;
      else if (s == "ansi")
        o.store.variant = Variant::kAnsi;
      else if (s == "4k")
        o.store.variant = Variant::kUnicode4k;
      else
        return Usage("unknown variant");
    } else if (a == "--encoding" && i + 1 < argc) {
      std::string s = argv[++i];
      if (s == "none")
        o.store.encoding = Encoding::kNone;
      else if (s == "permute")
        o.store.encoding = Encoding::kPermute;
      else if (s == "cyclic")
        o.store.encoding = Encoding::kCyclic;
      else
        return Usage("unknown encoding");
    } else if (a == "--body-kind" && i + 1 < argc) {
      std::string s = argv[++i];
      if (s == "plain")
        o.bodyKind = SynthOptions::BodyKind::kPlain;
      else if (s == "html")
        o.bodyKind = SynthOptions::BodyKind::kHtml;
      else if (s == "rtf")
        o.bodyKind = SynthOptions::BodyKind::kRtf;
      else
        return Usage("unknown body kind");
    } else if (a == "--folders" && next(&v))
      o.folders = static_cast<uint32_t>(v);
    else if (a == "--messages" && next(&v))
      o.messages = static_cast<uint32_t>(v);
    else if (a == "--attachments-per-message" && next(&v))
      o.attachmentsPerMessage = static_cast<uint32_t>(v);
    else if (a == "--recipients" && next(&v))
      o.recipients = static_cast<uint32_t>(v);
    else if (a == "--body-bytes" && next(&v))
      o.bodyBytes = static_cast<uint32_t>(v);
    else if (a == "--seed" && next(&v))
      o.seed = v;
    else if (a == "--delete-every" && next(&v))
      o.deleteEvery = static_cast<uint32_t>(v);
    else if (a == "--fanout" && next(&v))
      o.store.btreeFanout = static_cast<int>(v);
    else if (a == "--wverclient" && next(&v)) {
      o.store.wVerClient = static_cast<uint16_t>(v);
      wverSet = true;
    } else if (a == "--place-above" && next(&v))
      o.store.placeAbove = v;
    else if (a == "--zlib-level" && next(&v))
      o.store.compressLevel = static_cast<int>(v);
    else if (a == "--ost")
      o.store.ostMagic = true;
    else if (a == "--password" && i + 1 < argc)
      o.store.password = argv[++i];
    else if (!a.empty() && a[0] != '-' && out.empty())
      out = a;
    else
      return Usage(("bad option " + a).c_str());
  }
  if (out.empty()) return Usage("synth needs OUT");
  if (!wverSet && o.store.variant == Variant::kUnicode4k) o.store.wVerClient = 12;
  BuildInfo info;
  std::string error;
  auto t0 = std::chrono::steady_clock::now();
  if (!BuildSynth(o, out, &info, &error)) {
    std::fprintf(stderr, "pststore: %s\n", error.c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WriteTruth(info, out)) return 1;
  std::printf("%u folders, %u messages, %llu bytes, %.2f s\n", info.folderCount, info.messageCount,
              static_cast<unsigned long long>(info.fileSize), secs);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    std::fputs(kHelp, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!std::strcmp(argv[1], "--version")) {
    std::printf("pststore %s\n", PSTFILTER_VERSION);
    return 0;
  }
  if (!std::strcmp(argv[1], "build")) return Build(argc, argv);
  if (!std::strcmp(argv[1], "synth")) return Synth(argc, argv);
  if (!std::strcmp(argv[1], "example")) {
    if (argc != 2) return Usage("example takes no arguments");
    std::fputs(kDemoJson, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  return Usage("the mode is build or synth");
}
