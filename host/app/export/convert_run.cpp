#include "export/convert_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/shown_text.h"
#include "export/file_names.h"
#include "export/output_tree.h"
#include "mime/eml_file_service.h"
#include "pimout/export_services.h"
#include "storage/output_file.h"

namespace {

namespace fs = std::filesystem;

struct Work {
  std::string input;
  std::vector<std::string> listedFolders;  // the folders below the operand
  std::vector<std::string> folders;        // below OUT
  std::string name;                        // the .eml file's name
  std::string error;
  bool done = false;
  bool damaged = false;  // written from a damaged file
};

bool EndsWithMsg(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".msg";
}

// The listed name of a file: "report.MSG" -> "report.msg", any other name
// gets ".msg" added; the plan makes it safe and unique, and ".eml" ends it.
std::string ListedName(const std::string& file) {
  return (EndsWithMsg(file) ? file.substr(0, file.size() - 4) : file) + ".msg";
}

// The whole file, at most kMaxMsgFileBytes; false with *error.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxMsgFileBytes) {
    close(fd);
    *error = "larger than " + std::to_string(kMaxMsgFileBytes >> 20) + " MiB";
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes->size()) {
    const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes->resize(got);  // a file cut short while read: what was there
  return true;
}

void ConvertOne(const ConvertOptions& o, int outFd, const std::string& single, Work* w,
                std::mutex* folderLock) {
  std::string bytes, error;
  if (!ReadWhole(w->input, &bytes, &error)) {
    w->error = "cannot be read: " + error;
    return;
  }
  // As extract --format F converts: a meeting message gets its text/calendar
  // part, a contact or an event its rendering and open form.
  MimeOutput mime;
  if (o.format == FormatId::kEml) {
    MimeOptions options = ExportMimeOptions(o.codepage, o.vcard);
    options.codepageOverrides = o.codepageGiven;
    if (!ConvertMsgFileBytes(std::move(bytes), options, &mime, &error)) {
      w->error = mime.damage.empty() ? "not an Outlook message file (" + error + ")"
                                     : "damaged, nothing written: " + mime.damage;
      return;
    }
  } else {
    std::string extension;
    bool notMessage = false;
    if (!ConvertMsgBytesToForm(o.format, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), o.codepage, o.vcard, &mime.bytes, &extension,
                               &mime.warnings, &error, &notMessage, o.codepageGiven)) {
      w->error = notMessage ? "not an Outlook message file (" + error + ")" : error;
      return;
    }
    w->name = ReplaceExtension(w->name, extension);
  }
  if (!single.empty()) {
    const int fd = open(FolderOfPath(single).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !WriteFileAt(fd, fs::path(single).filename().string(), mime.bytes, &error)) {
      if (fd >= 0) close(fd);
      w->error = "cannot write " + single + ": " + (fd < 0 ? std::strerror(errno) : error);
      return;
    }
    close(fd);
  } else {
    int dirFd = -1;
    {
      std::lock_guard<std::mutex> lock(*folderLock);  // two workers making one folder
      dirFd = w->folders.empty() ? dup(outFd) : OpenFolderBelow(outFd, w->folders, true, &error);
    }
    if (dirFd < 0 || !WriteFileAt(dirFd, w->name, mime.bytes, &error)) {
      if (dirFd >= 0) close(dirFd);
      w->error = "cannot write " + w->name + ": " + error;
      return;
    }
    close(dirFd);
  }
  w->done = true;
  w->damaged = !mime.damage.empty();
  if (w->damaged) mime.warnings.insert(mime.warnings.begin(), mime.damage);
  if (!mime.warnings.empty()) w->error = JoinWarnings(mime.warnings);
}

}  // namespace

Status RunConvert(const ConvertOptions& o) {
  const auto say = [&o](const std::string& line) {
    if (o.report) o.report(line);
  };
  StatusCode code = StatusCode::kOk;
  std::vector<Work> work;
  std::error_code ec;
  size_t fileOperands = 0;
  for (const std::string& input : o.inputs) {
    const fs::file_status st = fs::status(input, ec);
    if (ec || !fs::exists(st)) {
      say(ShownText(input) + ": not found");
      if (code == StatusCode::kOk) code = StatusCode::kNotFound;
      continue;
    }
    if (!fs::is_directory(st)) {
      ++fileOperands;
      Work w;
      w.input = input;
      w.name = ListedName(fs::path(input).filename().string());
      work.push_back(w);
      continue;
    }
    std::vector<Work> found;
    fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
      const std::string name = e.path().filename().string();
      if (!EndsWithMsg(name)) continue;
      Work w;
      w.input = e.path().string();
      for (const fs::path& part : fs::relative(e.path().parent_path(), input, ec))
        if (part != ".") w.listedFolders.push_back(part.string());
      w.name = ListedName(name);
      found.push_back(w);
    }
    if (ec) say(ShownText(input) + ": the folder cannot be read whole: " + ec.message());
    std::sort(found.begin(), found.end(),
              [](const Work& a, const Work& b) { return a.input < b.input; });
    work.insert(work.end(), found.begin(), found.end());
  }

  // Names are given in operand order, as extract --all gives them: names
  // that meet in one folder below OUT (two operands' x.msg, "a.msg" beside
  // "a.MSG") are numbered, "a (2).eml", whatever the number of workers.
  OutputTreePlan plan;
  for (Work& w : work) {
    std::vector<std::string> listed{""};  // the plan drops the first (a store's name)
    listed.insert(listed.end(), w.listedFolders.begin(), w.listedFolders.end());
    const uint32_t folder = plan.Folder(listed);
    w.folders = plan.Components(folder);
    w.name = WithExtension(plan.FileName(folder, w.name), ExportExtension(o.format));
  }

  // Where the files go.
  std::string single;
  const bool oneFile = work.size() == 1 && fileOperands == 1 && o.inputs.size() == 1;
  if (oneFile && o.output && o.output->back() != '/' && !fs::is_directory(*o.output, ec))
    single = *o.output;
  int outFd = -1;
  if (single.empty() && !work.empty()) {
    const std::string out = o.output ? *o.output : ".";
    fs::create_directories(out, ec);
    outFd = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (outFd < 0) {
      say("cannot open the folder " + ShownText(out) + ": " + std::strerror(errno));
      return StatusCode::kExtractFailed;
    }
  }

  std::atomic<size_t> next{0};
  std::mutex folderLock;
  const auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < work.size();)
      ConvertOne(o, outFd, single, &work[i], &folderLock);
  };
  const uint32_t jobs = std::max<uint32_t>(1, std::min<uint32_t>(o.jobs, 64));
  std::vector<std::thread> threads;
  for (uint32_t j = 1; j < jobs && j < work.size(); ++j) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  if (outFd >= 0) close(outFd);

  for (const Work& w : work) {
    if (!w.done) {
      say(ShownText(w.input) + ": " + ShownText(w.error));
      code = StatusCode::kExtractFailed;
    } else if (!w.error.empty()) {
      say(ShownText(w.input) + ": " +
          (w.damaged ? "damaged, written with what could be read" : "written, with losses") + ": " +
          ShownText(w.error));
    } else if (o.verbose) {
      say(ShownText(w.input) + ": converted");
    }
  }
  return code;
}
