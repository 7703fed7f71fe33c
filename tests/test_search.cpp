// The full-text index and its queries (search/search_index.h): built stores
// with known words, senders, dates, attachments and folders, each query form
// against the items it must find; hostile queries and items; a second run,
// a changed store, a stopped run, two stores in one index; the samples.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "search/search_index.h"
#include "storebuild.h"
#include "temp_folder.h"
#include "test_cli_run.h"
#include "test_support.h"

namespace {

// The hashes of stores are kept in the cache folder: one of the test's own.
const bool kOwnCache = [] {
  static TempFolder cache;
  return setenv("XDG_CACHE_HOME", cache.path.c_str(), 1) == 0;
}();

using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;

uint64_t Ticks(int64_t unixSeconds) { return (unixSeconds + 11644473600ULL) * 10000000ULL; }

Message Mail(const std::string& subject, const std::string& senderName,
             const std::string& senderEmail, std::vector<std::string> to, int64_t unixTime) {
  Message m;
  m.subject = subject;
  m.senderName = senderName;
  m.senderEmail = senderEmail;
  for (const std::string& r : to) {
    pstbuild::Recipient rc;
    const size_t lt = r.find('<');
    rc.displayName = r.substr(0, lt == std::string::npos ? r.size() : lt - 1);
    rc.email = lt == std::string::npos ? "" : r.substr(lt + 1, r.size() - lt - 2);
    m.recipients.push_back(rc);
  }
  m.submitTime = m.deliveryTime = Ticks(unixTime);
  return m;
}

// Five messages in Inbox, Inbox/Projects, Sent Items and Archive: a plain,
// an HTML and an RTF body, an attachment, dates from 2019 to 2021.
StoreDesc KnownStore() {
  Message budget = Mail("Quarterly budget review", "Alice Smith", "alice@example.com",
                        {"Bob Jones <bob@example.org>"}, 1615802400);  // 2021-03-15 10:00
  budget.body = "Please find the spreadsheet attached.";
  pstbuild::Attachment sheet;
  sheet.filename = "BUDGET~1.XLS";
  sheet.longFilename = "budget-2021.xlsx";
  sheet.data = {'P', 'K', 3, 4};
  budget.attachments.push_back(sheet);
  Message lunch = Mail("Lunch on Friday", "Carol White", "carol@example.net",
                       {"Alice Smith <alice@example.com>"}, 1622541600);  // 2021-06-01 10:00
  lunch.html =
      "<html><head><style>p { color: red }</style></head><body><p>Shall we try the new "
      "<b>caf&eacute;</b> or the <i>caf\xc3\xa9</i> &amp; bakery?</p>"
      "<script>hiddenscriptword()</script><!-- commentword --></body></html>";
  Message zephyr = Mail("Project Zephyr kickoff", "Bob Jones", "bob@example.org",
                        {"Alice Smith <alice@example.com>", "Carol White <carol@example.net>"},
                        1605866400);  // 2020-11-20 10:00
  zephyr.rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 The agenda: "
      "milestones and staffing.\\par}";
  Message reply = Mail("Re: Quarterly budget review", "Alice Smith", "alice@example.com",
                       {"Bob Jones <bob@example.org>"}, 1615888800);  // 2021-03-16 10:00
  reply.body = "The review budget numbers look fine.";
  Message news = Mail("Old newsletter", "", "news@list.example", {}, 1546340400);  // 2019-01-01
  news.body = "This quarterly letter is the last; unsubscribe below.";

  StoreDesc d;
  Folder inbox{0, "Inbox", "IPF.Note", false, {}, {budget, lunch}, {}};
  inbox.subfolders.push_back(Folder{0, "Projects", "IPF.Note", false, {}, {zephyr}, {}});
  d.folders.push_back(inbox);
  d.folders.push_back(Folder{0, "Sent Items", "IPF.Note", false, {}, {reply}, {}});
  d.folders.push_back(Folder{0, "Archive", "IPF.Note", false, {}, {news}, {}});
  return d;
}

struct BuiltStore {
  BuiltStore(const StoreDesc& desc, const std::string& at) : path(at) {
    std::string error;
    EXPECT_TRUE(pstbuild::BuildStoreFile(desc, path, nullptr, &error)) << error;
  }
  std::string path;
};

StoreAccess AccessTo(const std::string& store) {
  StoreAccess a;
  a.store = store;
  a.stores = {store};
  a.promptOnTerminal = false;
  return a;
}

std::unique_ptr<SearchIndex> OpenIndex(const std::string& path) {
  std::unique_ptr<SearchIndex> index;
  const Status s = OpenSearchIndex(path, &index, 2);
  EXPECT_TRUE(s.ok()) << s.message;
  return index;
}

IndexedStore Add(SearchIndex* index, const std::string& store) {
  IndexedStore added;
  const Status s = index->AddStore(AccessTo(store), nullptr, &added);
  EXPECT_TRUE(s.ok()) << s.message;
  return added;
}

// The subjects of every hit; none when the query is refused as usage.
std::optional<std::multiset<std::string>> Subjects(const SearchIndex& index,
                                                   const std::string& text,
                                                   SearchResult* kept = nullptr) {
  SearchQuery q;
  q.text = text;
  q.limit = 1000;
  SearchResult r;
  const Status s = index.Search(q, &r);
  if (s == StatusCode::kUsage) return std::nullopt;
  EXPECT_TRUE(s.ok()) << text << ": " << s.message;
  EXPECT_EQ(r.total, r.hits.size()) << text;
  std::multiset<std::string> out;
  for (const SearchHit& h : r.hits) out.insert(h.subject);
  if (kept != nullptr) *kept = r;
  return out;
}

const std::string kBudget = "Quarterly budget review", kLunch = "Lunch on Friday",
                  kZephyr = "Project Zephyr kickoff", kReply = "Re: Quarterly budget review",
                  kNews = "Old newsletter";

class SearchKnown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    store_ = new BuiltStore(KnownStore(), folder_->path + "/known.pst");
    index_ = OpenIndex(folder_->path + "/index.sqlite").release();
    Add(index_, store_->path);
  }
  static void TearDownTestSuite() {
    delete index_;
    delete store_;
    delete folder_;
  }
  static TempFolder* folder_;
  static BuiltStore* store_;
  static SearchIndex* index_;
};
TempFolder* SearchKnown::folder_ = nullptr;
BuiltStore* SearchKnown::store_ = nullptr;
SearchIndex* SearchKnown::index_ = nullptr;

TEST_F(SearchKnown, EachQueryFormFindsExactlyItsItems) {
  using Set = std::multiset<std::string>;
  const struct {
    const char* query;
    Set expected;
  } cases[] = {
      {"budget", {kBudget, kReply}},
      {"BUDGET Review", {kBudget, kReply}},
      {"\"review budget\"", {kReply}},          // a phrase keeps its order
      {"\"budget review\"", {kBudget, kReply}},
      {"spreadsheet", {kBudget}},               // plain body
      {"cafe bakery", {kLunch}},                // HTML as text, accents dropped, entities read
      {"café", {kLunch}},
      {"hiddenscriptword", {}},                 // script, style and comments are no text
      {"commentword", {}},
      {"color", {}},
      {"milestones staffing", {kZephyr}},       // RTF body
      {"xlsx", {kBudget}},                      // attachment name
      {"quarterly", {kBudget, kReply, kNews}},
      {"subject:quarterly", {kBudget, kReply}},
      {"subject:\"budget review\"", {kBudget, kReply}},
      {"from:alice", {kBudget, kReply}},
      {"from:alice@example.com", {kBudget, kReply}},
      {"from:\"Carol White\"", {kLunch}},
      {"from:news@list.example", {kNews}},
      {"to:carol", {kZephyr}},
      {"to:bob@example.org", {kBudget, kReply}},
      {"has:attachment", {kBudget}},
      {"has:attachment review", {kBudget}},
      {"before:2021-01-01", {kZephyr, kNews}},
      {"after:2021-03-16", {kReply, kLunch}},
      {"after:2021-01-01 before:2021-06-01", {kBudget, kReply}},
      {"folder:projects", {kZephyr}},
      {"folder:inbox", {kBudget, kLunch, kZephyr}},  // a folder below Inbox too
      {"folder:\"sent items\"", {kReply}},
      {"inbox", {}},                            // a plain word is not looked for in folders
      {"budget lunch", {}},                     // terms are joined by AND
      {"nosuchword", {}},
      // What FTS5 would read as syntax is a word to look for.
      {"budget OR lunch", {}},
      {"NEAR(budget lunch)", {}},
      {"bud*", {}},
      {"-budget", {kBudget, kReply}},
      {"budget \"", {kBudget, kReply}},         // an empty phrase is dropped
      {"budget \u2014 \u00bb\u2605", {kBudget, kReply}},  // and so is pasted punctuation
      {"\"unbalanced budget", {}},
      {"subject:budget) OR (from:carol", {}},
      {"'; DROP TABLE items; --", {}},
      {"x:budget", {}},                         // no such field: the word "x budget"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = Subjects(*index_, c.query);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected);
  }
  // The index still answers after them.
  EXPECT_EQ(Subjects(*index_, "budget")->size(), 2u);
}

TEST_F(SearchKnown, QueriesThatCannotBeReadAreUsageErrors) {
  const std::string refused[] = {"\"", "*", "-", "'", "\"\"", "\u2014 \u3001", "subject:", "has:nothing",
                                 "before:2021-13-01", "after:21-01-01", "before:2021-02-30",
                                 std::string(10 << 20, 'a'), std::string(200, ' ') + "x "
                                                                 + std::string(4000, 'y')};
  for (const std::string& q : refused) {
    SCOPED_TRACE(q.substr(0, 40));
    EXPECT_FALSE(Subjects(*index_, q).has_value());
  }
  std::string many;
  for (int i = 0; i < 65; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_FALSE(Subjects(*index_, many).has_value());
}

TEST_F(SearchKnown, HitsAreNewestFirstWithMarkedSnippetsAndPages) {
  SearchResult r;
  Subjects(*index_, "quarterly", &r);
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0].subject, kReply);
  EXPECT_EQ(r.hits[1].subject, kBudget);
  EXPECT_EQ(r.hits[2].subject, kNews);
  EXPECT_EQ(r.hits[1].from, "Alice Smith <alice@example.com>");
  EXPECT_EQ(r.hits[1].to, "Bob Jones <bob@example.org>");
  EXPECT_EQ(r.hits[1].folder, "Top of Personal Folders/Inbox");
  EXPECT_EQ(r.hits[1].date, 1615802400);
  EXPECT_TRUE(r.hits[1].hasAttachment);
  EXPECT_NE(r.hits[1].key, 0u);
  EXPECT_NE(r.hits[2].snippet.find("This \x01quarterly\x02 letter"), std::string::npos)
      << r.hits[2].snippet;

  SearchQuery page;
  page.text = "quarterly";
  page.offset = 1;
  page.limit = 1;
  ASSERT_TRUE(index_->Search(page, &r).ok());
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].subject, kBudget);
  EXPECT_EQ(r.total, 3u);
  page.offset = 10;
  ASSERT_TRUE(index_->Search(page, &r).ok());
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.total, 3u);
}

// A second run finds the store by its hash and reads nothing; a changed
// store at the same path is read anew and replaces what it held; a run
// stopped half way leaves the store to be read again whole.
TEST(Search, KnownStoresChangedStoresAndStoppedRuns) {
  TempFolder dir;
  BuiltStore store(KnownStore(), dir.path + "/s.pst");
  auto index = OpenIndex(dir.path + "/i.sqlite");
  const IndexedStore first = Add(index.get(), store.path);
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(first.items, 5u);
  EXPECT_EQ(first.sha256.size(), 64u);
  uint64_t calls = 0;
  IndexedStore again;
  ASSERT_TRUE(index->AddStore(AccessTo(store.path),
                              [&](uint64_t, uint64_t) { return ++calls, true; }, &again)
                  .ok());
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(again.sha256, first.sha256);
  EXPECT_EQ(Subjects(*index, "budget")->size(), 2u);

  StoreDesc changed = KnownStore();
  changed.folders[2].messages.push_back(Mail("Extra budget note", "Dan", "dan@example.com", {},
                                             1600000000));
  BuiltStore rebuilt(changed, store.path);
  const IndexedStore anew = Add(index.get(), store.path);
  EXPECT_TRUE(anew.fresh);
  EXPECT_NE(anew.sha256, first.sha256);
  EXPECT_EQ(*Subjects(*index, "budget"),
            (std::multiset<std::string>{kBudget, kReply, "Extra budget note"}));
  ASSERT_EQ(index->Stores().size(), 1u);

  // Stopped after two items: kept incomplete, then read whole.
  auto other = OpenIndex(dir.path + "/j.sqlite");
  IndexedStore stopped;
  const Status s = other->AddStore(
      AccessTo(store.path), [](uint64_t done, uint64_t) { return done < 2; }, &stopped);
  EXPECT_EQ(s.code, StatusCode::kInterrupted);
  EXPECT_TRUE(other->Stores().empty());
  const IndexedStore whole = Add(other.get(), store.path);
  EXPECT_TRUE(whole.fresh);
  EXPECT_EQ(whole.items, 6u);
  EXPECT_EQ(Subjects(*other, "budget")->size(), 3u);
}

// Two stores searched together, their hits newest first across both; the
// second store's item has the date of the first one's oldest (the same id
// asked for twice).
TEST(Search, TwoStoresInOneIndex) {
  TempFolder dir;
  BuiltStore a(KnownStore(), dir.path + "/a.pst");
  StoreDesc other;
  other.folders.push_back(
      Folder{0, "Inbox", "IPF.Note", false, {},
             {Mail("Invoice 4711 budget", "Erin", "erin@example.com", {}, 1546340400)}, {}});
  BuiltStore b(other, dir.path + "/b.pst");
  auto index = OpenIndex(dir.path + "/i.sqlite");
  const IndexedStore sa = Add(index.get(), a.path), sb = Add(index.get(), b.path);
  ASSERT_EQ(index->Stores().size(), 2u);
  SearchResult r;
  EXPECT_EQ(*Subjects(*index, "budget", &r),
            (std::multiset<std::string>{kBudget, kReply, "Invoice 4711 budget"}));
  ASSERT_EQ(r.hits.size(), 3u);
  EXPECT_EQ(r.hits[0].subject, kReply);
  EXPECT_EQ(r.hits[1].storeSha256, sa.sha256);
  EXPECT_EQ(r.hits[2].storeSha256, sb.sha256);
  EXPECT_EQ(*Subjects(*index, "before:2019-01-02"),
            (std::multiset<std::string>{kNews, "Invoice 4711 budget"}));
  Subjects(*index, "4711", &r);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].storeSha256, sb.sha256);
  EXPECT_EQ(r.hits[0].number, 0u);
}

// The viewer searches while a store is added: searches on another thread
// answer (the items written so far) and the store ends whole.
TEST(Search, SearchesWhileAStoreIsAdded) {
  TempFolder dir;
  StoreDesc d = KnownStore();
  for (int i = 0; i < 400; ++i)
    d.folders[2].messages.push_back(
        Mail("Filler " + std::to_string(i) + " budget", "F", "f@example.com", {}, 1500000000 + i));
  BuiltStore store(d, dir.path + "/s.pst");
  auto index = OpenIndex(dir.path + "/i.sqlite");
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::thread searcher([&] {
    while (!done.load()) {
      SearchQuery q;
      q.text = "budget";
      SearchResult r;
      (index->Search(q, &r).ok() ? answered : failed)++;
    }
  });
  const IndexedStore added = Add(index.get(), store.path);
  done = true;
  searcher.join();
  EXPECT_EQ(added.items, 405u);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(Subjects(*index, "budget")->size(), 402u);
}

// An item of 10 MB of text and a subject full of FTS5 and SQL syntax: the
// body is indexed up to its bound, the subject is text.
TEST(Search, HostileItemsAreBoundedText) {
  TempFolder dir;
  Message big = Mail("NEAR( \"quoted\" OR * -x ' \x01marks\x02 ;DROP", "M", "m@example.com", {},
                     1600000000);
  big.body = "firstword " + std::string(10 << 20, 'z') + " lastword";
  StoreDesc d;
  d.folders.push_back(Folder{0, "Inbox", "IPF.Note", false, {}, {big}, {}});
  BuiltStore store(d, dir.path + "/h.pst");
  auto index = OpenIndex(dir.path + "/i.sqlite");
  Add(index.get(), store.path);
  EXPECT_EQ(Subjects(*index, "firstword")->size(), 1u);
  EXPECT_TRUE(Subjects(*index, "lastword")->empty());
  SearchResult r;
  Subjects(*index, "subject:marks", &r);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].subject.find('\x01'), std::string::npos);  // the store's own marks go
  EXPECT_NE(r.hits[0].snippet.find("\x01marks\x02"), std::string::npos) << r.hits[0].snippet;
  EXPECT_EQ(Subjects(*index, "\"quoted\" drop")->size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/i.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The commands: index (twice: the second reads nothing), search as JSON
// lines, and a query that cannot be read.
TEST(Search, IndexAndSearchCommands) {
  TempFolder dir;
  BuiltStore store(KnownStore(), dir.path + "/s.pst");
  const std::string index = dir.path + "/i.sqlite";
  CliResult r = RunCli({"index", "--quiet", "--jobs", "2", "--index", index, store.path});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunCli({"index", "--index", index, store.path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("5 items already in the index"), std::string::npos) << r.err;
  r = RunCli({"search", "--index", index, "--format", "jsonl", "from:alice", "budget"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> hits;
  for (std::string l; std::getline(lines, l);) hits.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["subject"], kReply);
  EXPECT_EQ(hits[0]["date"], "2021-03-16T10:00:00Z");
  EXPECT_EQ(hits[1]["attachment"], true);
  EXPECT_EQ(r.err, "2 hits\n");
  r = RunCli({"search", "--index", index, "before:yesterday"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("YYYY-MM-DD"), std::string::npos) << r.err;
  r = RunCli({"search", "budget"});
  EXPECT_EQ(r.code, 2);
  r = RunCli({"index", "--index", index, dir.path + "/missing.pst"});
  EXPECT_EQ(r.code, 3) << r.err;
}

// Every sample that opens is indexed, and the first listed subject of each
// is found as a phrase among its subject's hits.
TEST(Search, SamplesIndexAndTheirSubjectsAreFound) {
  REQUIRE_SAMPLES();
  TempFolder dir;
  std::map<std::string, std::string> known = KnownSamplePasswords();
  known["unicode-18-messages-password-unknown.pst"] = "Password1";
  auto index = OpenIndex(dir.path + "/i.sqlite");
  int searched = 0;
  size_t indexed = 0;
  for (const std::string& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    StoreAccess access = AccessTo(SamplePath(name));
    if (known.count(name)) {
      WriteWholeFile(dir.path + "/pw", known.at(name) + "\n");
      access.passwordFile = dir.path + "/pw";
    }
    IndexedStore added;
    const Status s = index->AddStore(access, nullptr, &added);
    const bool refused = name.rfind("bad-", 0) == 0 || name.find("password-unknown") != std::string::npos;
    if (refused && !s.ok()) continue;
    ASSERT_TRUE(s.ok()) << s.message;
    ++indexed;
    std::vector<std::string> args = {"list", "--format", "jsonl", SamplePath(name)};
    if (known.count(name)) args.insert(args.begin() + 1, {"--password-file", dir.path + "/pw"});
    const CliResult listing = RunCli(args);
    std::istringstream lines(listing.out);
    uint64_t count = 0;
    std::optional<std::pair<uint64_t, std::string>> first;
    for (std::string l; std::getline(lines, l); ++count) {
      const auto j = nlohmann::json::parse(l);
      const std::string subject = j["subject"];
      bool word = false;
      for (unsigned char c : subject) word = word || std::isalnum(c) || c >= 0x80;
      if (!first && word && subject.find('"') == std::string::npos && subject.size() < 200)
        first = {j["item"].get<uint64_t>(), subject};
    }
    EXPECT_EQ(added.items, count);
    if (!first) continue;
    SCOPED_TRACE(first->second);
    SearchQuery q;
    q.text = "subject:\"" + first->second + "\"";
    q.limit = 1000;
    SearchResult r;
    ASSERT_TRUE(index->Search(q, &r).ok());
    bool found = false;
    for (const SearchHit& h : r.hits)
      found = found || (h.storeSha256 == added.sha256 && h.number == first->first);
    EXPECT_TRUE(found);
    ++searched;
  }
  EXPECT_GT(searched, 20);
  // A store refused (its password, its header) leaves nothing behind.
  EXPECT_EQ(index->Stores().size(), indexed);
}

}  // namespace
