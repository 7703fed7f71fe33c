// Seeds for the extraction fuzz targets, from the rich built store of each
// variant (seed_stores.h):
//   fuzz_extract/built-V           format byte, then the store
//   fuzz_extract_msgout/built-V-N  message N's blocks (see that target)
//   fuzz_compound/built-V-N.msg    message N written as a message file
// Usage: fuzz_seeds CORPUS_DIR
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "extract_harness.h"
#include "storage/gsf_storage.h"
#include "seed_stores.h"

namespace {

using pstbuild::BuildInfo;
using pstbuild::Variant;

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

uint64_t LeN(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Every block reachable from `bid`: data trees and subnode trees, and the
// subnodes' own data and subnode trees.
void Closure(const std::vector<uint8_t>& store, const BuildInfo& info, uint64_t bid, int w,
             std::set<uint64_t>* out) {
  if (bid == 0 || !out->insert(bid).second) return;
  const pstbuild::Landmark* b = info.FindBlock(bid);
  if (b == nullptr) {
    out->erase(bid);
    return;
  }
  const uint8_t* p = store.data() + b->offset;
  if (b->btype == 1) {  // XBLOCK / XXBLOCK: BIDs after 8 bytes
    const uint32_t n = static_cast<uint32_t>(LeN(p + 2, 2));
    for (uint32_t i = 0; i < n; ++i) Closure(store, info, LeN(p + 8 + i * w, w), w, out);
  } else if (b->btype == 2) {  // SLBLOCK (nid, data, sub) / SIBLOCK (nid, bid)
    const uint32_t n = static_cast<uint32_t>(LeN(p + 2, 2));
    const uint32_t head = w == 8 ? 8 : 4;
    for (uint32_t i = 0; i < n; ++i) {
      if (b->cLevel == 0) {
        const uint8_t* e = p + head + i * 3 * w;
        Closure(store, info, LeN(e + w, w), w, out);
        Closure(store, info, LeN(e + 2 * w, w), w, out);
      } else {
        Closure(store, info, LeN(p + head + i * 2 * w + w, w), w, out);
      }
    }
  }
}

void Put64(std::vector<uint8_t>* v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::pair<Variant, const char*> variants[] = {
      {Variant::kAnsi, "ansi"}, {Variant::kUnicode, "unicode"}, {Variant::kUnicode4k, "4k"}};
  int index = 0;
  for (const auto& [variant, name] : variants) {
    std::vector<uint8_t> store;
    BuildInfo info;
    std::string error;
    if (!pstbuild::BuildStore(seeds::RichStore(variant), &store, &info, &error)) {
      std::fprintf(stderr, "fuzz_seeds: %s: %s\n", name, error.c_str());
      return 1;
    }
    std::vector<uint8_t> withFormat = {static_cast<uint8_t>(index)};
    withFormat.insert(withFormat.end(), store.begin(), store.end());
    WriteFile(dir / "fuzz_extract" / (std::string("built-") + name), withFormat);

    const int w = variant == Variant::kAnsi ? 4 : 8;
    const pstbuild::NodeInfo* map = info.FindNode(0x61);
    for (size_t m = 0; m < info.messages.size(); ++m) {
      const pstbuild::NodeInfo* node = info.FindNode(info.messages[m]);
      if (node == nullptr || map == nullptr) continue;
      std::vector<uint8_t> in = {static_cast<uint8_t>(index), 0x00, 0x00};
      for (uint64_t v : {node->bidData, node->bidSub, map->bidData, map->bidSub}) Put64(&in, v);
      std::set<uint64_t> bids;
      for (uint64_t v : {node->bidData, node->bidSub, map->bidData, map->bidSub})
        Closure(store, info, v, w, &bids);
      bool first = true;
      for (uint64_t bid : bids) {
        const pstbuild::Landmark* b = info.FindBlock(bid);
        if (!first) in.insert(in.end(), {'B', 'L', 'K', '!'});
        first = false;
        Put64(&in, bid);
        in.insert(in.end(), store.begin() + b->offset, store.begin() + b->offset + b->dataSize);
      }
      WriteFile(
          dir / "fuzz_extract_msgout" / (std::string("built-") + name + "-" + std::to_string(m)),
          in);
    }

    // The messages as files, through the filter and the compound-file service.
    static const harness::Api api = harness::InProcessApi();
    GsfStorageService gsf;
    xharness::Provider provider(&gsf);
    HostStream* s = OpenBufferStream(store.data(), store.size());
    harness::Counts counts;
    FilterHandle h = api.alloc();
    harness::Register(api, h, &counts);
    HostOpenRecord rec{};
    static const uint16_t kFormats[3] = {PST_FORMAT_ANSI, PST_FORMAT_UNICODE, PST_FORMAT_UNICODE4K};
    if (api.open(s, kFormats[index], 0, &rec, h) == StatusOk) {
      for (size_t m = 0; m < info.messages.size(); ++m) {
        const std::filesystem::path out =
            dir / "fuzz_compound" /
            (std::string("built-") + name + "-" + std::to_string(m) + ".msg");
        std::filesystem::create_directories(out.parent_path());
        MessageFileTarget* target = gsf.BeginMessageFile(out.string());
        const int32_t status =
            xharness::ExtractByKey(s, h, info.messages[m], GsfStorageService::HandleOf(target));
        std::string ignored;
        if (!gsf.FinishMessageFile(target, status == StatusOk, &ignored))
          std::fprintf(stderr, "fuzz_seeds: %s message %zu not written: %s\n", name, m,
                       ignored.c_str());
      }
      api.close(s, h);
    }
    api.free(h);
    CloseHostStream(s);
    ++index;
  }
  return 0;
}
