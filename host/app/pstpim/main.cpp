// pstpim: the calendar and contact items of an `extract --all` tree in their
// open forms.  Reads DIR/manifest.jsonl, converts each .msg it names that is
// a calendar or contact item, and writes OUT/<same path>.ics|.vcf with
// OUT/manifest.jsonl (key, file, status, warnings; skipped items too).
// Each file is read as `convert` reads one (message/msg_file_reader.h):
// a damaged one gives what could be read, with its losses as warnings.
// With --folder-files each folder's items also go into OUT/<folder path>.ics
// (one VCALENDAR) and OUT/<folder path>.vcf (all its cards).
//   pstpim [--vcard 4.0|3.0] [--folder-files] EXTRACT_DIR OUT_DIR
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/text_decode.h"
#include "ical/ical_calendar.h"
#include "message/message_tree.h"
#include "message/msg_file_reader.h"
#include "pimout/convert_item.h"
#include "pimout/tree_item.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  uint64_t key = 0;
  std::string file;
};

// The item of a .msg file: the file read into its message tree, the tree
// as the converters' record (8-bit strings by Windows-1252 when the message
// names no code page), and what could not be read of it as `convert` says
// it; false with *error.
bool ReadItem(const fs::path& path, PimMessage* m, std::vector<std::string>* lost,
              std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    *error = "cannot open " + path.string();
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  std::shared_ptr<MemoryTree> storage;
  std::string partly;
  if (!ReadMsgFile(bytes.data(), bytes.size(), &storage, &partly, error)) return false;
  MessageTree tree;
  std::string why;
  if (!ReadMessageTreeTaking(std::move(storage), &tree, &why)) {
    *error = "cannot read the message: " + why;
    return false;
  }
  if (!partly.empty()) lost->push_back(partly);
  lost->insert(lost->end(), tree.warnings.begin(), tree.warnings.end());
  PimMessageFromTree(tree, kDefaultAnsiCodepage, m);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: pstpim [--vcard 4.0|3.0] [--folder-files] EXTRACT_DIR OUT_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  PimConvertOptions options;
  bool folderFiles = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--vcard" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "3.0")
        options.vcardVersion = VcardVersion::k30;
      else if (v != "4.0")
        return Usage();
    } else if (a == "--folder-files") {
      folderFiles = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2) return Usage();
  const fs::path in = args[0], out = args[1];
  std::ifstream manifest(in / "manifest.jsonl");
  if (!manifest) {
    std::fprintf(stderr, "pstpim: no manifest.jsonl in %s\n", in.c_str());
    return 1;
  }
  std::vector<Entry> entries;
  for (std::string line; std::getline(manifest, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("file") || !j["file"].is_string() ||
        j.value("status", "") != "ok")
      continue;
    entries.push_back({j.value("key", uint64_t{0}), j["file"].get<std::string>()});
  }
  // Contacts first: distribution lists name them by node id.
  std::map<uint32_t, std::vector<std::string>> slots;
  std::vector<PimMessage> messages(entries.size());
  std::vector<std::string> readErrors(entries.size());
  std::vector<std::vector<std::string>> lost(entries.size());
  std::vector<char> isPim(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!ReadItem(in / entries[i].file, &messages[i], &lost[i], &readErrors[i])) continue;
    isPim[i] = IsPimItem(messages[i]);
    if (!isPim[i])
      messages[i] = PimMessage{};  // mail: not kept in memory
    else if (PimMessageText(messages[i], 0x001A).value_or("").rfind("IPM.Contact", 0) == 0)
      slots[static_cast<uint32_t>(entries[i].key)] = ContactEmailSlots(messages[i]);
  }
  options.contactSlots = &slots;
  fs::create_directories(out);
  std::ofstream report(out / "manifest.jsonl", std::ios::binary);
  int converted = 0, skipped = 0, failed = 0;
  std::map<fs::path, std::vector<size_t>> folderCalendars;
  std::map<fs::path, std::string> folderCards;
  for (size_t i = 0; i < entries.size(); ++i) {
    nlohmann::json j;
    j["key"] = entries[i].key;
    ConvertedItem item;
    std::string error = readErrors[i];
    const bool pim = error.empty() && isPim[i];
    if (error.empty() && !pim) {
      j["status"] = "skipped";
      j["error"] = "not a calendar or contact item";
      ++skipped;
    } else if (!error.empty() || !ConvertPimItem(messages[i], options, &item, &error)) {
      j["status"] = "failed";
      j["error"] = error;
      ++failed;
    } else {
      fs::path file = fs::path(entries[i].file).replace_extension(item.extension);
      fs::create_directories((out / file).parent_path());
      std::ofstream(out / file, std::ios::binary) << item.text;
      j["status"] = "ok";
      j["file"] = file.string();
      if (folderFiles) {
        if (item.extension == ".ics")
          folderCalendars[fs::path(entries[i].file).parent_path()].push_back(i);
        else
          folderCards[fs::path(entries[i].file).parent_path()] += item.text;
      }
      lost[i].insert(lost[i].end(), item.warnings.begin(), item.warnings.end());
      j["warnings"] = lost[i];
      if (item.extension == ".ics") j["libical_errors"] = CalendarParseErrors(item.text);
      ++converted;
    }
    report << j.dump() << "\n";
  }
  // One VCALENDAR and one file of cards per folder, beside the folder.
  for (const auto& [folder, indexes] : folderCalendars) {
    std::vector<CalendarItem> items;
    for (size_t i : indexes) {
      CalendarItem item;
      item.message = &messages[i];
      item.options.fallbackUid = ConvertedUid(messages[i]);
      items.push_back(item);
    }
    CalendarText text;
    std::string error;
    if (BuildFolderCalendar(items, &text, &error))
      std::ofstream(out / (folder.string() + ".ics"), std::ios::binary) << text.text;
  }
  for (const auto& [folder, cards] : folderCards)
    std::ofstream(out / (folder.string() + ".vcf"), std::ios::binary) << cards;
  std::fprintf(stderr, "pstpim: %d converted, %d skipped, %d failed\n", converted, skipped, failed);
  return failed == 0 ? 0 : 1;
}
