// Fuzz target: arbitrary bytes as a .msg file handed to `pstfilter convert`
// (the whole run: reading the file, the compound file, the message tree, the
// MIME writer, naming and writing the .eml).  The run must end with exit 0
// or 6; exit 0 means a non-empty .eml, 6 means none; nothing else is left in
// the output folder (no temporary), and a written .eml has CRLF line ends
// and no header line over 998 octets.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "export/convert_run.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_convert: %s\n", what.c_str());
  std::abort();
}

// CRLF line ends everywhere, and no header line (of the message or of an
// attached one) over 998 octets; a body part's lines are its own.
void CheckLines(const std::string& eml) {
  for (size_t i = 0; i < eml.size(); ++i)
    if (eml[i] == '\n' && (i == 0 || eml[i - 1] != '\r'))
      Finding("a bare LF at byte " + std::to_string(i));
  const size_t headEnd = eml.find("\r\n\r\n");
  for (size_t at = 0, end; at < std::min(headEnd, eml.size()); at = end + 2) {
    end = std::min(eml.find("\r\n", at), eml.size());
    if (end - at > 998) Finding("a header line of " + std::to_string(end - at) + " octets");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir =
      fs::path(tmp != nullptr ? tmp : "/tmp") / ("fuzz_convert-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "out", ec);
  {
    std::ofstream f(dir / "in.msg", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ConvertOptions o;
  o.inputs = {(dir / "in.msg").string()};
  o.output = (dir / "out").string() + "/";
  const Status status = RunConvert(o);  // its report goes nowhere
  const bool ok = status.ok();
  if (!ok && status != StatusCode::kExtractFailed)
    Finding("status " + std::to_string(static_cast<int>(status.code)));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "out")) {
    ++files;
    if (e.path().filename() != "in.eml")
      Finding("left in the output: " + e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    const std::string eml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (eml.empty()) Finding("an empty .eml");
    CheckLines(eml);
  }
  if (ok != (files == 1))
    Finding(std::string(ok ? "ok" : "failed") + " with " + std::to_string(files) + " files");
  fs::remove_all(dir, ec);
  return 0;
}
