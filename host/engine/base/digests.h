// The digests of written files and of stores (the manifest, summary.json,
// the batch report), by OpenSSL's libcrypto: its EVP digests take the
// processor's SHA extensions where it has them.  SHA-256 is always taken
// (--resume and the batch's store folders rely on it); MD5 and SHA-1 when
// asked for (--hash), as review platforms match on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum HashAlgorithm : unsigned {
  kHashSha256 = 1u << 0,
  kHashMd5 = 1u << 1,
  kHashSha1 = 1u << 2,
};

// Lower-case hexadecimal digests; "" for one not taken.
struct Digests {
  std::string sha256, md5, sha1;
};

// --hash's list ("sha256,md5,sha1", any order, any of them) into a set that
// always holds kHashSha256; false with *error for a name it does not know.
bool ParseHashList(const std::string& list, unsigned* algorithms, std::string* error);

// The names of a set, in the order their keys are written: "sha256",
// "md5", "sha1".  (For --help and the messages.)
std::string HashNames(unsigned algorithms);

// Whether libcrypto's digests can be taken; false with *why.  Without them
// a Digester takes none and every digest is "": the commands that write
// files (boundaries and manifests need them) ask first and stop.
bool DigestsAvailable(std::string* why);

// One digest of each algorithm in the set, fed piece by piece.
class Digester {
 public:
  explicit Digester(unsigned algorithms = kHashSha256);
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  // Starts again with nothing fed.
  void Reset();
  void Update(const void* data, size_t size);
  // The digests of what was fed since the start; Reset before feeding more.
  Digests Finish();
  unsigned algorithms() const { return algorithms_; }

 private:
  static constexpr int kCount = 3;  // sha256, md5, sha1: the bits of HashAlgorithm
  unsigned algorithms_;
  struct evp_md_ctx_st* contexts_[kCount] = {};
};

// SHA-256 of a string, in hexadecimal.
std::string Sha256Hex(const std::string& bytes);
