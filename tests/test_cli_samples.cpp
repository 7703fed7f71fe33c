// `pstfilter list` end to end on the real sample stores: exit codes of every
// sample, password sources, the terminal prompt, chunked reads with a saved
// and restored position, JSON lines and CSV that parse, and agreement with
// pff-tools (pypff) on each listed message's subject, sender and folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "text/output_format.h"
#include "session/session.h"
#include "streams/store_header.h"
#include "test_cli_run.h"
#include "test_support.h"
#include "base/utf.h"

namespace {

// The open/read loop of the filter is built when its source is present;
// until then every store answers "unreadable" and these tests do not apply.
#define REQUIRE_LISTING()                                                                     \
  do {                                                                                        \
    REQUIRE_SAMPLES();                                                                        \
    if (!std::filesystem::exists(std::string(PST_SOURCE_DIR) + "/src/frame/stream_open.cpp")) \
      GTEST_SKIP() << "the filter's listing is not built yet";                                \
  } while (0)

// Passwords of the samples whose password is known (see the samples' README).
const std::map<std::string, std::string>& KnownPasswords() {
  static const std::map<std::string, std::string> m = {
      {"ansi-294-messages-password.pst", "pass12345"},
      {"ansi-empty-password.pst", "test"},
      {"unicode-empty-password.pst", "test"},
      {"unicode-noencoding-password.pst", "quickquick"},
      {"unicode-cyclic-password.pst", "quickquick"},
  };
  return m;
}

bool PasswordUnknown(const std::string& name) {
  return name.find("password-unknown") != std::string::npos;
}

// The checker beside the tests: validates JSON lines and CSV output and
// compares a listing with what pypff reads from the same store.
const char kChecker[] = R"PY(
import csv, json, sys

KEYS = ["item", "key", "path", "name", "sender", "to", "cc", "subject", "contact_name",
        "size", "delivered", "submitted", "modified", "importance", "sensitivity",
        "status", "flags", "display_kind", "kind", "entry_id"]
KINDS = {"note", "contact", "appointment", "sticky", "task", "activity"}


def load_jsonl(path):
    rows = []
    with open(path, "rb") as fh:
        for raw in fh:
            rows.append(json.loads(raw.decode("utf-8")))  # strict UTF-8
    return rows


def check(path):
    rows = load_jsonl(path)
    for n, r in enumerate(rows):
        assert list(r.keys()) == KEYS, r.keys()
        assert r["item"] == n, (n, r["item"])
        assert isinstance(r["key"], int) and (r["key"] & 0x1F) == 4, r["key"]
        assert isinstance(r["path"], list) and len(r["path"]) >= 1
        assert r["name"].endswith(".msg"), r["name"]
        assert r["kind"] in KINDS, r["kind"]
        assert len(r["entry_id"]) == 48 and r["entry_id"].startswith("00000000"), r["entry_id"]
        assert int(r["entry_id"][40:48], 16) == int.from_bytes(r["key"].to_bytes(4, "big"), "little")
        for t in ("delivered", "submitted", "modified"):
            assert r[t] is None or (r[t].endswith("Z") and r[t][10] == "T"), r[t]
    print("rows", len(rows))


def check_csv(csv_path, jsonl_path):
    rows = load_jsonl(jsonl_path)
    with open(csv_path, newline="", encoding="utf-8") as fh:
        table = list(csv.reader(fh))
    assert table[0] == KEYS, table[0]
    assert len(table) - 1 == len(rows), (len(table) - 1, len(rows))
    for line, r in zip(table[1:], rows):
        want = []
        for k in KEYS:
            v = r[k]
            want.append("/".join(v) if k == "path" else "" if v is None else str(v))
        assert line == want, (line, want)
    print("rows", len(rows))


def strip_marker(s):
    return s[2:] if s.startswith("\x01") else s


def pff(store, jsonl_path, threshold):
    import pypff
    rows = load_jsonl(jsonl_path)
    f = pypff.file()
    f.open(store)
    msgs = {}

    def text(entries, tag):
        try:
            for e in entries:
                if e.entry_type == tag:
                    return e.data_as_string or ""
        except (IOError, OSError):
            pass
        return ""

    unreadable = {}  # folder path -> messages pypff could not read there

    def walk(folder, path, depth, seen):
        if folder is None or depth > 64 or folder.identifier in seen:
            return
        seen.add(folder.identifier)
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
                entries = m.get_record_set(0).entries if m.number_of_record_sets else []
                msgs[m.identifier] = (strip_marker(text(entries, 0x0037)), text(entries, 0x0042),
                                      path, folder.identifier)
            except (IOError, OSError):
                key = tuple(p or "No Name" for p in path)
                unreadable[key] = unreadable.get(key, 0) + 1
        for i in range(folder.number_of_sub_folders):
            try:
                sub = folder.get_sub_folder(i)
            except (IOError, OSError):
                continue
            walk(sub, path + [sub.name or ""], depth + 1, seen)

    walk(f.get_root_folder(), [], 0, set())
    listed = set()
    compared = 0
    for r in rows:
        key = r["key"]
        listed.add(key)
        if key not in msgs:
            # pypff fails on some messages (unsupported table values); each
            # such failure in the message's folder explains one.
            where = tuple(r["path"][1:])
            if unreadable.get(where, 0) > 0:
                unreadable[where] -= 1
                print("NOTFOUND", key, "pypff-unreadable", "/".join(where))
            else:
                print("NOTFOUND", key, "unexplained")
            continue
        subject, sender, path, folder = msgs[key]
        compared += 1
        def same(ours, theirs):
            # The contents table holds at most 258 units of a text.
            return ours == theirs or (len(ours) >= 250 and theirs.startswith(ours[:-1]))
        # Contacts carry no subject field (their name is in contact_name).
        if r["kind"] != "contact" and not same(r["subject"], subject):
            print("DIFF", key, "subject", repr(r["subject"]), repr(subject))
        if not same(r["sender"], sender):
            print("DIFF", key, "sender", repr(r["sender"]), repr(sender))
        if r["path"][1:] != [p or "No Name" for p in path]:
            print("DIFF", key, "path", repr(r["path"][1:]), repr(path))
    first_message = min(msgs) if msgs else 0
    for key, (subject, sender, path, folder) in sorted(msgs.items()):
        if key in listed:
            continue
        # Folders the walk never takes: below the first-folder index, or met
        # after the first message node in NID order.
        why = "low-index" if (folder >> 5) < threshold else \
              "after-first-message" if folder > first_message else "unexplained"
        print("UNLISTED", key, folder, why)
    print("SUMMARY listed=%d compared=%d pypff=%d" % (len(rows), compared, len(msgs)))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "check":
        check(sys.argv[2])
    elif cmd == "csv":
        check_csv(sys.argv[2], sys.argv[3])
    elif cmd == "pff":
        pff(sys.argv[2], sys.argv[3], int(sys.argv[4]))
)PY";

const std::string& CheckerPath() {
  static const std::string path = [] {
    std::string p = TempPath("checker.py");
    WriteWholeFile(p, kChecker);
    return p;
  }();
  return path;
}

CliResult RunChecker(const std::vector<std::string>& args) {
  std::vector<std::string> a = {CheckerPath()};
  a.insert(a.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/python3", a);
}

// Writes `text` to a temporary file that goes away with the object.
struct TempFile {
  explicit TempFile(const std::string& text, const std::string& stem = "data")
      : path(TempPath(stem)) {
    WriteWholeFile(path, text);
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

// `pstfilter list` of a sample, with its password from a file when known.
CliResult List(const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"list"};
  auto pw = KnownPasswords().find(name);
  std::unique_ptr<TempFile> file;
  if (pw != KnownPasswords().end()) {
    file = std::make_unique<TempFile>(pw->second + "\n", "pw");
    args.insert(args.end(), {"--password-file", file->path});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(SamplePath(name));
  return RunCli(args);
}

size_t Lines(const std::string& s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(ListSamples, EverySampleListsOrIsRefusedWithItsCode) {
  REQUIRE_LISTING();
  for (const auto& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    CliResult r = List(name, {"--format", "jsonl"});
    ASSERT_GE(r.code, 0) << "killed by a signal";
    if (name == "bad-html-page-named-pst.pst" || name == "bad-mbox-text-named-pst.pst") {
      EXPECT_EQ(r.code, 3);
      EXPECT_NE(r.err.find("not a PST/OST store"), std::string::npos) << r.err;
    } else if (name.rfind("bad-", 0) == 0) {
      // Damaged stores: what can be read, or a refusal that says why.
      EXPECT_TRUE(r.code == 0 || r.code == 3) << r.code << " " << r.err;
      if (r.code == 3) {
        EXPECT_NE(r.err.find("unreadable"), std::string::npos) << r.err;
      }
    } else if (PasswordUnknown(name)) {
      EXPECT_EQ(r.code, 4);
      EXPECT_NE(r.err.find("protected by a password"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    if (r.code == 0 && !r.out.empty()) {
      TempFile listing(r.out, "listing.jsonl");
      CliResult c = RunChecker({"check", listing.path});
      EXPECT_EQ(c.code, 0) << c.err;
      EXPECT_EQ(c.out, "rows " + std::to_string(Lines(r.out)) + "\n");
    }
  }
}

TEST(ListSamples, PasswordFromFileAndStdin) {
  REQUIRE_LISTING();
  const std::string store = SamplePath("ansi-294-messages-password.pst");
  TempFile right("pass12345\r\n", "pw"), wrong("pass1234\n", "pw"), empty("", "pw");
  CliResult ok = RunCli({"list", "--format", "jsonl", "--password-file", right.path, store});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_GT(Lines(ok.out), 200u);

  struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* message;
  } cases[] = {
      {{"--password-stdin"}, "pass12345\n", 0, ""},
      {{"--password-stdin"}, "pass12345", 0, ""},                        // no line end
      {{"--password-stdin"}, "nope\npass12345\n", 4, "wrong password"},  // first line only
      {{"--password-file", wrong.path}, "", 4, "wrong password"},
      {{"--password-file", empty.path}, "", 4, "wrong password"},
      {{}, "pass12345\n", 4, "protected by a password"},  // stdin is not a terminal
      {{"--skip-password-check"}, "", 0, ""},
      {{"--skip-password-check", "--password-file", wrong.path}, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + (c.args.empty() ? "" : c.args[0]));
    std::vector<std::string> args = {"list", "--format", "jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(store);
    CliResult r = RunCli(args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.out, ok.out);
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("pass12345"), std::string::npos);
    }
  }
  // A store whose password nobody knows opens only with the test waived.
  for (const char* name :
       {"unicode-18-messages-password-unknown.pst", "ansi-73-messages-password-unknown.pst"}) {
    SCOPED_TRACE(name);
    TempFile guess("guess\n", "pw");
    EXPECT_EQ(RunCli({"list", "--password-file", guess.path, SamplePath(name)}).code, 4);
    CliResult waived =
        RunCli({"list", "--format", "jsonl", "--skip-password-check", SamplePath(name)});
    EXPECT_EQ(waived.code, 0) << waived.err;
    EXPECT_GT(Lines(waived.out), 0u);
  }
}

TEST(ListSamples, PromptOnTheTerminal) {
  REQUIRE_LISTING();
  const std::string store = SamplePath("unicode-cyclic-password.pst");
  {
    // Wrong twice, right the third time; nothing typed is echoed.
    PtySession s({"list", "--format", "jsonl", store});
    ASSERT_TRUE(s.WaitFor("password for")) << s.output();
    s.Type("first-wrong\n");
    ASSERT_TRUE(s.WaitFor("wrong password, try again")) << s.output();
    ASSERT_TRUE(s.WaitFor("password for"));
    s.Type("second-wrong\n");
    ASSERT_TRUE(s.WaitFor("password for"));
    s.Type("quickquick\n");
    EXPECT_EQ(s.Finish(), 0) << s.output();
    EXPECT_NE(s.output().find("\"kind\":"), std::string::npos);
    EXPECT_EQ(s.output().find("first-wrong"), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("quickquick\r"), std::string::npos) << s.output();
  }
  {
    // Three wrong answers use up the tries.
    PtySession s({"list", store});
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.WaitFor("password for")) << s.output();
      s.Type("nope\n");
    }
    EXPECT_EQ(s.Finish(), 4);
    EXPECT_NE(s.output().find("no tries left"), std::string::npos) << s.output();
  }
  {
    // A terminal gets the table by default, and no progress line on top of
    // it; a terminal that gives no width gets 80 columns, the folder cut
    // from its front.
    PtySession s({"list", SamplePath("unicode-6-messages.pst")});
    EXPECT_EQ(s.Finish(), 0);
    EXPECT_EQ(s.output().rfind("ITEM  KIND", 0), 0u) << s.output();
    EXPECT_NE(s.output().find(" ...essages\r\n"), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("items listed"), std::string::npos);
    std::istringstream lines(s.output());
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(DisplayWidth(line.substr(0, line.find('\r'))), 80u) << line;
  }
  {
    // End of input at the prompt cancels.
    PtySession s({"list", store});
    ASSERT_TRUE(s.WaitFor("password for")) << s.output();
    s.Type("\x04");
    EXPECT_EQ(s.Finish(), 4);
    EXPECT_NE(s.output().find("cancelled"), std::string::npos) << s.output();
  }
}

TEST(ListSamples, ChunkedReadsGiveTheSameListing) {
  REQUIRE_LISTING();
  for (const char* name : {"unicode-mixed-59-items.pst", "ansi-294-messages-password.pst",
                           "ost-unicode-92-items.ost", "ost4k-outlook-com.ost"}) {
    SCOPED_TRACE(name);
    CliResult whole = List(name, {"--format", "jsonl"});
    ASSERT_EQ(whole.code, 0) << whole.err;
    ASSERT_GT(Lines(whole.out), 0u);
    for (const char* n : {"1", "7", "1000"}) {
      SCOPED_TRACE(n);
      CliResult chunked = List(name, {"--format", "jsonl", "--chunk", n, "--verbose"});
      EXPECT_EQ(chunked.code, 0) << chunked.err;
      EXPECT_EQ(chunked.out, whole.out);
      // With one item per read there is one read per item and one for the end.
      if (std::string(n) == "1") {
        EXPECT_NE(chunked.err.find(" items in " + std::to_string(Lines(whole.out) + 1) + " reads"),
                  std::string::npos)
            << chunked.err;
      }
    }
  }
}

// Everything the sink saw of each item, run numbers and labels included.
std::string Describe(const ListedItem& item) {
  std::string s;
  for (const auto& p : item.nameParts) s += Utf8FromUtf16(p) + "|";
  for (const FieldValue& f : item.fields) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%d %u %.17g %u:%u %d %u %u]", f.kind, f.number, f.time,
                  f.key.high, f.key.low, f.labelled, f.label, f.run);
    s += Utf8FromUtf16(f.text) + buf;
  }
  return s;
}

std::vector<std::string> SessionListing(const std::string& name, uint32_t chunk, uint64_t* reads) {
  SessionOptions o;
  auto pw = KnownPasswords().find(name);
  if (pw != KnownPasswords().end()) o.password.fixed = pw->second;
  HostSession s(o);
  std::string error;
  EXPECT_TRUE(s.Load(&error)) << error;
  StoreRecognition rec;
  EXPECT_TRUE(RecognizeStore(SamplePath(name), &rec, &error));
  EXPECT_EQ(s.Open(SamplePath(name), rec.format, &error), StatusOk) << error;
  s.sink().recordCalls = false;
  s.DeclareSection();
  EXPECT_TRUE(s.ReadAll(chunk, &error)) << error;
  *reads = s.reads();
  EXPECT_EQ(s.sink().endMarks, 1);
  EXPECT_EQ(s.readsAhead(), chunk == 0 ? 0u : s.reads() - 1);
  std::vector<std::string> out;
  for (const auto& item : s.sink().items) out.push_back(Describe(item));
  return out;
}

TEST(ListSamples, ChunksRestoreTheSameItemsAndRunNumbers) {
  REQUIRE_LISTING();
  for (const char* name : {"ansi-294-messages-password.pst", "ost4k-outlook-com.ost"}) {
    SCOPED_TRACE(name);
    uint64_t reads = 0;
    std::vector<std::string> whole = SessionListing(name, 0, &reads);
    EXPECT_EQ(reads, 1u);
    ASSERT_GT(whole.size(), 100u);
    for (uint32_t chunk : {1u, 7u, 1000u}) {
      SCOPED_TRACE(chunk);
      std::vector<std::string> chunked = SessionListing(name, chunk, &reads);
      EXPECT_EQ(reads, whole.size() / chunk + 1);
      ASSERT_EQ(chunked.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(chunked[i], whole[i]) << i;
    }
  }
}

TEST(ListSamples, CsvAndTableCarryTheSameItems) {
  REQUIRE_LISTING();
  for (const char* name : {"unicode-all-item-kinds.pst", "unicode-msg-in-msg-japanese-folders.pst",
                           "unicode-72-contacts.pst", "ansi-294-messages-password.pst"}) {
    SCOPED_TRACE(name);
    CliResult jsonl = List(name, {"--format", "jsonl"});
    CliResult csv = List(name, {"--format=csv"});
    CliResult table = List(name, {"--format", "table"});
    ASSERT_EQ(jsonl.code, 0);
    ASSERT_EQ(csv.code, 0);
    ASSERT_EQ(table.code, 0);
    TempFile j(jsonl.out, "l.jsonl"), c(csv.out, "l.csv");
    CliResult check = RunChecker({"csv", c.path, j.path});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(Lines(table.out), Lines(jsonl.out) + 1);  // a header line
    // Not a terminal: JSON lines by default.
    EXPECT_EQ(List(name).out, jsonl.out);
  }
}

TEST(ListSamples, AnsiStoreInACodePage) {
  REQUIRE_LISTING();
  const std::string name = "ansi-294-messages-password.pst";
  CliResult plain = List(name, {"--format", "jsonl"});
  CliResult cp1252 = List(name, {"--format", "jsonl", "--codepage", "1252", "--verbose"});
  CliResult cp932 =
      List(name, {"--format", "jsonl", "--codepage", "932", "--verbose", "--chunk", "7"});
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(cp1252.code, 0) << cp1252.err;
  ASSERT_EQ(cp932.code, 0) << cp932.err;
  EXPECT_NE(cp1252.err.find("bytes of code page 1252"), std::string::npos) << cp1252.err;
  EXPECT_NE(cp932.err.find("bytes of code page 932"), std::string::npos) << cp932.err;
  EXPECT_EQ(Lines(cp1252.out), Lines(plain.out));
  EXPECT_EQ(Lines(cp932.out), Lines(plain.out));
  for (const CliResult* r : {&cp1252, &cp932}) {
    TempFile f(r->out, "cp.jsonl");
    CliResult check = RunChecker({"check", f.path});
    EXPECT_EQ(check.code, 0) << check.err;  // valid UTF-8 and JSON
  }
  // A Unicode store emits UTF-16 whatever the host asks for.
  CliResult uni = List("unicode-6-messages.pst", {"--codepage", "932", "--verbose"});
  EXPECT_EQ(uni.code, 0);
  EXPECT_NE(uni.err.find("UTF-16 units"), std::string::npos) << uni.err;
  EXPECT_EQ(uni.out, List("unicode-6-messages.pst").out);
}

// First-folder index of the walk: 1024 for personal stores, 256 for OST and
// 4 KiB-page stores.
int FirstFolderIndex(const std::string& path) {
  StoreRecognition rec;
  if (!RecognizeStore(path, &rec, nullptr)) return 1024;
  bool ost = rec.format == PST_FORMAT_UNICODE4K || rec.wVerClient == 11 || rec.wVerClient == 12;
  return ost ? 256 : 1024;
}

TEST(ListSamples, AgreesWithPffOnSubjectSenderAndFolder) {
  REQUIRE_LISTING();
  if (access("/usr/bin/python3", X_OK) != 0 ||
      RunProgram("/usr/bin/python3", {"-c", "import pypff"}).code != 0)
    GTEST_SKIP() << "pypff is not installed";
  for (const auto& name : AllSampleNames()) {
    if (name.rfind("bad-", 0) == 0) continue;
    SCOPED_TRACE(name);
    // pypff reads stores whatever their password; so does the filter with
    // the test waived.
    std::vector<std::string> extra = {"--format", "jsonl"};
    if (PasswordUnknown(name)) extra.push_back("--skip-password-check");
    CliResult r = List(name, extra);
    ASSERT_EQ(r.code, 0) << r.err;
    TempFile listing(r.out, "pff.jsonl");
    CliResult cmp = RunChecker({"pff", SamplePath(name), listing.path,
                                std::to_string(FirstFolderIndex(SamplePath(name)))});
    ASSERT_EQ(cmp.code, 0) << cmp.err;
    std::istringstream lines(cmp.out);
    for (std::string line; std::getline(lines, line);) {
      // Every listed message is one pypff knows, with the same subject,
      // sender and folder path; messages left out lie in folders the walk
      // does not take.
      EXPECT_EQ(line.rfind("DIFF", 0), std::string::npos) << line;
      EXPECT_EQ(line.find("unexplained"), std::string::npos) << line;
    }
    EXPECT_NE(cmp.out.find("SUMMARY"), std::string::npos);
  }
}

}  // namespace
