#include "base/digests.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <string>

namespace {

const char* const kNames[] = {"sha256", "md5", "sha1"};

// libcrypto is loaded when the first digest is taken, not when the program
// starts: its loading costs every process about 1.5 ms (measured on an
// empty program, 2.2 ms against 3.3 to 4.2 ms), which `list` and `info`
// would pay without ever hashing.  Its digests are fetched once: an
// implicit fetch at every start of a digest costs a look-up in libcrypto's
// provider store (a lock), which 100,000 small files would pay 100,000
// times.
struct Crypto {
  decltype(&EVP_MD_CTX_new) newContext;
  decltype(&EVP_MD_CTX_free) freeContext;
  decltype(&EVP_DigestInit_ex2) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
  const EVP_MD* algorithm[3];
  bool ok = false;
  std::string why;  // when not ok
};

const Crypto& LoadCrypto() {
  static const Crypto crypto = [] {
    Crypto c{};
    void* lib = dlopen(PST_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    const auto symbol = [lib](const char* name) {
      return lib != nullptr ? dlsym(lib, name) : nullptr;
    };
    c.newContext = reinterpret_cast<decltype(c.newContext)>(symbol("EVP_MD_CTX_new"));
    c.freeContext = reinterpret_cast<decltype(c.freeContext)>(symbol("EVP_MD_CTX_free"));
    c.init = reinterpret_cast<decltype(c.init)>(symbol("EVP_DigestInit_ex2"));
    c.update = reinterpret_cast<decltype(c.update)>(symbol("EVP_DigestUpdate"));
    c.final = reinterpret_cast<decltype(c.final)>(symbol("EVP_DigestFinal_ex"));
    const auto fetch = reinterpret_cast<decltype(&EVP_MD_fetch)>(symbol("EVP_MD_fetch"));
    bool ok = c.newContext && c.freeContext && c.init && c.update && c.final && fetch;
    const char* const names[] = {"SHA2-256", "MD5", "SHA1"};
    for (int i = 0; ok && i < 3; ++i)
      ok = (c.algorithm[i] = fetch(nullptr, names[i], nullptr)) != nullptr;
    // An installation without libcrypto (the package depends on it): no
    // context is made, and the callers ask DigestsAvailable first.
    c.ok = ok;
    if (!ok)
      c.why = std::string("cannot take digests with ") + PST_LIBCRYPTO_SONAME + ": " +
              (lib == nullptr ? dlerror() : "its SHA-256, MD5 or SHA-1 is missing");
    return c;
  }();
  return crypto;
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

bool DigestsAvailable(std::string* why) {
  const Crypto& crypto = LoadCrypto();
  if (!crypto.ok && why != nullptr) *why = crypto.why;
  return crypto.ok;
}

Digester::Digester(unsigned algorithms) : algorithms_(algorithms | kHashSha256) {
  const Crypto& crypto = LoadCrypto();
  if (!crypto.ok) return;
  for (int i = 0; i < kCount; ++i)
    if ((algorithms_ & (1u << i)) != 0) contexts_[i] = crypto.newContext();
  Reset();
}

Digester::~Digester() {
  for (EVP_MD_CTX* c : contexts_)
    if (c != nullptr) LoadCrypto().freeContext(c);
}

void Digester::Reset() {
  const Crypto& crypto = LoadCrypto();
  for (int i = 0; i < kCount; ++i)
    if (contexts_[i] != nullptr) crypto.init(contexts_[i], crypto.algorithm[i], nullptr);
}

void Digester::Update(const void* data, size_t size) {
  if (size == 0) return;
  const Crypto& crypto = LoadCrypto();
  for (EVP_MD_CTX* c : contexts_)
    if (c != nullptr) crypto.update(c, data, size);
}

Digests Digester::Finish() {
  Digests out;
  std::string* const to[] = {&out.sha256, &out.md5, &out.sha1};
  for (int i = 0; i < kCount; ++i) {
    if (contexts_[i] == nullptr) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (LoadCrypto().final(contexts_[i], digest, &size) == 1) *to[i] = Hex(digest, size);
  }
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  Digester d;
  d.Update(bytes.data(), bytes.size());
  return d.Finish().sha256;
}
