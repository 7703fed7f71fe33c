#include "export/extract_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "export/manifest.h"
#include "text/output_format.h"

const char kSummaryName[] = "summary.json";

namespace {

std::string JsonText(const std::string& utf8) {
  std::string out;
  AppendJsonString(utf8, &out);
  return out;
}

// summary.json's "store_md5" and "store_sha1", when --hash asks for them.
std::string StoreDigestKeys(unsigned hashes, bool hashed, const Digests& d) {
  std::string out;
  if ((hashes & kHashMd5) != 0) out += ",\"store_md5\":" + (hashed ? JsonText(d.md5) : "null");
  if ((hashes & kHashSha1) != 0) out += ",\"store_sha1\":" + (hashed ? JsonText(d.sha1) : "null");
  return out;
}

}  // namespace

std::string CountsText(const ExtractCounts& c, double seconds, bool interrupted) {
  char counts[256];
  std::snprintf(
      counts, sizeof counts,
      "%llu listed, %llu written, %llu kept from before, %llu failed, "
      "%llu cancelled, %.2f s%s",
      static_cast<unsigned long long>(c.listed), static_cast<unsigned long long>(c.written),
      static_cast<unsigned long long>(c.kept), static_cast<unsigned long long>(c.failed),
      static_cast<unsigned long long>(c.cancelled), seconds, interrupted ? " (interrupted)" : "");
  return counts;
}

std::string SummaryJson(const RunSummary& s) {
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.3f", s.seconds);
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(s.store, ec).lexically_normal().string();
  if (ec) absolute = s.store;
  const ExtractCounts& c = s.counts;
  std::string summary =
      "{\"store\":" + JsonText(absolute) +
      ",\"store_bytes\":" + (s.storeHashed ? std::to_string(s.storeBytes) : "null") +
      ",\"store_sha256\":" + (s.storeHashed ? JsonText(s.storeDigests.sha256) : "null") +
      StoreDigestKeys(s.hashes, s.storeHashed, s.storeDigests) +
      ",\"listed\":" + std::to_string(c.listed) + ",\"written\":" + std::to_string(c.written) +
      ",\"kept\":" + std::to_string(c.kept) + ",\"failed\":" + std::to_string(c.failed) +
      ",\"cancelled\":" + std::to_string(c.cancelled) +
      (s.folderTree ? ",\"skipped\":" + std::to_string(c.skipped) +
                          ",\"empty_folders\":" + std::to_string(s.emptyFolders)
                    : "") +
      ",\"interrupted\":" + (s.interrupted ? "true" : "false") +
      ",\"jobs\":" + std::to_string(s.jobs) + ",\"seconds\":" + secondsText;
  if (s.folderFiles != nullptr) {
    summary += ",\"folder_files\":" + FolderFilesJson(*s.folderFiles, s.hashes);
    if (s.folderItemsUnknown) summary += ",\"folder_items_known\":false";
  }
  return summary + "}\n";
}

std::string EarlierStoreSha256(int rootFd) {
  const int fd = openat(rootFd, kSummaryName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(1 << 16, '\0');
  const ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0) return "";
  text.resize(static_cast<size_t>(n));
  text.erase(std::min(text.find('\n'), text.size()));
  std::map<std::string, std::string> fields;
  if (!ParseJsonObjectLine(text, &fields)) return "";
  auto sha = fields.find("store_sha256");
  return sha != fields.end() && sha->second.size() == 65 && sha->second[0] == '"'
             ? sha->second.substr(1)
             : "";
}
