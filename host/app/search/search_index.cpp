// The index file (SQLite, in WAL mode: searches read while a store is
// added):
//   stores(id, sha256 UNIQUE, path, items, complete)   one row a store; a
//       store whose reading stopped stays incomplete and is read anew
//   items(id, store, number, key, date, size, attach)  what a hit shows of an
//       item beside its text: small rows, read 50 at a time
//   content(id, folder, subject, sender, recipients,   the text the words come
//           body, attachments, flags)                  from, and a hit's texts
//   text  FTS5 over content's seven columns, content='content': the text is
//         held once, and the FTS table keeps only its index (snippets read
//         the text from content by rowid)
// An item's id is its date's order: date << kSequenceBits | a sequence
// number, so the newest hits are the highest row ids of the FTS table,
// which it gives first without a sort or a join, before:/after: are ranges
// of row ids, and the items go in (oldest first, store_reader.h) in
// ascending order, as FTS5 takes them fastest (20,000 items in shuffled
// order took 0.49 s against 0.26 s in order).  has:attachment is the word "attachment" of the
// flags column, which plain words are not looked for in, so it too is
// answered by the FTS table alone.
//
// The tokenizer is unicode61 with remove_diacritics 2 (café finds cafe),
// detail=full: phrase queries need the positions (detail=column refuses
// them: "phrase queries are not supported"), and so does an address
// (alice@example.com is the phrase "alice example com").  Measured on
// 20,000 synthetic items (45 MB of text), the FTS index alone takes 14.5 MB
// with detail=full, 7.2 MB with detail=column, and 128 MB with the trigram
// tokenizer (which would find parts of words).  One writer
// connection adds stores, in transactions of kBatch items; searches go
// through a connection of their own.
#include "search/search_index.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/digests.h"
#include "base/shown_text.h"
#include "export/output_tree.h"
#include "search/search_query.h"
#include "search/sqlite_db.h"
#include "search/store_reader.h"

namespace {

constexpr int kSchemaVersion = 1;
constexpr uint64_t kBatch = 4096;
constexpr uint32_t kMaxLimit = 1000;
constexpr size_t kMaxShownRecipients = 1024;
constexpr int kSequenceBits = 20;
// Dates are held to +-2^40 seconds (35,000 years), so ids stay within 63 bits.
constexpr int64_t kMaxDate = int64_t{1} << 40;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS stores(id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE,"
    " path TEXT NOT NULL, items INTEGER NOT NULL DEFAULT 0, complete INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, store INTEGER NOT NULL,"
    " number INTEGER NOT NULL, key INTEGER NOT NULL, date INTEGER NOT NULL,"
    " size INTEGER NOT NULL, attach INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS items_store ON items(store);"
    "CREATE TABLE IF NOT EXISTS content(id INTEGER PRIMARY KEY, folder TEXT, subject TEXT,"
    " sender TEXT, recipients TEXT, body TEXT, attachments TEXT, flags TEXT);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS text USING fts5(folder, subject, sender, recipients, body,"
    " attachments, flags, content='content', content_rowid='id',"
    " tokenize='unicode61 remove_diacritics 2', detail=full);";

int64_t ClampDate(int64_t date) { return std::max(-kMaxDate, std::min(kMaxDate, date)); }
// has:attachment in a match.
const char kAttached[] = "flags : \"attachment\"";

// The first id of the items dated `date` or later.
int64_t FirstIdOf(int64_t date) { return ClampDate(date) * (int64_t{1} << kSequenceBits); }

// Text of the store as the index holds it: C0 controls other than tab and
// line ends made blanks (U+0001 and U+0002 mark a snippet's words).
void CleanText(std::string* text) {
  for (char& c : *text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
}

std::string CacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/pstfilter";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.cache/pstfilter";
}

// The folders of `path` made, each readable by its owner alone.
bool MakeFolderOf(const std::string& path, std::string* error) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the folder " + at.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Opens the database file (made for its owner alone) in WAL mode.
bool OpenDb(const std::string& path, SqliteDb* db, std::string* error) {
  if (!MakeFolderOf(path, error)) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return db->Open(path, error) &&
         db->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error);
}

class SqliteSearchIndex final : public SearchIndex {
 public:
  SqliteSearchIndex(std::string path, uint32_t jobs) : path_(std::move(path)), jobs_(jobs) {}

  Status Open() {
    std::string error;
    if (!OpenDb(path_, &writer_, &error) ||
        !writer_.Exec("PRAGMA cache_size=-65536;", &error)) {
      return {StatusCode::kFailed, "the index " + path_ + ": " + error};
    }
    SqliteStatement version = writer_.Prepare("PRAGMA user_version");
    const int64_t found = version.ok() && version.Step() == SQLITE_ROW ? version.Int(0) : -1;
    if (found != 0 && found != kSchemaVersion)
      return {StatusCode::kFailed, "the index " + path_ + " is of another version (" +
                                       std::to_string(found) + "); remove it to make it anew"};
    if (!writer_.Exec(kSchema, &error) ||
        !writer_.Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), &error))
      return {StatusCode::kFailed, "the index " + path_ + ": " + error};
    if (!reader_.Open(path_, &error))
      return {StatusCode::kFailed, "the index " + path_ + ": " + error};
    // ?1 the match, ids in [?2, ?3), ?4 hits from the ?5th.
    // The FTS table gives its rows newest first, so the snippets are made
    // for the page's rows alone.
    pageWithWords_ = reader_.Prepare(
        "SELECT rowid, snippet(text, -1, char(1), char(2), '...', 16) FROM text"
        " WHERE text MATCH ?1 AND rowid >= ?2 AND rowid < ?3"
        " ORDER BY rowid DESC LIMIT ?4 OFFSET ?5");
    countWithWords_ = reader_.Prepare(
        "SELECT count(*) FROM text WHERE text MATCH ?1 AND rowid >= ?2 AND rowid < ?3");
    pageWithoutWords_ = reader_.Prepare(
        "SELECT id FROM items WHERE id >= ?2 AND id < ?3 ORDER BY id DESC LIMIT ?4 OFFSET ?5");
    countWithoutWords_ =
        reader_.Prepare("SELECT count(*) FROM items WHERE id >= ?2 AND id < ?3");
    hit_ = reader_.Prepare(
        "SELECT s.sha256, i.number, i.key, c.folder, c.subject, c.sender, c.recipients, i.date,"
        " i.size, i.attach FROM items i JOIN content c ON c.id = i.id"
        " JOIN stores s ON s.id = i.store WHERE i.id = ?1");
    snippet_ = reader_.Prepare(
        "SELECT snippet(text, -1, char(1), char(2), '...', 16) FROM text"
        " WHERE text MATCH ?1 AND rowid = ?2");
    if (!pageWithWords_.ok() || !countWithWords_.ok() || !pageWithoutWords_.ok() ||
        !countWithoutWords_.ok() || !hit_.ok() || !snippet_.ok())
      return {StatusCode::kFailed, "the index " + path_ + ": " + reader_.Error()};
    return StatusCode::kOk;
  }

  Status AddStore(const StoreAccess& store,
                  const std::function<bool(uint64_t, uint64_t)>& progress,
                  IndexedStore* added) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    *added = IndexedStore{};
    added->path = store.store;
    std::string error;
    if (!StoreSha256(store.store, &added->sha256, &error)) {
      ReportLine(store, ShownText(error));
      return StatusCode::kNotAStore;
    }
    {
      SqliteStatement known =
          writer_.Prepare("SELECT id, items, complete FROM stores WHERE sha256 = ?1");
      known.Bind(1, added->sha256);
      if (known.Step() == SQLITE_ROW) {
        const int64_t id = known.Int(0);
        if (known.Int(2) != 0) {
          added->items = static_cast<uint64_t>(known.Int(1));
          SqliteStatement rename = writer_.Prepare("UPDATE stores SET path = ?2 WHERE id = ?1");
          rename.Bind(1, id);
          rename.Bind(2, store.store);
          rename.Step();
          return StatusCode::kOk;
        }
        known.Reset();
        if (!RemoveStore(id, &error)) return Failed(error);
      }
    }
    // The same file read before with other contents: what it held then goes.
    {
      SqliteStatement before =
          writer_.Prepare("SELECT id FROM stores WHERE path = ?1 AND sha256 <> ?2");
      before.Bind(1, store.store);
      before.Bind(2, added->sha256);
      std::vector<int64_t> ids;
      while (before.Step() == SQLITE_ROW) ids.push_back(before.Int(0));
      before.Reset();
      for (int64_t id : ids)
        if (!RemoveStore(id, &error)) return Failed(error);
    }
    SqliteStatement insertStore =
        writer_.Prepare("INSERT INTO stores(sha256, path) VALUES(?1, ?2)");
    insertStore.Bind(1, added->sha256);
    insertStore.Bind(2, store.store);
    if (insertStore.Step() != SQLITE_DONE) return Failed(writer_.Error());
    const int64_t storeId = sqlite3_last_insert_rowid(writer_.db());

    SqliteStatement item = writer_.Prepare(
        "INSERT INTO items(id, store, number, key, date, size, attach)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    SqliteStatement content = writer_.Prepare(
        "INSERT INTO content(id, folder, subject, sender, recipients, body, attachments, flags)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    SqliteStatement words = writer_.Prepare(
        "INSERT INTO text(rowid, folder, subject, sender, recipients, body, attachments, flags)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!item.ok() || !content.ok() || !words.ok() || !writer_.Exec("BEGIN", &error))
      return Failed(error.empty() ? writer_.Error() : error);
    uint64_t count = 0;
    int64_t lastId = INT64_MIN;
    bool writeFailed = false;
    const std::string attached = "attachment", none;
    StoreReadOptions read;
    read.jobs = jobs_ != 0 ? jobs_ : DefaultJobs();
    read.progress = progress;
    read.take = [&](StoreItem&& it) {
      ItemText& t = it.text;
      for (std::string* s : {&it.folder, &t.subject, &t.sender, &t.recipients, &t.body,
                             &t.attachments})
        CleanText(s);
      // The first free id of its date past the last one given (another
      // store's item may hold it).
      const int64_t sequence = static_cast<int64_t>(count % (uint64_t{1} << kSequenceBits));
      int64_t id = FirstIdOf(it.date) + sequence;
      if (lastId != INT64_MIN && id <= lastId) id = lastId + 1;
      int rc = SQLITE_CONSTRAINT;
      for (int tries = 0; tries < 1000; ++tries, ++id) {
        item.Bind(1, id);
        item.Bind(2, storeId);
        item.Bind(3, static_cast<int64_t>(it.number));
        item.Bind(4, static_cast<int64_t>(it.key));
        item.Bind(5, ClampDate(it.date));
        item.Bind(6, static_cast<int64_t>(it.size));
        item.Bind(7, t.hasAttachment ? 1 : 0);
        rc = item.Step();
        item.Reset();
        if (rc != SQLITE_CONSTRAINT) break;
      }
      const std::string* text[] = {&it.folder,    &t.subject, &t.sender,
                                   &t.recipients, &t.body,    &t.attachments,
                                   t.hasAttachment ? &attached : &none};
      bool indexed = rc == SQLITE_DONE;
      for (SqliteStatement* s : {&content, &words}) {
        if (!indexed) break;
        s->Bind(1, id);
        for (int i = 0; i < 7; ++i) s->BindStatic(2 + i, *text[i]);
        indexed = s->Step() == SQLITE_DONE;
        s->Reset();
      }
      if (!indexed) {
        error = writer_.Error();
        writeFailed = true;
        return false;
      }
      lastId = id;
      if (++count % kBatch == 0 && !writer_.Exec("COMMIT; BEGIN", &error)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    uint64_t listed = 0;
    Status status = ReadStoreItems(store, read, &listed);
    if (writeFailed) {
      writer_.Exec("ROLLBACK", &error);
      return Failed(error);
    }
    // A store that did not open (or changed while it was read) leaves
    // nothing; one stopped stays, incomplete, until it is read again.
    if (!status.ok() && status != StatusCode::kInterrupted) {
      std::string ignored;
      if (writer_.Exec("ROLLBACK", &ignored)) RemoveStore(storeId, &ignored);
      return status;
    }
    SqliteStatement finish =
        writer_.Prepare("UPDATE stores SET items = ?2, complete = ?3 WHERE id = ?1");
    finish.Bind(1, storeId);
    finish.Bind(2, static_cast<int64_t>(count));
    finish.Bind(3, status.ok() ? 1 : 0);
    if (finish.Step() != SQLITE_DONE || !writer_.Exec("COMMIT", &error))
      return Failed(error.empty() ? writer_.Error() : error);
    added->items = count;
    added->fresh = status.ok();
    return status;
  }

  std::vector<IndexedStore> Stores() const override {
    std::lock_guard<std::mutex> lock(readMutex_);
    std::vector<IndexedStore> out;
    SqliteStatement all = const_cast<SqliteDb&>(reader_).Prepare(
        "SELECT path, sha256, items FROM stores WHERE complete = 1 ORDER BY id");
    while (all.Step() == SQLITE_ROW) {
      IndexedStore s;
      s.path = all.Text(0);
      s.sha256 = all.Text(1);
      s.items = static_cast<uint64_t>(all.Int(2));
      out.push_back(std::move(s));
    }
    return out;
  }

  Status Search(const SearchQuery& query, SearchResult* result) const override {
    *result = SearchResult{};
    ParsedQuery parsed;
    if (Status status = ParseSearchQuery(query.text, &parsed); !status.ok()) return status;
    std::string match = parsed.match;
    if (parsed.hasAttachment) match += (match.empty() ? "" : " AND ") + std::string(kAttached);
    std::lock_guard<std::mutex> lock(readMutex_);
    const bool words = !match.empty();
    SqliteStatement& page = words ? pageWithWords_ : pageWithoutWords_;
    SqliteStatement& count = words ? countWithWords_ : countWithoutWords_;
    for (SqliteStatement* s : {&page, &count}) {
      if (words) s->Bind(1, match);
      s->Bind(2, parsed.after ? FirstIdOf(*parsed.after) : INT64_MIN);
      s->Bind(3, parsed.before ? FirstIdOf(*parsed.before) : INT64_MAX);
    }
    page.Bind(4, std::min(query.limit, kMaxLimit));
    page.Bind(5, query.offset);
    std::vector<std::pair<int64_t, std::string>> ids;  // and the snippet
    int rc;
    while ((rc = page.Step()) == SQLITE_ROW)
      ids.emplace_back(page.Int(0), words && !parsed.match.empty() ? page.Text(1) : "");
    const bool counted = rc == SQLITE_DONE && count.Step() == SQLITE_ROW;
    if (counted) result->total = static_cast<uint64_t>(count.Int(0));
    const std::string failure = counted ? "" : reader_.Error();
    page.Reset();
    count.Reset();
    if (!failure.empty()) return {StatusCode::kFailed, "the search failed: " + failure};
    for (auto& [id, snippet] : ids) {
      SearchHit h;
      h.snippet = std::move(snippet);
      hit_.Bind(1, id);
      if (hit_.Step() == SQLITE_ROW) {
        h.storeSha256 = hit_.Text(0);
        h.number = static_cast<uint64_t>(hit_.Int(1));
        h.key = static_cast<uint64_t>(hit_.Int(2));
        h.folder = hit_.Text(3);
        h.subject = hit_.Text(4);
        h.from = hit_.Text(5);
        h.to = hit_.Text(6);
        CutUtf8(&h.to, kMaxShownRecipients);
        h.date = hit_.Int(7);
        h.size = static_cast<uint64_t>(hit_.Int(8));
        h.hasAttachment = hit_.Int(9) != 0;
      }
      hit_.Reset();
      // The snippet of the words typed, without has:attachment's.
      if (parsed.hasAttachment && !parsed.match.empty()) {
        snippet_.Bind(1, parsed.match);
        snippet_.Bind(2, id);
        if (snippet_.Step() == SQLITE_ROW) h.snippet = snippet_.Text(0);
        snippet_.Reset();
      }
      result->hits.push_back(std::move(h));
    }
    return StatusCode::kOk;
  }

 private:
  // More readers than four gave no speed (100,000 messages: 1 thread 8.9 s,
  // 2 5.9 s, 4 5.5 s, 8 7.2 s): the one writer and the allocator bound it.
  static uint32_t DefaultJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores > 4 ? 4 : cores;
  }
  Status Failed(const std::string& error) {
    return {StatusCode::kFailed, "the index " + path_ + ": " + error};
  }
  // A store's rows out of the index: its words first (an external-content
  // table is told what it indexed), then its items and its row.
  bool RemoveStore(int64_t id, std::string* error) {
    const char* steps[] = {
        "INSERT INTO text(text, rowid, folder, subject, sender, recipients, body, attachments,"
        " flags) SELECT 'delete', c.id, c.folder, c.subject, c.sender, c.recipients, c.body,"
        " c.attachments, c.flags FROM content c JOIN items i ON i.id = c.id WHERE i.store = ?1",
        "DELETE FROM content WHERE id IN (SELECT id FROM items WHERE store = ?1)",
        "DELETE FROM items WHERE store = ?1", "DELETE FROM stores WHERE id = ?1"};
    for (const char* sql : steps) {
      SqliteStatement s = writer_.Prepare(sql);
      s.Bind(1, id);
      if (s.Step() != SQLITE_DONE) {
        *error = writer_.Error();
        return false;
      }
    }
    return true;
  }

  std::string path_;
  uint32_t jobs_;
  std::mutex writeMutex_;
  mutable std::mutex readMutex_;
  SqliteDb writer_, reader_;
  mutable SqliteStatement pageWithWords_, countWithWords_, pageWithoutWords_,
      countWithoutWords_, hit_, snippet_;
};

}  // namespace

Status OpenSearchIndex(const std::string& path, std::unique_ptr<SearchIndex>* index,
                       uint32_t jobs) {
  auto opened = std::make_unique<SqliteSearchIndex>(path, jobs);
  if (Status status = opened->Open(); !status.ok()) return status;
  *index = std::move(opened);
  return StatusCode::kOk;
}

// The hashes of stores already taken are kept in the cache folder by the
// file's device, inode, size and change times, so a store seen before is
// not read again to name its index.
bool StoreSha256(const std::string& path, std::string* sha256, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  const std::string stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                            std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
                            "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                            std::to_string(st.st_ctim.tv_sec) + "." +
                            std::to_string(st.st_ctim.tv_nsec);
  SqliteDb cache;
  std::string ignored;
  const bool cached =
      OpenDb(CacheRoot() + "/index/store-hashes.sqlite", &cache, &ignored) &&
      cache.Exec("CREATE TABLE IF NOT EXISTS hashes(stamp TEXT PRIMARY KEY, sha256 TEXT)",
                 &ignored);
  if (cached) {
    SqliteStatement known = cache.Prepare("SELECT sha256 FROM hashes WHERE stamp = ?1");
    known.Bind(1, stamp);
    if (known.Step() == SQLITE_ROW) {
      *sha256 = known.Text(0);
      if (sha256->size() == 64) return true;
    }
  }
  uint64_t bytes = 0;
  Digests digests;
  if (!HashFile(path, kHashSha256, &bytes, &digests, error)) return false;
  *sha256 = digests.sha256;
  if (cached) {
    SqliteStatement keep =
        cache.Prepare("INSERT OR REPLACE INTO hashes(stamp, sha256) VALUES(?1, ?2)");
    keep.Bind(1, stamp);
    keep.Bind(2, *sha256);
    keep.Step();
  }
  return true;
}

std::string DefaultIndexPath(const std::vector<std::string>& storeSha256s) {
  std::set<std::string> sorted(storeSha256s.begin(), storeSha256s.end());
  std::string lines;
  for (const std::string& s : sorted) lines += s + "\n";
  return CacheRoot() + "/index/" + Sha256Hex(lines) + ".sqlite";
}
