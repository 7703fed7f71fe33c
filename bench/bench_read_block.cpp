// ReadBlock against memcpy: one block read through the whole path (BBT
// lookup in a cached root, seek, read, decode or inflate) for each decoding
// and for a compressed 4 KiB-variant block, next to a plain memcpy of the
// same number of bytes.  After the runs the ratios are printed:
//   ReadBlock / memcpy for each case, and cyclic / permutative (kept within 3x).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "streams/host_streams.h"
#include "ndb/ndb.h"
#include "ndb/ndb_crypt.h"
#include "platform/heap.h"

namespace {

void Put(std::vector<uint8_t>& b, uint64_t at, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text-like bytes: compressible, all byte values used.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    p[i] = static_cast<uint8_t>((i % 61 < 50) ? 'a' + (i * 7 % 26) : (x >> 16));
  }
  return p;
}

// A 64-bit store (512-byte or 4 KiB pages) whose NBT and BBT roots are leaves
// and whose one block 0x24 holds `stored` (inflating to `inflated` bytes).
struct BenchStore {
  std::vector<uint8_t> bytes;
  HostStream* stream = nullptr;
  FilterInstance* inst = nullptr;

  BenchStore(bool large, uint8_t crypt, const std::vector<uint8_t>& stored, uint16_t inflated)
      : bytes(0x3000 + stored.size() + 0x10000, 0) {
    const uint32_t area = large ? 4056 : 488;
    const uint64_t nbt = 0x1000, bbt = large ? 0x2000 + 0x10000 : 0x2000, block = bbt + 0x1000;
    bytes.resize(block + stored.size() + 64, 0);
    Put(bytes, 224, nbt, 8);
    Put(bytes, 240, bbt, 8);
    Put(bytes, 513, crypt, 1);
    auto meta = [&](uint64_t ib, uint32_t cEnt, uint32_t cbEnt) {
      if (large) {
        Put(bytes, ib + area, cEnt, 2);
        Put(bytes, ib + area + 2, area / cbEnt, 2);
        Put(bytes, ib + area + 4, cbEnt, 1);
      } else {
        Put(bytes, ib + area, cEnt, 1);
        Put(bytes, ib + area + 1, area / cbEnt, 1);
        Put(bytes, ib + area + 2, cbEnt, 1);
      }
    };
    Put(bytes, nbt, 0x21, 8);
    Put(bytes, nbt + 8, 0x24, 8);
    meta(nbt, 1, 32);
    // A full BBT leaf with the block last, so the scan is not trivially short.
    const uint32_t n = area / 24;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = bbt + 24 * i;
      const bool mine = i == n - 1;
      Put(bytes, e, mine ? 0x24 : 0x4 * i + 0x8, 8);  // ascending; 0x24 sorts where it falls
      Put(bytes, e + 8, block, 8);
      Put(bytes, e + 16, stored.size(), 2);
      Put(bytes, e + 18, mine ? inflated : stored.size(), 2);
    }
    // Keep keys ascending: put 0x24 at its place among 0x08, 0x0C, ...
    const uint32_t slot = (0x24 - 0x8) / 4;
    for (uint32_t i = n - 1; i > slot; --i)
      std::memcpy(&bytes[bbt + 24 * i], &bytes[bbt + 24 * (i - 1)], 24);
    Put(bytes, bbt + 24 * slot, 0x24, 8);
    Put(bytes, bbt + 24 * slot + 8, block, 8);
    Put(bytes, bbt + 24 * slot + 16, stored.size(), 2);
    Put(bytes, bbt + 24 * slot + 18, inflated, 2);
    for (uint32_t i = slot + 1; i < n; ++i) Put(bytes, bbt + 24 * i, 0x4 * i + 0x8 + 4, 8);
    meta(bbt, n, 24);
    std::memcpy(&bytes[block], stored.data(), stored.size());

    stream = OpenBufferStream(bytes.data(), bytes.size());
    inst = static_cast<FilterInstance*>(PlatformAlloc(nullptr, sizeof(FilterInstance)));
    InstanceBindLayers(inst);
    HeaderRoots roots =
        NdbReadHeader(stream, large ? PST_FORMAT_UNICODE4K : PST_FORMAT_UNICODE, &inst->ndb);
    if (!NdbOpenTrees(stream, roots.nbtRootIb, roots.bbtRootIb, &inst->ndb)) std::abort();
  }
  ~BenchStore() {
    PlatformFree(inst);
    CloseHostStream(stream);
  }
};

constexpr uint32_t kBlock = 8176;     // largest block of the 512-byte variants
constexpr uint32_t kBlock4k = 65512;  // largest block of the 4 KiB variant

void ReadLoop(benchmark::State& state, BenchStore& s, uint32_t expect) {
  BlockBuffer buf{};
  for (auto _ : state) {
    if (!ReadBlock(s.stream, 0x24, &buf, &s.inst->ndb) || buf.length != expect) {
      state.SkipWithError("ReadBlock failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * expect);
  ReleaseBlockBuffer(&buf);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from = Payload(n), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}

void BM_ReadBlockPlain(benchmark::State& state) {
  BenchStore s(false, 0, Payload(kBlock), kBlock);
  ReadLoop(state, s, kBlock);
}
void BM_ReadBlockPermutative(benchmark::State& state) {
  BenchStore s(false, 1, Payload(kBlock), kBlock);
  ReadLoop(state, s, kBlock);
}
void BM_ReadBlockCyclic(benchmark::State& state) {
  BenchStore s(false, 2, Payload(kBlock), kBlock);
  ReadLoop(state, s, kBlock);
}
void BM_ReadBlockInflate4k(benchmark::State& state) {
  const std::vector<uint8_t> plain = Payload(kBlock4k);
  uLongf n = compressBound(plain.size());
  std::vector<uint8_t> packed(n);
  compress2(packed.data(), &n, plain.data(), plain.size(), 6);
  packed.resize(n);
  BenchStore s(true, 0, packed, kBlock4k);
  ReadLoop(state, s, kBlock4k);
}
void BM_ReadBlockPlain4k(benchmark::State& state) {
  BenchStore s(true, 0, Payload(kBlock4k), kBlock4k);
  ReadLoop(state, s, kBlock4k);
}

BENCHMARK(BM_Memcpy)->Arg(kBlock)->Arg(kBlock4k);
BENCHMARK(BM_ReadBlockPlain);
BENCHMARK(BM_ReadBlockPermutative);
BENCHMARK(BM_ReadBlockCyclic);
BENCHMARK(BM_ReadBlockPlain4k);
BENCHMARK(BM_ReadBlockInflate4k);

// Keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  const std::string m = "BM_Memcpy/" + std::to_string(kBlock),
                    m4 = "BM_Memcpy/" + std::to_string(kBlock4k);
  auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
    if (t.count(a) && t.count(b) && t[b] > 0) std::printf("%-40s %8.2f\n", what, t[a] / t[b]);
  };
  std::printf("\nratios (time per block)\n");
  ratio("plain ReadBlock / memcpy", "BM_ReadBlockPlain", m);
  ratio("permutative ReadBlock / memcpy", "BM_ReadBlockPermutative", m);
  ratio("cyclic ReadBlock / memcpy", "BM_ReadBlockCyclic", m);
  ratio("4 KiB plain ReadBlock / memcpy", "BM_ReadBlockPlain4k", m4);
  ratio("4 KiB inflate ReadBlock / memcpy", "BM_ReadBlockInflate4k", m4);
  ratio("cyclic / permutative", "BM_ReadBlockCyclic", "BM_ReadBlockPermutative");
  if (t.count("BM_ReadBlockCyclic") && t.count("BM_ReadBlockPermutative")) {
    const double r = t["BM_ReadBlockCyclic"] / t["BM_ReadBlockPermutative"];
    std::printf("cyclic within 3x of permutative: %s\n", r <= 3.0 ? "yes" : "NO");
  }
  benchmark::Shutdown();
  return 0;
}
