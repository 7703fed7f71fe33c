#include "export/batch_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd_write.h"
#include "base/shown_text.h"
#include "base/utf.h"
#include "base/digests.h"
#include "export/file_names.h"
#include "text/output_format.h"

namespace {

void Key(const char* name, std::string* out) {
  out->append(out->size() > 1 ? ",\"" : "\"");
  out->append(name);
  out->append("\":");
}

void Text(const char* name, const std::string& value, std::string* out) {
  Key(name, out);
  if (value.empty())
    out->append("null");
  else
    AppendJsonString(value, out);
}

void Number(const char* name, const std::optional<uint64_t>& value, std::string* out) {
  Key(name, out);
  out->append(value ? std::to_string(*value) : "null");
}

bool IsHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string BatchStoreId(const std::string& path, const std::string& sha256) {
  const std::string name = std::filesystem::path(path).filename().string();
  // Room for '-' and the 12 digits within the name limit.
  return CutUtf8(SafeFolderName(name), kMaxFileNameBytes - 13) + "-" + sha256.substr(0, 12);
}

std::string BatchLine(const BatchRecord& r) {
  std::string out = "{";
  Text("path", r.path, &out);
  Text("store_id", r.storeId, &out);
  Number("size", r.size, &out);
  Text("sha256", r.sha256, &out);
  if ((r.hashes & kHashMd5) != 0) Text("md5", r.md5, &out);
  if ((r.hashes & kHashSha1) != 0) Text("sha1", r.sha1, &out);
  Text("variant", r.variant, &out);
  Text("encoding", r.encoding, &out);
  Text("password", r.password, &out);
  Number("items", r.items, &out);
  Number("written", r.written, &out);
  Number("failed", r.failed, &out);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  Key("seconds", &out);
  out.append(seconds);
  Key("exit", &out);
  out.append(std::to_string(r.exit));
  Text("error", r.error, &out);
  Text("status", r.status, &out);
  Number("max_rss_kb", r.maxRssKb, &out);
  out.append("}\n");
  return out;
}

bool ParseBatchLine(const std::string& line, BatchRecord* out) {
  const nlohmann::json f = nlohmann::json::parse(line, nullptr, false);
  if (!f.is_object()) return false;
  const auto text = [&f](const char* name) {
    auto it = f.find(name);
    return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto number = [&f](const char* name) -> std::optional<uint64_t> {
    auto it = f.find(name);
    if (it == f.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  BatchRecord r;
  r.path = text("path");
  if (r.path.empty()) return false;
  r.storeId = text("store_id");
  r.size = number("size");
  r.sha256 = text("sha256");
  if (f.contains("md5")) r.hashes |= kHashMd5;
  if (f.contains("sha1")) r.hashes |= kHashSha1;
  r.md5 = text("md5");
  r.sha1 = text("sha1");
  r.variant = text("variant");
  r.encoding = text("encoding");
  r.password = text("password");
  r.items = number("items").value_or(0);
  r.written = number("written").value_or(0);
  r.failed = number("failed").value_or(0);
  if (auto it = f.find("seconds"); it != f.end() && it->is_number()) r.seconds = it->get<double>();
  if (auto it = f.find("exit"); it != f.end() && it->is_number_integer()) r.exit = it->get<int>();
  r.error = text("error");
  r.status = text("status");
  r.maxRssKb = number("max_rss_kb");
  *out = std::move(r);
  return true;
}

bool ReadInputFile(const std::string& path, size_t maxBytes, std::string* text,
                   std::string* error) {
  int fd = STDIN_FILENO;
  if (path != "-") {
    // O_NONBLOCK: a FIFO must not hold the open; a regular file ignores it.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *error = std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = S_ISDIR(st.st_mode)    ? "is a folder, not a file"
               : S_ISFIFO(st.st_mode) ? "is a FIFO, not a regular file"
                                      : "not a regular file";
      close(fd);
      return false;
    }
  }
  text->clear();
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    if (std::memchr(buffer, '\0', got) != nullptr) {
      *error = "holds a zero byte: not a text file";
      ok = false;
      break;
    }
    if (got > maxBytes - text->size()) {
      *error = "larger than " + std::to_string(maxBytes >> 20) + " MiB: not read";
      ok = false;
      break;
    }
    text->append(buffer, got);
  }
  if (fd != STDIN_FILENO) close(fd);
  return ok;
}

bool ReadBatchReport(const std::string& file, std::map<std::string, BatchRecord>* out,
                     std::string* error, std::vector<uint64_t>* unreadable) {
  std::string text, why;
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (!ReadInputFile(file, kMaxReportFileBytes, &text, &why)) {
    *error = "cannot read the report " + ShownText(file) + ": " + why;
    return false;
  }
  uint64_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();  // the last line, cut short
    ++number;
    BatchRecord r;
    if (ParseBatchLine(text.substr(start, end - start), &r))
      (*out)[r.path] = std::move(r);
    else if (unreadable != nullptr)
      unreadable->push_back(number);
    start = end + 1;
  }
  return true;
}

std::string NumbersText(const std::vector<uint64_t>& numbers, size_t shown) {
  std::string text;
  for (size_t i = 0; i < numbers.size() && i < shown; ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
  if (numbers.size() > shown) text += ", ... (" + std::to_string(numbers.size()) + " in all)";
  return text;
}

bool WriteBatchReport(const std::string& file, const std::map<std::string, BatchRecord>& records,
                      std::string* error) {
  std::string text;
  for (const auto& [path, record] : records) text += BatchLine(record);
  const std::string temporary = file + ".tmp-" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = WriteAll(fd, text);
  const int saved = errno;
  if (close(fd) != 0 || !written || rename(temporary.c_str(), file.c_str()) != 0) {
    *error = "cannot write " + file + ": " + std::strerror(written ? errno : saved);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool BatchPasswords::Read(const std::string& file, std::string* error) {
  std::string text, why;
  if (!ReadInputFile(file, kMaxListFileBytes, &text, &why)) {
    *error = "cannot read the passwords file " + ShownText(file) + ": " + why;
    return false;
  }
  DropByteOrderMark(&text);
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) {
      *error = ShownText(file) + " line " + std::to_string(number) +
               ": no store before a tab (a line is STORE<tab>PASSWORD)";
      return false;
    }
    std::string key = line.substr(0, tab);
    if (IsHex64(key))
      key = Lower(key);
    else
      key = std::filesystem::path(key).lexically_normal().string();
    byKey_[key] = line.substr(tab + 1);
  }
  return true;
}

std::optional<std::string> BatchPasswords::Find(const std::string& path,
                                                const std::string& sha256) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const std::string& key : {Lower(sha256), fs::path(path).lexically_normal().string(),
                                 fs::absolute(path, ec).lexically_normal().string()}) {
    if (key.empty()) continue;
    if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
  }
  // Keys given as absolute or relative paths of the same file.
  for (const auto& [key, password] : byKey_) {
    if (IsHex64(key)) continue;
    if (fs::equivalent(key, path, ec)) return password;
  }
  return std::nullopt;
}
