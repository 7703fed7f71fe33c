// The digest bench's program (bench/run-hash builds it twice): hashes files
// as the tool does (64 KiB reads, one digest a file, from open to close) and
// prints the seconds, the bytes and one SHA-256 over every file's digest,
// so that two builds can be checked to agree.  Built with -DOLD_SHA256
// against the hand-written SHA-256 the tool had before (taken from git by
// the script, never kept in the tree), else against base/digests.cpp.
//   hash_files FILE...        or   hash_files @LIST (one path a line)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#ifdef OLD_SHA256
#include "sha256.h"
std::string HashOne(int fd, uint64_t* total) {
  Sha256 h;
  static char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    h.Update(buffer, static_cast<size_t>(n));
    *total += static_cast<uint64_t>(n);
  }
  return h.FinishHex();
}
std::string Combined(const std::string& all) { return Sha256Hex(all); }
#else
#include "base/digests.h"
std::string HashOne(int fd, uint64_t* total) {
  Digester h;
  static char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    h.Update(buffer, static_cast<size_t>(n));
    *total += static_cast<uint64_t>(n);
  }
  return h.Finish().sha256;
}
std::string Combined(const std::string& all) { return Sha256Hex(all); }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '@') {
      std::ifstream list(argv[i] + 1);
      for (std::string line; std::getline(list, line);) files.push_back(line);
    } else {
      files.push_back(argv[i]);
    }
  }
  Combined("");  // libcrypto loaded (new) before the clock starts
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  std::string digests;
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(f.c_str());
      return 1;
    }
    digests += HashOne(fd, &total);
    close(fd);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %llu %s\n", seconds, static_cast<unsigned long long>(total),
              Combined(digests).c_str());
  return 0;
}
