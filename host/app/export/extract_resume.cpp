#include "export/extract_resume.h"

#include "access/store_open.h"
#include "base/shown_text.h"
#include "export/earlier_files.h"
#include "export/extract_summary.h"
#include "export/output_tree.h"

const char kManifestName[] = "manifest.jsonl";
const char kWorkerDiedNote[] = "the worker process ended while it extracted this item";

std::optional<Status> ReadEarlierRun(const ExtractAllOptions& o, int rootFd, int lock,
                                     bool (*stop)(), const StoreHashing& hash, EarlierRun* out) {
  std::unordered_map<uint64_t, ManifestRecord>& earlier = out->earlier;
  std::unordered_map<uint64_t, std::string>& diedBefore = out->diedBefore;
  const std::string output = ShownText(o.output);
  std::string error;
  ManifestReading reading;
  if (!ReadManifestAt(rootFd, kManifestName, &earlier, &error, &reading)) {
    ReportLine(o.access, output + ": " + ShownText(error));
    return Status{reading.notRegular ? StatusCode::kUsage : StatusCode::kFailed};
  }
  if (reading.badLines != 0)
    ReportLine(o.access, output + "/" + kManifestName + ": " + std::to_string(reading.badLines) +
                             " line" + (reading.badLines == 1 ? "" : "s") + " passed over (" +
                             reading.firstBad.c_str() + "); " +
                             (reading.badLines == 1 ? "its item is" : "their items are") +
                             " extracted again");
  for (auto it = earlier.begin(); it != earlier.end();) {
    if (!o.retryFailed && it->second.status == "failed" &&
        it->second.error.rfind(kWorkerDiedNote, 0) == 0)
      diedBefore.emplace(it->first, it->second.error);
    it =
        it->second.status == "ok" && !it->second.sha256.empty() ? std::next(it) : earlier.erase(it);
  }
  // The files from before are kept only when the runs that wrote them
  // were given this very store: the SHA-256 the lock file (else an
  // earlier summary) holds is this store's.
  std::string before = ReadFolderStoreSha(lock);
  if (before.empty()) before = EarlierStoreSha256(rootFd);
  *hash.hashed = HashFile(o.access.store, o.hashes, hash.bytes, hash.digests, hash.error, stop);
  const bool hashed = *hash.hashed;
  if ((!earlier.empty() || !diedBefore.empty()) && (!hashed || before != hash.digests->sha256)) {
    if (!stop())
      ReportLine(o.access, output + ": " +
                               (before.empty() ? "no summary.json of an earlier run says which "
                                                 "store its files came from"
                                : !hashed ? "the store cannot be hashed to compare it with the "
                                            "earlier run's"
                                          : "the store is not the one the earlier run extracted "
                                            "(its SHA-256 differs)") +
                               "; every item is extracted again");
    // What the earlier run wrote is not this store's: it goes, so that the
    // tree holds this run's files alone.
    if (hashed && !stop()) {
      std::vector<EarlierFile> files = EarlierFolderFiles(rootFd);
      for (const auto& [key, record] : earlier)
        files.push_back({record.file, record.offset ? std::string() : record.sha256});
      const uint64_t removed = RemoveEarlierFiles(rootFd, files);
      if (removed != 0)
        ReportLine(o.access, output + ": " + std::to_string(removed) + " file" +
                                 (removed == 1 ? "" : "s") + " of the earlier run removed");
    }
    earlier.clear();
    diedBefore.clear();
  }
  return std::nullopt;
}
