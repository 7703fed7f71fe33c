#include "export/digests.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

const char* const kNames[] = {"sha256", "md5", "sha1"};

// Fetched once: an implicit fetch at every start of a digest costs a
// look-up in libcrypto's provider store (a lock), which 100,000 small files
// would pay 100,000 times.
const EVP_MD* Algorithm(int index) {
  static const EVP_MD* const fetched[] = {
      EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
      EVP_MD_fetch(nullptr, "MD5", nullptr),
      EVP_MD_fetch(nullptr, "SHA1", nullptr),
  };
  if (fetched[index] == nullptr) std::abort();  // libcrypto without its default provider
  return fetched[index];
}

std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

bool ParseHashList(const std::string& list, unsigned* algorithms, std::string* error) {
  unsigned set = kHashSha256;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    unsigned bit = 0;
    for (int i = 0; i < 3; ++i)
      if (name == kNames[i]) bit = 1u << i;
    if (bit == 0) {
      *error = "--hash takes sha256, md5 and sha1, separated by commas (not \"" + name + "\")";
      return false;
    }
    set |= bit;
    at = end + 1;
  }
  *algorithms = set;
  return true;
}

std::string HashNames(unsigned algorithms) {
  std::string out;
  for (int i = 0; i < 3; ++i)
    if ((algorithms & (1u << i)) != 0) out += (out.empty() ? "" : ",") + std::string(kNames[i]);
  return out;
}

Digester::Digester(unsigned algorithms) : algorithms_(algorithms | kHashSha256) {
  for (int i = 0; i < kCount; ++i)
    if ((algorithms_ & (1u << i)) != 0) contexts_[i] = EVP_MD_CTX_new();
  Reset();
}

Digester::~Digester() {
  for (EVP_MD_CTX* c : contexts_) EVP_MD_CTX_free(c);
}

void Digester::Reset() {
  for (int i = 0; i < kCount; ++i)
    if (contexts_[i] != nullptr) EVP_DigestInit_ex2(contexts_[i], Algorithm(i), nullptr);
}

void Digester::Update(const void* data, size_t size) {
  if (size == 0) return;
  for (EVP_MD_CTX* c : contexts_)
    if (c != nullptr) EVP_DigestUpdate(c, data, size);
}

Digests Digester::Finish() {
  Digests out;
  std::string* const to[] = {&out.sha256, &out.md5, &out.sha1};
  for (int i = 0; i < kCount; ++i) {
    if (contexts_[i] == nullptr) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(contexts_[i], digest, &size) == 1) *to[i] = Hex(digest, size);
  }
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  Digester d;
  d.Update(bytes.data(), bytes.size());
  return d.Finish().sha256;
}
