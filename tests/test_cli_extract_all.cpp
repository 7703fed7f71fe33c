// `pstfilter extract --all` run as a child process on stores made by the
// store builder: the tree, the manifest and the summary checked by a Python
// reader of their own; the same files for every --jobs; --resume; hostile
// names and symbolic links in DIR; an interrupt mid-run; the progress bar;
// --known-named-only.  Below them the pieces the command is made of (SHA-256,
// safe folder names, the tree's naming, manifest lines) and sessions that
// extract on two threads at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/line_reader.h"
#include "export/extract_item.h"
#include "export/file_names.h"
#include "storage/gsf_storage.h"
#include "export/manifest.h"
#include "ole_oracle.h"
#include "export/output_tree.h"
#include "export/progress_bar.h"
#include "export/worker_pool.h"
#include "session/session.h"
#include "base/digests.h"
#include "streams/store_header.h"
#include "storebuild.h"
#include "temp_folder.h"
#include "test_support.h"
#include "test_cli_run.h"

namespace {

namespace fs = std::filesystem;
using pstbuild::Attachment;
using pstbuild::Folder;
using pstbuild::Message;
using pstbuild::StoreDesc;

struct BuiltStore {
  explicit BuiltStore(const StoreDesc& desc) : path(TempPath("all.pst")) {
    std::string error;
    EXPECT_TRUE(pstbuild::BuildStoreFile(desc, path, nullptr, &error)) << error;
  }
  explicit BuiltStore(const pstbuild::SynthOptions& synth) : path(TempPath("synth.pst")) {
    std::string error;
    EXPECT_TRUE(pstbuild::BuildSynth(synth, path, nullptr, &error)) << error;
  }
  ~BuiltStore() { unlink(path.c_str()); }
  std::string path;
};

Message Note(const std::string& subject, uint64_t delivered = 0) {
  Message m;
  m.subject = subject;
  m.senderName = "Alice Archer";
  m.senderEmail = "alice@example.com";
  m.body = "Body of " + subject + "\n";
  m.deliveryTime = delivered;
  m.submitTime = 132000000000000000ull;
  pstbuild::Recipient r;
  r.displayName = "Bob Baker";
  r.email = "bob@example.com";
  m.recipients.push_back(r);
  return m;
}

Folder MakeFolder(const std::string& name, std::vector<Message> messages,
                  std::vector<Folder> subfolders = {}) {
  Folder f;
  f.name = name;
  f.messages = std::move(messages);
  f.subfolders = std::move(subfolders);
  return f;
}

// Inbox with a report (file attachment, an attached message holding one
// more), "Lunch" and two "Same / name"; Inbox/Projects/2024 and Archive,
// whose "Lunch" is not the Inbox's.
StoreDesc TreeStore() {
  Message report = Note("Quarterly report", 132500000000000000ull);
  Attachment file;
  file.filename = "NUMBERS.TXT";
  file.longFilename = "numbers.txt";
  file.data = {'1', '2', '3'};
  report.attachments.push_back(file);
  auto inner = std::make_shared<Message>(Note("Inner"));
  Attachment innerAttachment;
  innerAttachment.method = Attachment::kEmbedded;
  innerAttachment.embedded = std::make_shared<Message>(Note("Innermost"));
  inner->attachments.push_back(innerAttachment);
  Attachment embedded;
  embedded.method = Attachment::kEmbedded;
  embedded.embedded = inner;
  report.attachments.push_back(embedded);
  Message onlyModified = Note("Only modified");
  onlyModified.submitTime = 0;
  onlyModified.modificationTime = 131000000000000000ull;
  StoreDesc d;
  d.folders.push_back(
      MakeFolder("Inbox", {report, Note("Lunch"), Note("Same / name"), Note("Same / name")},
                 {MakeFolder("Projects", {Note("Plan")},
                             {MakeFolder("2024", {Note("Kickoff"), onlyModified})})}));
  d.folders.push_back(MakeFolder("Archive", {Note("Lunch")}));
  return d;
}

// Reads a manifest, a listing and the tree beside them, independently of the
// tool: every line has the listing's keys and values (its status renamed)
// and then file, status, error, bytes, sha256; each ok file is a regular file
// inside DIR with that size, hash and modification time; the tree holds no
// other file; summary.json agrees.  "full" also wants one line per listed
// item.  With a format other than msg each line ends in "format"; for auto
// each ok file is the form its line names (.eml a message with headers,
// .ics a VCALENDAR, .vcf a VCARD), and where pypff reads the store, the
// form its message class asks for: appointments, meeting messages and tasks
// .ics, contacts and lists .vcf, the rest .eml, or .eml with a warning
// saying why not.  Prints "checked LINES ok=N failed=N cancelled=N".
const char kChecker[] = R"PY(
import datetime, email, email.policy, hashlib, json, os, sys

def seconds(iso):
    t = datetime.datetime.strptime(iso[:19], "%Y-%m-%dT%H:%M:%S")
    return int(t.replace(tzinfo=datetime.timezone.utc).timestamp())

def form_of_class(c):
    def is_(prefix):
        return c.lower() == prefix.lower() or c.lower().startswith(prefix.lower() + ".")
    if any(is_(p) for p in ("IPM.Appointment", "IPM.Schedule.Meeting.Request",
                            "IPM.Schedule.Meeting.Canceled", "IPM.Schedule.Meeting.Resp", "IPM.Task")):
        return "ics"
    return "vcf" if is_("IPM.Contact") or is_("IPM.DistList") else "eml"

def classes(store):
    """Message class by key (pypff's identifier), where pypff reads the store."""
    try:
        import pypff
        f = pypff.file()
        f.open(store)
        root = f.get_root_folder()
    except Exception:
        return {}
    out = {}
    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
                for e in m.get_record_set(0).entries:
                    if e.entry_type == 0x001A:
                        out[m.identifier] = e.data_as_string
            except Exception:
                pass
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))
    if root is not None:
        walk(root)
    return out

def check_form(m, data, cls):
    form = m["format"]
    assert form in ("eml", "ics", "vcf") and m["file"].endswith("." + form), m
    if form == "ics":
        assert data.startswith(b"BEGIN:VCALENDAR\r\n"), m["file"]
    elif form == "vcf":
        assert data.startswith(b"BEGIN:VCARD\r\n"), m["file"]
    else:
        parsed = email.message_from_bytes(data, policy=email.policy.compat32)
        assert parsed.keys() and not data.startswith(b"BEGIN:"), m["file"]
    if cls is not None:
        want = form_of_class(cls)
        assert form == want or (form == "eml" and (m["error"] or "").startswith(
            "written as .eml, not as .%s: " % want)), (cls, m)

def main(out, listing, store, mode, format="msg"):
    rows = [json.loads(l) for l in open(listing, encoding="utf-8")]
    by_key = {r["key"]: r for r in rows}
    lines = [json.loads(l) for l in open(os.path.join(out, "manifest.jsonl"), encoding="utf-8")]
    keys = [m["key"] for m in lines]
    assert len(keys) == len(set(keys)), "a key twice"
    if mode == "full":
        assert sorted(keys) == sorted(by_key), (len(keys), len(by_key))
    root = os.path.realpath(out)
    forms = classes(store) if format == "auto" else {}
    files, counts = set(), {"ok": 0, "failed": 0, "cancelled": 0, "skipped": 0}
    for m in lines:
        src = by_key[m["key"]]
        names = [k if k != "status" else "message_status" for k in src]
        assert list(m) == names + ["file", "status", "error", "bytes", "sha256"] + \
            (["format"] if format != "msg" else []) + (["folder_file"] if "folder_file" in m else []), list(m)
        for k in src:
            assert m[k if k != "status" else "message_status"] == src[k], (k, m, src)
        counts[m["status"]] += 1
        if m["status"] != "ok":
            assert m["file"] is None and m["bytes"] is None and m["sha256"] is None, m
            assert isinstance(m["error"], str) and m["error"], m
            # auto leaves hidden items (free/busy data) out.
            assert m["status"] != "skipped" or (format == "auto" and "hidden item" in m["error"]), m
            continue
        # auto: a warning on an item written as .eml instead of its form.
        assert m["error"] is None or (format == "auto" and m["error"]), m
        path = os.path.join(out, m["file"])
        assert os.path.realpath(path).startswith(root + os.sep), path
        assert os.path.isfile(path) and not os.path.islink(path), path
        data = open(path, "rb").read()
        if format == "auto":
            check_form(m, data, forms.get(m["key"]))
        assert len(data) == m["bytes"] and hashlib.sha256(data).hexdigest() == m["sha256"], path
        when = src["delivered"] or src["submitted"] or src["modified"]
        if when:
            assert int(os.lstat(path).st_mtime) == seconds(when), (path, when)
        files.add(os.path.normpath(m["file"]))
    s = json.load(open(os.path.join(out, "summary.json")))
    # auto: each folder's calendar and contact items also in its .ics / .vcf.
    for f in s.get("folder_files", []):
        data = open(os.path.join(out, f["file"]), "rb").read()
        assert hashlib.sha256(data).hexdigest() == f["sha256"] and len(data) == f["bytes"], f
        assert f["items"] == sum(1 for m in lines if m.get("folder_file") == f["file"]), f
        files.add(os.path.normpath(f["file"]))
    on_disk = set()
    for d, _, names in os.walk(out):
        for n in names:
            rel = os.path.relpath(os.path.join(d, n), out)
            if rel not in ("manifest.jsonl", "summary.json", ".pstfilter-lock"):
                on_disk.add(rel)
    assert on_disk == files, sorted(on_disk ^ files)
    assert s["listed"] == len(rows) and s["written"] + s["kept"] == counts["ok"], s
    assert s["failed"] == counts["failed"] and s["cancelled"] == counts["cancelled"], s
    assert s.get("skipped", 0) == counts["skipped"], s
    assert s["store"] == os.path.abspath(store), s
    if not (s["interrupted"] and s["store_sha256"] is None):  # an interrupt stops the hash
        assert s["store_bytes"] == os.path.getsize(store), s
        assert s["store_sha256"] == hashlib.sha256(open(store, "rb").read()).hexdigest(), s
    print("checked %d ok=%d failed=%d cancelled=%d"
          % (len(lines), counts["ok"], counts["failed"], counts["cancelled"]))

main(*sys.argv[1:])
)PY";

// The checker's verdict on DIR ("checked ..." or the failed assertion).
std::string CheckTree(const std::string& dir, const std::string& store, bool full = true,
                      const std::vector<std::string>& access = {},
                      const std::string& format = "msg") {
  const std::string listing = TempPath("listing.jsonl"), script = TempPath("check.py");
  std::vector<std::string> args = {"list", "--format", "jsonl"};
  args.insert(args.end(), access.begin(), access.end());
  args.push_back(store);
  CliResult list = RunCli(args);
  WriteWholeFile(listing, list.out);
  WriteWholeFile(script, kChecker);
  CliResult r = RunProgram("/usr/bin/python3",
                           {script, dir, listing, store, full ? "full" : "partial", format});
  unlink(listing.c_str());
  unlink(script.c_str());
  return r.out + r.err;
}

// Every .msg (or file of `extensions`) below DIR by relative path, with its SHA-256.
std::map<std::string, std::string> HashTree(const std::string& dir,
                                            const std::set<std::string>& extensions = {".msg"}) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || !extensions.count(e.path().extension().string())) continue;
    out[fs::relative(e.path(), dir).string()] = Sha256Hex(ReadWholeFile(e.path().string()));
  }
  return out;
}

std::vector<std::string> ManifestLines(const std::string& dir) {
  std::istringstream in(ReadWholeFile(dir + "/manifest.jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

size_t LineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

CliResult ExtractAll(const std::string& store, const std::string& dir,
                     const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"extract", "--all", "-o", dir};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(store);
  return RunCli(args);
}

TEST(ExtractAll, TreeManifestAndSummary) {
  BuiltStore store(TreeStore());
  TempFolder out;
  CliResult r = ExtractAll(store.path, out.path, {"--jobs", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LineCount(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(": 8 listed, 8 written, 0 kept from before, 0 failed, 0 cancelled, "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(CheckTree(out.path, store.path), "checked 8 ok=8 failed=0 cancelled=0\n");
  std::set<std::string> files;
  for (const auto& [path, hash] : HashTree(out.path)) files.insert(path);
  const std::string top = "Top of Personal Folders/";
  EXPECT_EQ(files, (std::set<std::string>{
                       top + "Inbox/Quarterly report.msg", top + "Inbox/Lunch.msg",
                       top + "Inbox/Same _ name.msg", top + "Inbox/Same _ name (2).msg",
                       top + "Inbox/Projects/Plan.msg", top + "Inbox/Projects/2024/Kickoff.msg",
                       top + "Inbox/Projects/2024/Only modified.msg", top + "Archive/Lunch.msg"}));
  const std::string summary = ReadWholeFile(out.path + "/summary.json");
  EXPECT_NE(summary.find("\"listed\":8,\"written\":8,\"kept\":0,\"failed\":0,\"cancelled\":0,"
                         "\"interrupted\":false,\"jobs\":3,"),
            std::string::npos)
      << summary;

  // The attached message and the one inside it are in the report's file.
  if (HaveOlefile()) {
    const std::string tree = OleTree(out.path + "/" + top + "Inbox/Quarterly report.msg");
    EXPECT_NE(
        tree.find("/__attach_version1.0_#00000001/__substg1.0_3701000D/"
                  "__attach_version1.0_#00000000/__substg1.0_3701000D/__properties_version1.0"),
        std::string::npos)
        << tree;
  }
}

TEST(ExtractAll, SameFilesForEveryNumberOfJobs) {
  pstbuild::SynthOptions synth;
  synth.messages = 600;
  synth.folders = 5;
  synth.attachmentsPerMessage = 2;
  synth.recipients = 3;
  BuiltStore store(synth);
  TempFolder one, four;
  ASSERT_EQ(ExtractAll(store.path, one.path, {"--jobs", "1"}).code, 0);
  ASSERT_EQ(ExtractAll(store.path, four.path, {"--jobs", "4", "--no-store-hash"}).code, 0);
  const auto hashes = HashTree(one.path);
  EXPECT_GT(hashes.size(), 500u);
  EXPECT_EQ(hashes, HashTree(four.path));
  EXPECT_EQ(ManifestLines(one.path), ManifestLines(four.path));
  EXPECT_EQ(CheckTree(one.path, store.path), "checked " + std::to_string(hashes.size()) +
                                                 " ok=" + std::to_string(hashes.size()) +
                                                 " failed=0 cancelled=0\n");
  const std::string summary = ReadWholeFile(four.path + "/summary.json");
  EXPECT_NE(summary.find("\"store_bytes\":null,\"store_sha256\":null,"), std::string::npos)
      << summary;
}

// --writer libgsf writes the same storages, streams and class identifiers
// as the default writer (olefile's reading of every file).
TEST(ExtractAll, BothWritersGiveTheSameTrees) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile not installed";
  BuiltStore store(TreeStore());
  TempFolder own, gsf;
  ASSERT_EQ(ExtractAll(store.path, own.path, {"--jobs", "2"}).code, 0);
  ASSERT_EQ(ExtractAll(store.path, gsf.path, {"--jobs", "2", "--writer", "libgsf"}).code, 0);
  const auto hashes = HashTree(own.path);
  ASSERT_EQ(hashes.size(), 8u);
  for (const auto& [path, hash] : hashes) {
    SCOPED_TRACE(path);
    const std::string tree = OleTree(own.path + "/" + path);
    EXPECT_EQ(tree.rfind("/ storage 00020D0B-0000-0000-C000-000000000046\n", 0), 0u) << tree;
    EXPECT_EQ(tree, OleTree(gsf.path + "/" + path));
  }
}

// A second run with --resume writes again only what is missing or changed;
// every other file stays the same file (same inode).
TEST(ExtractAll, ResumeRewritesOnlyMissingOrChangedFiles) {
  BuiltStore store(TreeStore());
  TempFolder out;
  ASSERT_EQ(ExtractAll(store.path, out.path).code, 0);
  const std::string top = out.path + "/Top of Personal Folders/";
  const std::string removed = top + "Inbox/Lunch.msg", changed = top + "Archive/Lunch.msg";
  const auto before = HashTree(out.path);
  std::map<std::string, ino_t> inodes;
  for (const auto& [path, hash] : before) {
    struct stat st {};
    ASSERT_EQ(stat((out.path + "/" + path).c_str(), &st), 0);
    inodes[path] = st.st_ino;
  }
  unlink(removed.c_str());
  WriteWholeFile(changed, "not the message any more");

  CliResult r = ExtractAll(store.path, out.path, {"--resume"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("8 listed, 2 written, 6 kept from before, 0 failed"), std::string::npos)
      << r.err;
  EXPECT_EQ(HashTree(out.path), before);
  for (const auto& [path, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(stat((out.path + "/" + path).c_str(), &st), 0);
    const bool rewritten = out.path + "/" + path == removed || out.path + "/" + path == changed;
    if (!rewritten) {
      EXPECT_EQ(st.st_ino, inode) << path;
    }
  }
  EXPECT_EQ(CheckTree(out.path, store.path), "checked 8 ok=8 failed=0 cancelled=0\n");
}

// --hash md5,sha1: each ok line ends in "sha256", "md5", "sha1" of its
// file, summary.json has the store's three; --resume with it keeps the
// files and gives their lines all three again; failed lines have null.
TEST(ExtractAll, HashListGivesAKeyPerDigest) {
  BuiltStore store(TreeStore());
  TempFolder out;
  const auto digests = [](const std::string& path) {
    Digester d(kHashSha256 | kHashMd5 | kHashSha1);
    const std::string bytes = ReadWholeFile(path);
    d.Update(bytes.data(), bytes.size());
    return d.Finish();
  };
  for (const char* more : {"--jobs", "--resume"}) {
    SCOPED_TRACE(more);
    std::vector<std::string> args = {"--hash", "md5,sha1"};
    if (std::string(more) == "--jobs")
      args.insert(args.end(), {"--jobs", "2"});
    else
      args.push_back("--resume");
    CliResult r = ExtractAll(store.path, out.path, args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line : ManifestLines(out.path)) {
      const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
      std::vector<std::string> keys;
      for (const auto& [key, value] : j.items()) keys.push_back(key);
      ASSERT_GE(keys.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
                (std::vector<std::string>{"sha256", "md5", "sha1"}));
      const Digests want = digests(out.path + "/" + j["file"].get<std::string>());
      EXPECT_EQ(j["sha256"], want.sha256);
      EXPECT_EQ(j["md5"], want.md5);
      EXPECT_EQ(j["sha1"], want.sha1);
    }
    const Digests s = digests(store.path);
    const std::string summary = ReadWholeFile(out.path + "/summary.json");
    EXPECT_NE(summary.find("\"store_sha256\":\"" + s.sha256 + "\",\"store_md5\":\"" + s.md5 +
                           "\",\"store_sha1\":\"" + s.sha1 + "\",\"listed\""),
              std::string::npos)
        << summary;
  }
  // The mail-folder formats: each entry's digests (an mbox entry's bytes at
  // its offset), written and kept by --resume alike.
  for (const char* format : {"mbox", "maildir"}) {
    for (const bool resume : {false, true}) {
      SCOPED_TRACE(std::string(format) + (resume ? " --resume" : ""));
      TempFolder mail;
      std::vector<std::string> args = {"--format", format, "--hash", "md5,sha1"};
      if (resume) {
        ASSERT_EQ(ExtractAll(store.path, mail.path, args).code, 0);
        args.push_back("--resume");
      }
      CliResult r = ExtractAll(store.path, mail.path, args);
      ASSERT_EQ(r.code, 0) << r.err;
      for (const std::string& line : ManifestLines(mail.path)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j["status"] != "ok") continue;
        std::string bytes = ReadWholeFile(mail.path + "/" + j["file"].get<std::string>());
        if (j.contains("offset"))
          bytes = bytes.substr(j["offset"].get<size_t>(), j["length"].get<size_t>());
        Digester d(kHashSha256 | kHashMd5 | kHashSha1);
        d.Update(bytes.data(), bytes.size());
        const Digests want = d.Finish();
        EXPECT_EQ(j["sha256"], want.sha256);
        EXPECT_EQ(j["md5"], want.md5);
        EXPECT_EQ(j["sha1"], want.sha1);
      }
    }
  }
  ManifestResult failed;
  std::string line;
  AppendManifestLine("{\"key\":1", failed, &line, kHashSha256 | kHashSha1);
  EXPECT_EQ(line,
            "{\"key\":1,\"file\":null,\"status\":\"failed\",\"error\":\"\",\"bytes\":null,"
            "\"sha256\":null,\"sha1\":null}\n");
  CliResult r = RunCli({"extract", "--item", "0", "--hash", "md5", store.path});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--hash, --no-store-hash and --quiet go with --all"), std::string::npos)
      << r.err;
}

TEST(ExtractAll, HostileNamesStayInside) {
  const std::string longName(300, 'x');
  std::vector<Message> messages;
  for (const char* subject : {"..", ".", "CON", "nul.txt", "../../../etc/passwd", "/", "a\\b"})
    messages.push_back(Note(subject));
  messages.push_back(Note(longName));
  StoreDesc d;
  d.folders.push_back(MakeFolder("..", {Note("in dots")}));
  d.folders.push_back(MakeFolder(".", {Note("in one dot")}));
  d.folders.push_back(MakeFolder("CON", {Note("in CON")}));
  d.folders.push_back(MakeFolder("....", {Note("in four dots")}));
  d.folders.push_back(MakeFolder("a/b/../../c", {Note("in slashes")}));
  d.folders.push_back(MakeFolder(longName, {Note("in long")}));
  d.folders.push_back(MakeFolder("manifest.jsonl", {Note("in a folder named like the manifest")}));
  d.folders.push_back(MakeFolder("Names", messages));
  BuiltStore store(d);
  TempFolder out;
  CliResult r = ExtractAll(store.path, out.path);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(CheckTree(out.path, store.path), "checked 15 ok=15 failed=0 cancelled=0\n");
  const std::string top = "Top of Personal Folders/";
  const auto hashes = HashTree(out.path);
  for (const std::string& expected :
       {top + "__/in dots.msg", top + "_/in one dot.msg", top + "_CON/in CON.msg",
        top + "____/in four dots.msg", top + "a_b_.._.._c/in slashes.msg",
        top + std::string(200, 'x') + "/in long.msg",
        top + "manifest.jsonl/in a folder named like the manifest.msg", top + "Names/_CON.msg",
        top + "Names/_nul.txt.msg", top + "Names/" + std::string(196, 'x') + ".msg"})
    EXPECT_EQ(hashes.count(expected), 1u) << expected << "\n" << ::testing::PrintToString(hashes);
  EXPECT_EQ(fs::path(top).begin()->string(), "Top of Personal Folders");
}

TEST(ExtractAll, SymbolicLinksInDirAreNotFollowed) {
  BuiltStore store(TreeStore());
  TempFolder outside;
  {  // A link where a folder goes: the items below it fail, nothing goes outside.
    TempFolder out;
    fs::create_directory_symlink(outside.path, out.path + "/Top of Personal Folders");
    CliResult r = ExtractAll(store.path, out.path);
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find("Top of Personal Folders is a symbolic link: not followed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(outside.Names(), std::vector<std::string>{});
    EXPECT_EQ(CheckTree(out.path, store.path), "checked 8 ok=0 failed=8 cancelled=0\n");
  }
  {  // Links where files go (a message, the manifest, the summary) are replaced.
    TempFolder out;
    const std::string secret = outside.path + "/secret";
    WriteWholeFile(secret, "keep me");
    fs::create_directories(out.path + "/Top of Personal Folders/Inbox");
    for (const char* at :
         {"/Top of Personal Folders/Inbox/Lunch.msg", "/manifest.jsonl", "/summary.json"})
      fs::create_symlink(secret, out.path + at);
    CliResult r = ExtractAll(store.path, out.path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadWholeFile(secret), "keep me");
    EXPECT_EQ(outside.Names(), std::vector<std::string>{"secret"});
    EXPECT_EQ(CheckTree(out.path, store.path), "checked 8 ok=8 failed=0 cancelled=0\n");
  }
}

// SIGINT mid-run: exit 130, no temporary left, every line true; --resume
// then finishes with the files a run without the interrupt makes.
// Starts `extract --all --jobs 2` (stderr to `err`) and returns once its
// manifest has 100 lines (or after a minute); the process id, or -1.
pid_t StartExtractAll(const std::string& store, const std::string& dir, const std::string& err,
                      const std::vector<std::string>& more = {}, size_t lines = 100) {
  std::vector<std::string> args = {"extract", "--all", "--jobs", "2", "-o", dir};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(store);
  const pid_t pid = SpawnCli(args, err);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LineCount(ReadWholeFile(dir + "/manifest.jsonl")) < lines &&
         std::chrono::steady_clock::now() < deadline)
    usleep(2000);
  return pid;
}

TEST(ExtractAll, InterruptLeavesATrueManifestAndResumeFinishes) {
  pstbuild::SynthOptions synth;
  synth.messages = 5000;
  synth.attachmentsPerMessage = 1;
  BuiltStore store(synth);
  TempFolder out;
  const std::string err = TempPath("err");
  const pid_t pid = StartExtractAll(store.path, out.path, err);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << ReadWholeFile(err);
  unlink(err.c_str());
  const std::string verdict = CheckTree(out.path, store.path);
  EXPECT_EQ(verdict.rfind("checked ", 0), 0u) << verdict;
  EXPECT_EQ(verdict.find("cancelled=0"), std::string::npos) << verdict;
  EXPECT_NE(ReadWholeFile(out.path + "/summary.json").find("\"interrupted\":true"),
            std::string::npos);

  CliResult resumed = ExtractAll(store.path, out.path, {"--resume", "--jobs", "4"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  TempFolder fresh;
  ASSERT_EQ(ExtractAll(store.path, fresh.path).code, 0);
  EXPECT_EQ(HashTree(out.path), HashTree(fresh.path));
  EXPECT_EQ(ManifestLines(out.path), ManifestLines(fresh.path));
}

// The temporaries of this tool below DIR (".pstfilter-PID-N", the
// manifest's ".pstfilter-manifest-PID-N").
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (IsOwnTemporaryName(e.path().filename().c_str())) found.push_back(e.path().string());
  return found;
}

// SIGTERM and SIGHUP (timeout, systemd, docker stop, a closed ssh session)
// end the run as Ctrl-C does: no temporaries, every finished file in the
// manifest, summary.json written, exit 128 + the signal.
TEST(ExtractAll, StopSignalsEndTheRunAsCtrlCDoes) {
  pstbuild::SynthOptions synth;
  synth.messages = 3000;
  synth.attachmentsPerMessage = 1;
  BuiltStore store(synth);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempFolder out;
    const std::string err = TempPath("err");
    const pid_t pid = StartExtractAll(store.path, out.path, err);
    ASSERT_GT(pid, 0);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string said = ReadWholeFile(err);
    unlink(err.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << said;
    const std::string verdict = CheckTree(out.path, store.path);
    EXPECT_EQ(verdict.rfind("checked ", 0), 0u) << verdict;
    EXPECT_NE(ReadWholeFile(out.path + "/summary.json").find("\"interrupted\":true"),
              std::string::npos);
    EXPECT_EQ(Temporaries(out.path), std::vector<std::string>{});
  }
}

// Ctrl-C stops the store's hash too: a run over a large (sparse) store
// ends at once rather than when the whole store has been read.
TEST(ExtractAll, AnInterruptStopsTheStoreHash) {
  pstbuild::SynthOptions synth;
  synth.messages = 200;
  synth.store.placeAbove = uint64_t{16} << 30;  // 16 GiB, a few seconds of hashing at least
  BuiltStore store(synth);
  TempFolder out;
  const std::string err = TempPath("err");
  const pid_t pid = StartExtractAll(store.path, out.path, err, {}, 150);
  ASSERT_GT(pid, 0);
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  unlink(err.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
  EXPECT_LT(took, 2.0);
  EXPECT_NE(ReadWholeFile(out.path + "/summary.json").find("\"store_sha256\":null"),
            std::string::npos);
}

// Output errors say what failed, where and why: DIR is checked before the
// store is read, and a file that cannot be made is named by its path below
// DIR, not blamed on the filter.
TEST(ExtractAll, OutputErrorsSayWhatWhereAndWhy) {
  BuiltStore store(TreeStore());
  TempFolder out;
  WriteWholeFile(out.path + "/afile", "");
  fs::create_directories(out.path + "/tree/Top of Personal Folders/Archive/Lunch.msg");
  struct Row {
    std::string dir, said;
    bool listed;
  };
  const Row rows[] = {
      {out.path + "/afile", "cannot write in " + out.path + "/afile: it is not a folder", false},
      {out.path + "/afile/sub", "cannot make the folder " + out.path + "/afile/sub", false},
      {out.path + "/tree",
       "): not written: Top of Personal Folders/Archive/Lunch.msg: Lunch.msg is a folder", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir);
    CliResult r = ExtractAll(store.path, row.dir);
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listed,") != std::string::npos, row.listed) << r.err;
    EXPECT_EQ(r.err.find("the filter"), std::string::npos) << r.err;
  }
}

// The last line of each key in a manifest that may hold a key more than
// once (SIGKILL may cut its last line short: a write of many lines stops
// between pages): each ok line's file, where it is there, has its hash.  Prints "keys N ok N".
const char kLastLineChecker[] = R"PY(
import hashlib, json, os, sys
out = sys.argv[1]
last = {}
for l in open(os.path.join(out, "manifest.jsonl"), encoding="utf-8", errors="replace"):
    if not l.endswith("\n"):
        continue  # a last line cut short by the kill (a later run ends it)
    m = json.loads(l)
    last[m["key"]] = m
ok = 0
for m in last.values():
    if m["status"] != "ok" or not os.path.exists(os.path.join(out, m["file"])):
        continue  # (a file the test removed and the run did not reach)
    data = open(os.path.join(out, m["file"]), "rb").read()
    assert hashlib.sha256(data).hexdigest() == m["sha256"], m["file"]
    ok += 1
print("keys %d ok %d" % (len(last), ok))
)PY";

std::string CheckLastLines(const std::string& dir) {
  const std::string script = TempPath("last.py");
  WriteWholeFile(script, kLastLineChecker);
  CliResult r = RunProgram("/usr/bin/python3", {script, dir});
  unlink(script.c_str());
  return r.out + r.err;
}

// A --resume run killed with SIGKILL never shrinks the manifest: its lines
// are appended to the earlier ones, so every key keeps a true line.  The
// temporaries a killed run leaves (only this tool's names) are removed by
// the next run, which then finishes the tree as a fresh run makes it.
TEST(ExtractAll, AResumeKilledWithSigkillLeavesATrueManifest) {
  pstbuild::SynthOptions synth;
  synth.messages = 4000;
  synth.attachmentsPerMessage = 1;
  BuiltStore store(synth);
  TempFolder out;
  ASSERT_EQ(ExtractAll(store.path, out.path).code, 0);
  const size_t complete = LineCount(ReadWholeFile(out.path + "/manifest.jsonl"));
  ASSERT_GT(complete, 3000u);
  // Half the files gone: the resume has work to do when it is killed.
  size_t n = 0;
  for (const auto& [path, hash] : HashTree(out.path))
    if (n++ % 2 == 0) fs::remove(out.path + "/" + path);
  const std::string err = TempPath("err");
  const pid_t pid = StartExtractAll(store.path, out.path, err, {"--resume"}, complete + 200);
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  unlink(err.c_str());
  EXPECT_GE(LineCount(ReadWholeFile(out.path + "/manifest.jsonl")), complete + 200);
  const std::string verdict = CheckLastLines(out.path);
  EXPECT_EQ(verdict.rfind("keys " + std::to_string(complete) + " ok ", 0), 0u) << verdict;

  // Left behind (and planted): removed by the next run; a name that only
  // looks like one stays.
  const std::string folder = fs::path(HashTree(out.path).begin()->first).parent_path().string();
  WriteWholeFile(out.path + "/" + folder + "/.pstfilter-999999-1", "partial");
  WriteWholeFile(out.path + "/.pstfilter-manifest-999999-2", "partial");
  WriteWholeFile(out.path + "/.pstfilter-999999-x", "not ours");
  CliResult resumed = ExtractAll(store.path, out.path, {"--resume", "--jobs", "4"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("0 failed"), std::string::npos) << resumed.err;
  EXPECT_EQ(Temporaries(out.path), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(out.path + "/.pstfilter-999999-x"));
  fs::remove(out.path + "/.pstfilter-999999-x");
  EXPECT_EQ(LineCount(ReadWholeFile(out.path + "/manifest.jsonl")), complete);
  TempFolder fresh;
  ASSERT_EQ(ExtractAll(store.path, fresh.path).code, 0);
  EXPECT_EQ(HashTree(out.path), HashTree(fresh.path));
  EXPECT_EQ(ManifestLines(out.path), ManifestLines(fresh.path));
}

// --resume after the store changed (same keys and names, other content):
// nothing is kept, every file is written again from the store as it is now.
TEST(ExtractAll, ResumeAfterTheStoreChangedWritesEveryFileAgain) {
  StoreDesc before = TreeStore(), after = TreeStore();
  for (Folder& f : after.folders)
    for (Message& m : f.messages) m.body = "Changed: " + m.body;
  BuiltStore store(before), changed(after);
  TempFolder out;
  ASSERT_EQ(ExtractAll(store.path, out.path).code, 0);
  fs::copy_file(changed.path, store.path, fs::copy_options::overwrite_existing);
  CliResult r = ExtractAll(store.path, out.path, {"--resume"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the store is not the one the earlier run extracted"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("8 listed, 8 written, 0 kept from before"), std::string::npos) << r.err;
  TempFolder fresh;
  ASSERT_EQ(ExtractAll(changed.path, fresh.path).code, 0);
  EXPECT_EQ(HashTree(out.path), HashTree(fresh.path));
  EXPECT_EQ(CheckTree(out.path, store.path), "checked 8 ok=8 failed=0 cancelled=0\n");
  // The same store again: everything kept.
  r = ExtractAll(store.path, out.path, {"--resume"});
  EXPECT_NE(r.err.find("8 listed, 0 written, 8 kept from before"), std::string::npos) << r.err;
  // No summary and no lock saying which store the files came from: written again.
  fs::remove(out.path + "/summary.json");
  WriteWholeFile(out.path + "/.pstfilter-lock", "");
  r = ExtractAll(store.path, out.path, {"--resume"});
  EXPECT_NE(r.err.find("8 listed, 8 written, 0 kept from before"), std::string::npos) << r.err;
  r = RunCli({"extract", "--all", "--resume", "--no-store-hash", "-o", out.path, store.path});
  EXPECT_EQ(r.code, 2) << r.err;
}

// A second extract --all into a folder another one is writing into is
// refused before it writes anything.
TEST(ExtractAll, ASecondRunIntoTheSameFolderIsRefused) {
  BuiltStore store(TreeStore());
  TempFolder out;
  const int lock = open((out.path + "/.pstfilter-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);  // as a run under way holds it
  CliResult r = ExtractAll(store.path, out.path);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another 'pstfilter extract --all' is writing into this folder"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(out.Names(), std::vector<std::string>{".pstfilter-lock"});
  close(lock);
  EXPECT_EQ(ExtractAll(store.path, out.path).code, 0);
}

// A folder whose name cannot be read keeps its place under its parent,
// named as the listing names it.
TEST(ExtractAll, AnUnnamedFolderKeepsItsPlace) {
  StoreDesc d;
  d.folders.push_back(
      MakeFolder("Inbox", {}, {MakeFolder("", {Note("a")}, {MakeFolder("Child", {Note("b")})})}));
  BuiltStore store(d);
  CliResult list = RunCli({"list", "--format", "jsonl", store.path});
  EXPECT_NE(list.out.find("\"Top of Personal Folders\",\"Inbox\",\"No Name\",\"Child\"]"),
            std::string::npos)
      << list.out;
  TempFolder out;
  ASSERT_EQ(ExtractAll(store.path, out.path).code, 0);
  const auto tree = HashTree(out.path);
  EXPECT_EQ(tree.count("Top of Personal Folders/Inbox/No Name/a.msg"), 1u);
  EXPECT_EQ(tree.count("Top of Personal Folders/Inbox/No Name/Child/b.msg"), 1u);
}

// Folders nested past the filter's bound of 1,024 path levels: the item
// deep down is written with its path cut, and says so in its manifest line
// and on stderr; an item higher up is not touched.
TEST(ExtractAll, APathCutAtTheLevelBoundIsSaid) {
  Folder deepest = MakeFolder("level 1100", {Note("deep")});
  for (int level = 1099; level >= 2; --level)
    deepest = MakeFolder("level " + std::to_string(level), {}, {deepest});
  StoreDesc d;
  d.folders.push_back(MakeFolder("level 1", {Note("shallow")}, {deepest}));
  BuiltStore store(d);
  TempFolder out;
  CliResult r = ExtractAll(store.path, out.path);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 1 item lies 1,024 folder levels deep or deeper"),
            std::string::npos)
      << r.err;
  size_t seen = 0;
  for (const std::string& line : ManifestLines(out.path)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    SCOPED_TRACE(j["subject"].get<std::string>());
    EXPECT_EQ(j["status"], "ok");
    if (j["subject"] == "deep") {
      ++seen;
      EXPECT_EQ(j["path"].size(), 1024u);
      EXPECT_NE(j["error"].get<std::string>().find("cut at 1,024 levels"), std::string::npos);
    } else {
      EXPECT_TRUE(j["error"].is_null());
    }
  }
  EXPECT_EQ(seen, 1u);
}

// The default --jobs counts the cores this process may run on.
TEST(ExtractAll, DefaultJobsFollowTheAffinityMask) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core only";
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  BuiltStore store(TreeStore());
  TempFolder out;
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  CliResult r = ExtractAll(store.path, out.path);
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ReadWholeFile(out.path + "/summary.json").find("\"jobs\":1,"), std::string::npos);
}

// While the listing runs the total is not known: no bar, no time left.
TEST(ExtractAllParts, ProgressShowsNoShareBeforeTheTotalIsKnown) {
  char* text = nullptr;
  size_t size = 0;
  FILE* drawn = open_memstream(&text, &size);
  {
    ProgressBar bar(true, 0, drawn);
    bar.SetTotal(5, false);
    bar.Update(3, 0, true);
    std::fflush(drawn);
    const std::string listing(text, size);
    EXPECT_NE(listing.find("3 done of 5 listed so far"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("left"), std::string::npos) << listing;
    EXPECT_EQ(listing.find('#'), std::string::npos) << listing;
    bar.SetTotal(10, true);
    bar.Update(5, 0, true);
    std::fflush(drawn);
    const std::string known(text, size);
    EXPECT_NE(known.find("[############------------] 5/10 items"), std::string::npos) << known;
    EXPECT_NE(known.find(" left"), std::string::npos) << known;
  }
  std::fclose(drawn);
  std::free(text);
}

// The " (n)" of many items of one name takes time linear in the items,
// with the names the one-by-one search gives.
// Which worker takes the next item: each keeps to its folder while it has items waiting there;
// a folder no worker is in goes to one with nothing left in its own; with every waiting folder
// some full worker's, the listing goes on until kListedAhead wait, then anyone with room takes.
TEST(ExtractAllParts, WorkersKeepToAFolderOfTheirOwn) {
  constexpr uint32_t kNone = UINT32_MAX;
  struct Worker {
    uint32_t folder;
    size_t inHand;
    bool live;
  };
  struct Case {
    const char* what;
    std::vector<Worker> workers;
    std::vector<uint32_t> waiting;  // the folders of the waiting items, in listing order
    size_t listedAhead;             // 0: the listing has ended
    int worker;                     // -1: none
    uint32_t folder;
    bool listMore;
  } cases[] = {
      {"the first item to the first worker", {{kNone, 0, true}, {kNone, 0, true}}, {7}, 8, 0, 7, false},
      {"a worker stays in its folder", {{3, 5, true}, {kNone, 0, true}}, {3, 4}, 8, 0, 3, false},
      {"another folder to a worker with none", {{3, 64, true}, {kNone, 0, true}}, {3, 4}, 8, 1, 4, false},
      {"the earliest folder no worker is in", {{3, 64, true}, {9, 2, true}}, {3, 5, 6}, 8, 1, 5, false},
      {"of two in the folder, the one with fewer", {{3, 10, true}, {3, 2, true}}, {3}, 8, 1, 3, false},
      {"a full worker's folder waits for the listing", {{3, 64, true}, {kNone, 0, true}}, {3, 3}, 8, -1, 0, true},
      {"its folder, once enough wait, to anyone", {{3, 64, true}, {kNone, 0, true}}, {3, 3}, 2, 1, 3, false},
      {"or once the listing has ended", {{3, 64, true}, {kNone, 0, true}}, {3, 3}, 0, 1, 3, false},
      {"a worker that has gone takes nothing", {{kNone, 0, false}, {3, 64, true}}, {4}, 0, -1, 0, false},
      {"every worker full", {{3, 64, true}, {4, 64, true}}, {3, 4, 5}, 0, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<WorkerProcess> workers;
    for (const Worker& w : c.workers) {
      WorkerProcess& p = workers.emplace_back();
      p.fd = p.in = w.live ? 1 : -1;
      p.folder = w.folder;
      p.assigned.assign(w.inHand, 0);
    }
    WaitingItems waiting;
    for (size_t i = 0; i < c.waiting.size(); ++i) waiting.Push(100 + i, c.waiting[i]);
    uint32_t folder = 0;
    bool listMore = false;
    WorkerProcess* to = PickWorker(workers, waiting, 64, c.listedAhead, &folder, &listMore);
    EXPECT_EQ(to == nullptr ? -1 : static_cast<int>(to - &workers[0]), c.worker);
    if (to != nullptr) EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(listMore, c.listMore);
  }
  // Items come out of a folder in listing order, folders in the order their first item came.
  WaitingItems waiting;
  for (auto [index, folder] : {std::pair<size_t, uint32_t>{1, 5}, {2, 6}, {3, 5}, {4, 7}})
    waiting.Push(index, folder);
  EXPECT_EQ(waiting.Pop(5), 1u);
  EXPECT_EQ(waiting.Pop(5), 3u);
  EXPECT_FALSE(waiting.Has(5));
  EXPECT_EQ(waiting.Folders(), (std::deque<uint32_t>{6, 7}));
  EXPECT_EQ(waiting.size(), 2u);
}

TEST(ExtractAllParts, TreePlanNumbersManySameNamesInLinearTime) {
  const auto started = std::chrono::steady_clock::now();
  OutputTreePlan plan;
  const uint32_t inbox = plan.Folder({"Store", "Inbox"});
  for (int i = 1; i <= 20000; ++i) {
    ASSERT_EQ(plan.FileName(inbox, "Same.msg"),
              i == 1 ? std::string("Same.msg") : "Same (" + std::to_string(i) + ").msg");
    ASSERT_EQ(plan.FileName(inbox, ""),
              i == 1 ? std::string("_.msg") : "_ (" + std::to_string(i) + ").msg");
  }
  // A listed name that is some other name's numbered form takes its place;
  // the numbering then passes over it.
  EXPECT_EQ(plan.FileName(inbox, "Same (20001).msg"), "Same (20001).msg");
  EXPECT_EQ(plan.FileName(inbox, "Same.msg"), "Same (20002).msg");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
}

// A worker that dies (here killed) fails at most the item it had started;
// the items it was given and had not started go to the other worker, so
// every listed item has its line and every other file is written.
TEST(ExtractAll, AWorkerThatDiesFailsOnlyItsItem) {
  pstbuild::SynthOptions synth;
  synth.messages = 3000;
  synth.attachmentsPerMessage = 1;
  BuiltStore store(synth);
  TempFolder out;
  const std::string err = TempPath("err");
  const pid_t pid = StartExtractAll(store.path, out.path, err);
  ASSERT_GT(pid, 0);
  std::istringstream children(
      ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  pid_t worker = 0;
  children >> worker;
  ASSERT_GT(worker, 0);
  kill(worker, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string messages = ReadWholeFile(err);
  unlink(err.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  const std::string verdict = CheckTree(out.path, store.path);
  if (WEXITSTATUS(status) == 0) {  // killed between two items
    EXPECT_NE(verdict.find("failed=0 cancelled=0"), std::string::npos) << verdict;
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 6) << messages;
    EXPECT_NE(verdict.find("failed=1 cancelled=0"), std::string::npos) << verdict;
    EXPECT_NE(messages.find("the worker process ended while it extracted this item (killed by "
                            "signal 9 (SIGKILL))"),
              std::string::npos)
        << messages;
  }
  EXPECT_EQ(verdict.rfind("checked ", 0), 0u) << verdict;
}

// The environment of a run whose filter crashes on some keys or stalls in
// every extraction (tests/faulty_filter.c), for as long as it lives.
struct FaultyFilter {
  explicit FaultyFilter(const std::string& crashKeys, const std::string& stallSeconds = "") {
    setenv("PSTFILTER_LIBRARY", PST_BINARY_DIR "/tests/libpstfilter_faulty.so", 1);
    setenv("PSTFILTER_FAULTY_REAL", PST_BINARY_DIR "/lib/libpstfilter.so", 1);
    setenv("PSTFILTER_FAULTY_CRASH", crashKeys.c_str(), 1);
    setenv("PSTFILTER_FAULTY_STALL", stallSeconds.c_str(), 1);
  }
  ~FaultyFilter() {
    for (const char* name : {"PSTFILTER_LIBRARY", "PSTFILTER_FAULTY_REAL", "PSTFILTER_FAULTY_CRASH",
                             "PSTFILTER_FAULTY_STALL"})
      unsetenv(name);
  }
};

// The keys of a store's listing, in order.
std::vector<uint64_t> ListedKeys(const std::string& store) {
  std::vector<uint64_t> keys;
  std::istringstream lines(RunCli({"list", "--format", "jsonl", store}).out);
  for (std::string line; std::getline(lines, line);)
    keys.push_back(nlohmann::json::parse(line)["key"].get<uint64_t>());
  return keys;
}

// Items that crash their worker, as many as there are workers or more:
// each fails alone, named with its signal, and a new worker takes the rest.
// --resume fails them again without a worker (the run ends without a
// crash) unless --retry-failed, which tries them.
TEST(ExtractAll, ItemsThatCrashTheirWorkerFailAloneAndResumePassesThem) {
  BuiltStore store(TreeStore());
  const std::vector<uint64_t> keys = ListedKeys(store.path);
  ASSERT_EQ(keys.size(), 8u);
  const std::string crash = std::to_string(keys[1]) + "," + std::to_string(keys[4]);
  struct Row {
    const char* jobs;
    const char* format;
  } rows[] = {{"1", "msg"}, {"2", "msg"}, {"1", "mbox"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("--jobs ") + row.jobs + " --format " + row.format);
    TempFolder out;
    const std::vector<std::string> args = {"--jobs", row.jobs, "--format", row.format};
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    CliResult first, again;
    {
      FaultyFilter faulty(crash);
      first = ExtractAll(store.path, out.path, args);
      again = ExtractAll(store.path, out.path, resume);
    }
    EXPECT_EQ(first.code, 6) << first.err;
    EXPECT_EQ(first.err.find("no worker process was left"), std::string::npos) << first.err;
    for (size_t i : {1, 4})
      EXPECT_NE(first.err.find("item " + std::to_string(i) + " (key " + KeyText(keys[i]) +
                               "): the worker process ended while it extracted this item "
                               "(killed by signal 11 (SIGSEGV))"),
                std::string::npos)
          << first.err;
    EXPECT_NE(first.err.find("8 listed, 6 written, 0 kept from before, 2 failed"),
              std::string::npos)
        << first.err;
    if (std::string(row.format) == "msg") {
      EXPECT_NE(CheckTree(out.path, store.path).find("ok=6 failed=2 cancelled=0"),
                std::string::npos);
    }
    EXPECT_EQ(again.code, 6) << again.err;
    EXPECT_NE(again.err.find("6 kept from before, 2 failed"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("not tried again (--retry-failed tries it)"), std::string::npos)
        << again.err;
    // Without the faults, asked to, the two are written.
    resume.push_back("--retry-failed");
    CliResult retried = ExtractAll(store.path, out.path, resume);
    EXPECT_EQ(retried.code, 0) << retried.err;
    EXPECT_NE(retried.err.find("8 listed, 2 written, 6 kept from before, 0 failed"),
              std::string::npos)
        << retried.err;
  }
}

// SIGTERM while a conversion runs on for a minute without looking up (the
// filter stalls after its last progress call): the run ends at once with
// 143, no message file and no temporary, and --all counts none written.
TEST(ExtractAll, AStopEndsALongConversionPromptly) {
  BuiltStore store(TreeStore());
  struct Row {
    std::vector<std::string> args;  // before -o
    const char* output;             // below the temporary folder
  } rows[] = {
      {{"extract", "--item", "0"}, "one.msg"},
      {{"extract", "--item", "0", "--format", "eml"}, "one.eml"},
      {{"extract", "--all", "--jobs", "2"}, "all"},
      {{"extract", "--all", "--jobs", "1", "--format", "mbox"}, "all"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    TempFolder out;
    std::vector<std::string> args = row.args;
    for (const std::string& more : {std::string("-o"), out.path + "/" + row.output, store.path})
      args.push_back(more);
    const std::string err = TempPath("err");
    pid_t pid = -1;
    {
      FaultyFilter faulty("", "60");
      pid = SpawnCli(args, err);
    }
    ASSERT_GT(pid, 0);
    usleep(1500 * 1000);  // the first item is in hand
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    const std::string messages = ReadWholeFile(err);
    unlink(err.c_str());
    EXPECT_LT(seconds, 10.0);
    ASSERT_TRUE(WIFEXITED(status)) << messages;
    EXPECT_EQ(WEXITSTATUS(status), 143) << messages;
    for (const auto& e : fs::recursive_directory_iterator(out.path)) {
      const std::string name = e.path().filename().string();
      // An mbox of a folder that holds only subfolders is made empty.
      EXPECT_TRUE(e.is_directory() || name == "manifest.jsonl" || name == "summary.json" ||
                  name == ".pstfilter-lock" || (e.is_regular_file() && e.file_size() == 0))
          << e.path();
    }
    // The command's last line, said by its stop watch.
    if (row.args[1] == "--item")
      EXPECT_NE(
          messages.find("interrupted during a conversion; the message in hand is not written"),
          std::string::npos)
          << messages;
    if (row.args[1] == "--all") {
      const std::string summary = ReadWholeFile(out.path + "/all/summary.json");
      EXPECT_NE(summary.find("\"written\":0,"), std::string::npos) << summary;
      EXPECT_NE(summary.find("\"interrupted\":true"), std::string::npos) << summary;
    }
  }
}

TEST(ExtractAll, ProgressBarOnATerminalOnly) {
  BuiltStore store(TreeStore());
  TempFolder out;
  {
    PtySession pty({"extract", "--all", "-o", out.path + "/a", store.path});
    EXPECT_EQ(pty.Finish(), 0) << pty.output();
    EXPECT_NE(pty.output().find("/8 items"), std::string::npos) << pty.output();
    EXPECT_NE(pty.output().find("MB/s"), std::string::npos) << pty.output();
  }
  {
    PtySession pty({"extract", "--all", "--quiet", "-o", out.path + "/b", store.path});
    EXPECT_EQ(pty.Finish(), 0) << pty.output();
    EXPECT_EQ(pty.output().find("MB/s"), std::string::npos) << pty.output();
    EXPECT_NE(pty.output().find("8 listed"), std::string::npos) << pty.output();
  }
}

TEST(ExtractAll, UsageErrorsAndHelp) {
  BuiltStore store(TreeStore());
  struct Row {
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {{"--all", store.path}, "--all needs -o DIR"},
      {{"--all", "--item", "0", "-o", "d", store.path}, "--all takes no --item or --key"},
      {{"--all", "--jobs", "0", "-o", "d", store.path}, "--jobs needs a number of workers"},
      {{"--all", "--jobs", "65", "-o", "d", store.path}, "--jobs needs a number of workers"},
      {{"--item", "0", "--resume", store.path}, "go with --all"},
      {{"--item", "0", "--jobs", "2", store.path}, "go with --all"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CliResult r = RunCli(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
  }
  const std::string help = RunCli({"extract", "--help"}).out;
  for (const char* text : {"--all -o DIR", "manifest.jsonl", "--jobs N", "--resume",
                           "--known-named-only", "auto: each"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  TempFolder out;
  EXPECT_EQ(ExtractAll("/nonexistent.pst", out.path).code, 3);
}

// One message with a string-named property of the store's own set (not in
// the well-known table): "ITEM_ID" = 42.
StoreDesc StoreWithOwnNamedProperty() {
  pstbuild::NamedProp custom;
  custom.guid = {0xC2, 0xFC, 0x59, 0x82, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  custom.byName = true;
  custom.name = "ITEM_ID";
  custom.value = pstbuild::Prop::Int32(0, 42);
  Message m = Note("Named");
  m.named = {custom};
  StoreDesc d;
  d.folders.push_back(MakeFolder("Inbox", {m}));
  return d;
}

// Both forms of extract: the store's named property outside the well-known
// table is carried by default and left out with --known-named-only.
TEST(ExtractAll, KnownNamedOnlyLeavesOutTheStoresOwnNames) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile not installed";
  BuiltStore store(StoreWithOwnNamedProperty());
  TempFolder out;
  // "ITEM_ID" in UTF-16, as the name-to-id map's string stream holds it.
  const std::string itemId = "4900540045004d005f0049004400";
  struct Row {
    std::vector<std::string> args;
    std::string file;
    bool carried;
  };
  const Row rows[] = {
      {{"--item", "0", "-o", out.path + "/whole.msg"}, out.path + "/whole.msg", true},
      {{"--item", "0", "--known-named-only", "-o", out.path + "/known.msg"},
       out.path + "/known.msg",
       false},
      {{"--all", "-o", out.path + "/all"},
       out.path + "/all/Top of Personal Folders/Inbox/Named.msg",
       true},
      {{"--all", "--known-named-only", "-o", out.path + "/old"},
       out.path + "/old/Top of Personal Folders/Inbox/Named.msg",
       false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(store.path);
    CliResult r = RunCli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string tree = OleTree(row.file);
    EXPECT_EQ(tree.find(itemId) != std::string::npos, row.carried) << row.file << "\n" << tree;
  }
}

// ---- --format auto -------------------------------------------------------------

// An item of class `cls`: with `start` (FILETIME) an appointment's
// PidLidAppointmentStartWhole and EndWhole an hour later.
Message ItemOfClass(const std::string& cls, const std::string& subject, uint64_t start = 0) {
  Message m = Note(subject);
  m.messageClass = cls;
  if (start != 0)
    for (auto [lid, when] :
         {std::pair<uint32_t, uint64_t>{0x820D, start}, {0x820E, start + 36000000000ull}}) {
      pstbuild::NamedProp p;
      p.guid = pstbuild::PsetidAppointment();
      p.lid = lid;
      p.value = pstbuild::Prop::Time(0, when);
      m.named.push_back(p);
    }
  return m;
}

// Each kind of item once: mail, a meeting request and a sticky note in
// Inbox; in Calendar an appointment "Review" and one of the same name
// without a start (no .ics can be made of it); a task; a contact and a
// distribution list.  Keys 0x200024 upward in that order.
StoreDesc FormsStore() {
  const uint64_t start = 133500000000000000ull;
  Message contact = ItemOfClass("IPM.Contact", "Jane Roe");
  contact.displayName = "Jane Roe";
  std::vector<Message> inbox = {Note("Lunch"),
                                ItemOfClass("IPM.Schedule.Meeting.Request", "Planning", start),
                                ItemOfClass("IPM.StickyNote", "Sticky")};
  std::vector<Message> calendar = {ItemOfClass("IPM.Appointment", "Review", start),
                                   ItemOfClass("IPM.Appointment", "Review")};
  std::vector<Message> contacts = {contact, ItemOfClass("IPM.DistList", "Team")};
  uint32_t nid = 0x200024;
  for (auto* list : {&inbox, &calendar, &contacts})
    for (Message& m : *list) m.nid = (nid += 0x20) - 0x20;
  Message task = ItemOfClass("IPM.Task", "Call back");
  task.nid = nid;
  StoreDesc d;
  d.folders = {MakeFolder("Inbox", inbox), MakeFolder("Calendar", calendar),
               MakeFolder("Tasks", {task}), MakeFolder("Contacts", contacts)};
  return d;
}

const std::set<std::string> kForms = {".eml", ".ics", ".vcf"};

// Each item in its form, named as --format msg names it (numbered on the
// names' stems, whatever the forms), with the bytes --format eml, ics or
// vcf gives it; the appointment without a start as .eml with the reason.
// --resume keeps the files under each form's extension.  One item: into a
// folder by its form, numbered past the files of every form there; into a
// file named with -o, under that name.
TEST(ExtractAll, AutoFormatWritesEachItemInItsOpenForm) {
  BuiltStore store(FormsStore());
  TempFolder out;
  CliResult r = ExtractAll(store.path, out.path + "/auto", {"--format", "auto", "--jobs", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The auto tree starts at the visible folders; the other forms keep the listing's paths.
  const std::string top = "Top of Personal Folders/";
  const std::map<std::string, std::string> want = {
      {"Inbox/Lunch.eml", "eml"},         {"Inbox/Planning.ics", "ics"},
      {"Inbox/Sticky.eml", "eml"},        {"Calendar/Review.ics", "ics"},
      {"Calendar/Review (2).eml", "eml"}, {"Tasks/Call back.ics", "ics"},
      {"Contacts/Jane Roe.vcf", "vcf"},   {"Contacts/Team.vcf", "vcf"}};
  const auto files = HashTree(out.path + "/auto", kForms);
  std::set<std::string> names;
  for (const auto& [path, hash] : files) names.insert(path);
  std::set<std::string> wantNames;
  for (const auto& [path, form] : want) wantNames.insert(path);
  // Each folder's calendar or contact items also in one file beside it.
  for (const char* file : {"Inbox.ics", "Calendar.ics", "Tasks.ics", "Contacts.vcf"})
    wantNames.insert(file);
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(CheckTree(out.path + "/auto", store.path, true, {}, "auto"),
            "checked 8 ok=8 failed=0 cancelled=0\n");
  const std::string manifest = ReadWholeFile(out.path + "/auto/manifest.jsonl");
  EXPECT_NE(manifest.find("\"file\":\"Calendar/Review (2).eml\",\"status\":\"ok\","
                          "\"error\":\"written as .eml, not as .ics: appointment without a usable "
                          "start time; left out of its folder file: written as .eml\""),
            std::string::npos)
      << manifest;
  for (const char* form : {"eml", "ics", "vcf"})
    ExtractAll(store.path, out.path + "/" + form, {"--format", form});
  for (const auto& [path, form] : want)
    EXPECT_EQ(files.at(path), Sha256Hex(ReadWholeFile(out.path + "/" + form + "/" + top + path)))
        << path;

  fs::remove(out.path + "/auto/Contacts/Team.vcf");
  WriteWholeFile(out.path + "/auto/Calendar/Review.ics", "changed");
  r = ExtractAll(store.path, out.path + "/auto", {"--format", "auto", "--resume"});
  EXPECT_NE(r.err.find("8 listed, 2 written, 6 kept from before, 0 failed"), std::string::npos)
      << r.err;
  EXPECT_EQ(HashTree(out.path + "/auto", kForms), files);

  const std::string folder = out.path + "/one/";
  for (const char* key : {"0x200084", "0x200084", "0x200104", "0x2000A4"}) {
    r = RunCli({"extract", "--format", "auto", "--key", key, "-o", folder, store.path});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_NE(r.err.find("written as .eml, not as .ics: appointment without a usable start time"),
            std::string::npos)
      << r.err;
  std::set<std::string> single;
  for (const auto& e : fs::directory_iterator(folder)) single.insert(e.path().filename().string());
  EXPECT_EQ(single, (std::set<std::string>{"Review.ics", "Review (2).ics", "Review (3).eml",
                                           "Call back.ics"}));
  r = RunCli(
      {"extract", "--format", "auto", "--key", "0x2000C4", "-o", folder + "card.txt", store.path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(folder + "card.txt"),
            ReadWholeFile(out.path + "/vcf/" + top + "Contacts/Jane Roe.vcf"));
}

// Many items of every kind under few names: the same files and manifest
// lines for --jobs 1 and 4; a run stopped with Ctrl-C and resumed gives
// them too, keeping what the stopped run wrote in every form.
TEST(ExtractAll, AutoFormatSameForEveryJobsAndAfterAResumedInterrupt) {
  StoreDesc d;
  const StoreDesc kinds = FormsStore();
  for (int f = 0; f < 3; ++f) {
    Folder folder = MakeFolder("Folder " + std::to_string(f), {});
    for (int i = 0; i < 300; ++i) {
      const Folder& from = kinds.folders[i % kinds.folders.size()];
      Message m = from.messages[(i / kinds.folders.size()) % from.messages.size()];
      m.nid = 0;
      m.subject = "Item " + std::to_string(i % 7);
      m.displayName = m.displayName.empty() ? "" : m.subject;
      folder.messages.push_back(m);
    }
    d.folders.push_back(folder);
  }
  BuiltStore store(d);
  TempFolder one, four, stopped;
  ASSERT_EQ(ExtractAll(store.path, one.path, {"--format", "auto", "--jobs", "1"}).code, 0);
  ASSERT_EQ(ExtractAll(store.path, four.path, {"--format", "auto", "--jobs", "4"}).code, 0);
  const auto files = HashTree(one.path, kForms);
  ASSERT_EQ(files.size(), 906u);  // and each folder's .ics and .vcf of its items
  std::map<std::string, int> byForm;
  for (const auto& [path, hash] : files) ++byForm[fs::path(path).extension().string()];
  EXPECT_EQ(byForm, (std::map<std::string, int>{{".eml", 261}, {".ics", 417}, {".vcf", 228}}));
  EXPECT_EQ(HashTree(four.path, kForms), files);
  EXPECT_EQ(ManifestLines(one.path), ManifestLines(four.path));
  EXPECT_EQ(CheckTree(one.path, store.path, true, {}, "auto"),
            "checked 900 ok=900 failed=0 cancelled=0\n");

  const std::string err = TempPath("err");
  const pid_t pid = StartExtractAll(store.path, stopped.path, err, {"--format", "auto"}, 50);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << ReadWholeFile(err);
  unlink(err.c_str());
  CliResult resumed = ExtractAll(store.path, stopped.path, {"--format", "auto", "--resume"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.err.find(", 0 kept from before"), std::string::npos) << resumed.err;
  EXPECT_EQ(HashTree(stopped.path, kForms), files);
  EXPECT_EQ(ManifestLines(stopped.path), ManifestLines(one.path));
}

// ---- The shared samples ------------------------------------------------------

// msgcheck.py over every file in one call (the file names one a line in
// argv[2]); prints "checked N", or the files with errors.  msgcheck.py reads
// every attachment's __substg1.0_3701000D storage as an attached message;
// for an OLE object (attach method 6) that storage holds the object, so its
// complaints there ("/A<n>/M/: ...") are not counted.
const char kMsgcheckAll[] = R"PY(
import json, re, struct, subprocess, sys
import olefile

def method(path, n):
    ole = olefile.OleFileIO(path)
    props = ole.openstream("__attach_version1.0_#%08X/__properties_version1.0" % n).read()
    for at in range(8, len(props) - 15, 16):
        tag, _, value = struct.unpack("<IIQ", props[at:at + 16])
        if tag == 0x37050003:
            return value & 0xFFFFFFFF
    return None

files = open(sys.argv[2], encoding="utf-8").read().splitlines()
r = subprocess.run(["/usr/bin/python3", sys.argv[1]] + files, capture_output=True, text=True)
lines = [json.loads(l) for l in r.stdout.splitlines()]
assert len(lines) == len(files), (len(lines), len(files), r.stderr)
bad = 0
for l in lines:
    errors = [e for e in l["errors"]
              if not (re.match(r"^/A(\d+)/M/", e)
                      and method(l["file"], int(re.match(r"^/A(\d+)/", e).group(1))) == 6)]
    if errors:
        bad += 1
        print(l["file"], errors)
if not bad:
    print("checked", len(lines))
)PY";

// Every sample, in each format of the table: --all exits 0 with one true
// line per listed item (a store that list refuses: list's exit code); every
// .msg written passes msgcheck.py, all in one call; auto's files are each
// in the form their item's class asks for.
TEST(ExtractAllSamples, EverySampleWrittenAndChecked) {
  REQUIRE_SAMPLES();
  const fs::path msgcheck = SamplesDir().parent_path() / "tools/msgcheck/msgcheck.py";
  const std::map<std::string, std::string> passwords = {
      {"ansi-294-messages-password.pst", "pass12345"},
      {"ansi-empty-password.pst", "test"},
      {"unicode-empty-password.pst", "test"},
      {"unicode-noencoding-password.pst", "quickquick"},
      {"unicode-cyclic-password.pst", "quickquick"},
  };
  TempFolder out;
  const std::string passwordFile = out.path + "/password";
  std::vector<std::string> files;
  size_t stores = 0;
  for (const std::string& name : AllSampleNames()) {
    SCOPED_TRACE(name);
    std::vector<std::string> access;
    if (auto pw = passwords.find(name); pw != passwords.end()) {
      WriteWholeFile(passwordFile, pw->second + "\n");
      access = {"--password-file", passwordFile};
    } else if (name.find("password-unknown") != std::string::npos) {
      access = {"--skip-password-check"};
    }
    std::vector<std::string> listArgs = {"list"};
    listArgs.insert(listArgs.end(), access.begin(), access.end());
    listArgs.push_back(SamplePath(name));
    const int listed = RunCli(listArgs).code;
    for (const std::string format : {"msg", "auto"}) {
      SCOPED_TRACE(format);
      const std::string dir = out.path + "/" + format + "/" + name;
      std::vector<std::string> args = access;
      if (format != "msg") args.insert(args.end(), {"--format", format});
      CliResult r = ExtractAll(SamplePath(name), dir, args);
      if (listed != 0) {  // refused: with list's exit code, nothing written
        EXPECT_EQ(r.code, listed) << r.err;
        EXPECT_FALSE(fs::exists(dir + "/manifest.jsonl"));
        continue;
      }
      ASSERT_EQ(r.code, 0) << r.err;
      stores += format == "msg";
      const std::string verdict = CheckTree(dir, SamplePath(name), true, access, format);
      EXPECT_EQ(verdict.rfind("checked ", 0), 0u) << verdict;
      EXPECT_NE(verdict.find("failed=0 cancelled=0"), std::string::npos) << verdict;
      for (const auto& [path, hash] : HashTree(dir)) files.push_back(dir + "/" + path);
    }
  }
  EXPECT_GT(stores, 20u);
  ASSERT_GT(files.size(), 500u);
  if (!fs::exists(msgcheck)) GTEST_SKIP() << "no " << msgcheck;
  const std::string script = out.path + "/msgcheck_all.py", list = out.path + "/files.txt";
  std::string names;
  for (const std::string& f : files) names += f + "\n";
  WriteWholeFile(list, names);
  WriteWholeFile(script, kMsgcheckAll);
  CliResult check = RunProgram("/usr/bin/python3", {script, msgcheck.string(), list});
  EXPECT_EQ(check.out, "checked " + std::to_string(files.size()) + "\n") << check.err;
}

// ---- The pieces ---------------------------------------------------------------

// Known digests of each algorithm, fed whole and in uneven pieces, with the
// digester started again between inputs; the --hash lists.
TEST(ExtractAllParts, DigestsKnownVectorsAndHashLists) {
  struct Row {
    std::string input;
    const char *sha256, *md5, *sha1;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding spills
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  Digester all(kHashSha256 | kHashMd5 | kHashSha1), md5(kHashMd5);
  for (const Row& row : rows) {
    EXPECT_EQ(Sha256Hex(row.input), row.sha256);
    all.Reset();
    md5.Reset();
    for (size_t at = 0, step = 1; at < row.input.size(); at += step, step = step * 3 % 257 + 1) {
      all.Update(row.input.data() + at, std::min(step, row.input.size() - at));
      md5.Update(row.input.data() + at, std::min(step, row.input.size() - at));
    }
    const Digests d = all.Finish(), m = md5.Finish();
    EXPECT_EQ(d.sha256, row.sha256) << row.input.size();
    EXPECT_EQ(d.md5, row.md5) << row.input.size();
    EXPECT_EQ(d.sha1, row.sha1) << row.input.size();
    EXPECT_EQ(m.sha256, row.sha256);  // always taken
    EXPECT_EQ(m.md5, row.md5);
    EXPECT_EQ(m.sha1, "");
  }
  struct List {
    const char* text;
    unsigned set;  // 0: refused
  } lists[] = {{"sha256", kHashSha256},
               {"md5", kHashSha256 | kHashMd5},
               {"sha1,md5", kHashSha256 | kHashMd5 | kHashSha1},
               {"sha256,md5,sha1,md5", kHashSha256 | kHashMd5 | kHashSha1},
               {"", 0},
               {"sha512", 0},
               {"md5,", 0},
               {"MD5", 0},
               {"md5 ,sha1", 0}};
  for (const List& l : lists) {
    unsigned set = 0;
    std::string error;
    EXPECT_EQ(ParseHashList(l.text, &set, &error), l.set != 0) << l.text;
    if (l.set != 0)
      EXPECT_EQ(set, l.set) << l.text;
    else
      EXPECT_NE(error.find("--hash takes sha256, md5 and sha1"), std::string::npos) << error;
  }
  EXPECT_EQ(HashNames(kHashSha1 | kHashSha256 | kHashMd5), "sha256,md5,sha1");
}

TEST(ExtractAllParts, SafeFolderNames) {
  struct Row {
    std::string listed;
    int n;
    std::string folder;
  };
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";  // 300 bytes
  const Row rows[] = {
      {"Inbox", 1, "Inbox"},
      {"Inbox", 2, "Inbox (2)"},
      {"", 1, "_"},
      {".", 1, "_"},
      {"..", 1, "__"},
      {"...", 1, "___"},
      {"a/b\\c\x01", 1, "a_b_c_"},
      {"con", 1, "_con"},
      {"LPT9.txt", 1, "_LPT9.txt"},
      {"CONSOLE", 1, "CONSOLE"},
      {"COM0", 1, "COM0"},
      {".hidden", 1, ".hidden"},
      {std::string(300, 'x'), 1, std::string(200, 'x')},
      {std::string(300, '.'), 1, std::string(200, '_')},
      {accents, 1, accents.substr(0, 200)},
      {accents, 12, accents.substr(0, 194) + " (12)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SafeFolderName(row.listed, row.n), row.folder) << row.listed;
  EXPECT_EQ(SafeMessageFileName("Aux .msg"), "_Aux .msg");
  EXPECT_EQ(SafeMessageFileName("prn.txt.msg"), "_prn.txt.msg");
}

TEST(ExtractAllParts, TreePlanNamesInListingOrder) {
  OutputTreePlan plan({"manifest.jsonl"});
  const uint32_t inbox = plan.Folder({"Store", "Top", "Inbox"});
  EXPECT_EQ(plan.Folder({"Store", "Top", "Inbox"}), inbox);
  EXPECT_EQ(plan.FileName(inbox, "Hello.msg"), "Hello.msg");
  EXPECT_EQ(plan.FileName(inbox, "Hello.msg"), "Hello (2).msg");
  EXPECT_EQ(plan.FileName(inbox, "Hello (2).msg"), "Hello (2) (2).msg");
  // Folders whose safe names agree are one folder.
  EXPECT_EQ(plan.Folder({"Store", "Top", "In/box"}), plan.Folder({"Store", "Top", "In\\box"}));
  // A folder named like a file already given there, or a reserved name.
  const uint32_t top = plan.Folder({"Store", "Top"});
  EXPECT_EQ(plan.FileName(top, "x.msg"), "x.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store", "Top", "x.msg"}), "y.msg"),
            "Top/x.msg (2)/y.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store", "manifest.jsonl"}), "y.msg"),
            "manifest.jsonl (2)/y.msg");
  EXPECT_EQ(plan.RelativePath(plan.Folder({"Store"}), "Root.msg"), "Root.msg");
  EXPECT_EQ(plan.Components(inbox), (std::vector<std::string>{"Top", "Inbox"}));
  // Many names over a few folders (the set grows many times and spans
  // chunks), against a plain set of what was given: each name once per
  // folder, the same name free in another folder.
  std::set<std::pair<uint32_t, std::string>> given;
  const uint32_t folders[] = {inbox, top, plan.Folder({"Store", "Other"})};
  for (int i = 0; i < 30000; ++i) {
    const uint32_t folder = folders[i % 3];
    const std::string name =
        std::string(static_cast<size_t>(i % 190), 'n') + std::to_string(i % 7000) + ".msg";
    const std::string file = plan.FileName(folder, name);
    ASSERT_TRUE(given.emplace(folder, file).second) << file;
    std::string expect = name;
    for (int n = 2; given.count({folder, expect}) != 0 && expect != file; ++n)
      expect = SafeMessageFileName(name, n);
    ASSERT_EQ(file, expect) << i;
  }
}

TEST(ExtractAllParts, ManifestLinesReadBack) {
  ListingRow row;
  row.key = 2097188;
  row.path = {"Store", "In \"quotes\""};
  row.name = "caf\xC3\xA9 \xF0\x9F\x98\x80.msg";
  row.status = 7;
  const std::string fields = ManifestRowFields(row);
  EXPECT_NE(fields.find(",\"message_status\":7,"), std::string::npos) << fields;
  struct Row {
    ManifestResult result;
    std::string tail;
  };
  ManifestResult ok;
  ok.status = ManifestStatus::kOk;
  ok.file = "a/caf\xC3\xA9 \xF0\x9F\x98\x80.msg";
  ok.bytes = 12288;
  ok.sha256 = std::string(64, 'f');
  ManifestResult failed;
  failed.error = "tab\there \"quoted\"\n";
  ManifestResult cancelled;
  cancelled.status = ManifestStatus::kCancelled;
  cancelled.error = "interrupted";
  const Row rows[] = {
      {ok, ",\"status\":\"ok\",\"error\":null,\"bytes\":12288,\"sha256\":\"" + ok.sha256 + "\"}\n"},
      {failed,
       ",\"file\":null,\"status\":\"failed\",\"error\":\"tab\\there \\\"quoted\\\"\\n\","
       "\"bytes\":null,\"sha256\":null}\n"},
      {cancelled,
       ",\"file\":null,\"status\":\"cancelled\",\"error\":\"interrupted\",\"bytes\":null,"
       "\"sha256\":null}\n"},
  };
  for (const Row& r : rows) {
    std::string line;
    AppendManifestLine(fields, r.result, &line);
    EXPECT_EQ(line.substr(line.size() - r.tail.size()), r.tail);
    uint64_t key = 0;
    ManifestRecord back;
    ASSERT_TRUE(ParseManifestLine(line.substr(0, line.size() - 1), &key, &back)) << line;
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(back.file, r.result.status == ManifestStatus::kOk ? r.result.file : "");
    EXPECT_EQ(back.sha256, r.result.sha256);
    EXPECT_EQ(back.bytes, r.result.bytes);
  }
  uint64_t key = 0;
  ManifestRecord back;
  for (const char* bad :
       {"", "{", "{\"key\":\"12\"}", "{\"key\":1,}", "{\"key\":1} x", "{\"status\":\"ok\"}", "[1]"})
    EXPECT_FALSE(ParseManifestLine(bad, &key, &back)) << bad;
  ASSERT_TRUE(ParseManifestLine("{\"file\":\"\\u00e9\\ud83d\\ude00\",\"key\":5}", &key, &back));
  EXPECT_EQ(back.file, "\xC3\xA9\xF0\x9F\x98\x80");
}

// The line reader over pieces of 64 KiB: lines across a piece's end, a line
// at the bound and one past it (passed over, not held), empty lines, a last
// line without its end; numbers count every line.
TEST(ExtractAllParts, LineReaderIsBoundedAndCountsLines) {
  using R = LineReader::Result;
  const size_t bound = 100000;  // more than a piece: lines span pieces
  struct Piece {
    std::string text;
    R result;
  };
  const Piece pieces[] = {
      {"first", R::kLine},
      {"", R::kLine},
      {std::string(70000, 'a'), R::kLine},
      {std::string(bound, 'b'), R::kLine},
      {std::string(bound + 1, 'c'), R::kTooLong},
      {std::string(300000, 'd'), R::kTooLong},
      {"after", R::kLine},
  };
  std::string file;
  for (const Piece& p : pieces) file += p.text + "\n";
  for (const std::string& tail : {std::string(), std::string("cut"), std::string(bound + 7, 'e')}) {
    const std::string path = TempPath("lines");
    WriteWholeFile(path, file + tail);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LineReader reader(fd, bound);
    std::string line;
    for (size_t i = 0; i < std::size(pieces); ++i) {
      ASSERT_EQ(reader.Next(&line), pieces[i].result) << i;
      EXPECT_EQ(reader.number(), i + 1);
      EXPECT_EQ(line, pieces[i].result == R::kLine ? pieces[i].text : "") << i;
      EXPECT_LE(line.capacity(), 2 * bound);
    }
    const R last = tail.empty() ? R::kEnd : tail.size() > bound ? R::kTooLong : R::kCutShort;
    EXPECT_EQ(reader.Next(&line), last);
    EXPECT_EQ(reader.Next(&line), R::kEnd);
    close(fd);
    unlink(path.c_str());
  }
}

// Two sessions extracting at once on two threads, one with the known-names
// option: each call of the filter reaches its own session's answers, so
// each thread's files equal what its session writes alone.
TEST(ExtractAllParts, SessionsOnTwoThreadsKeepTheirOwnAnswers) {
  BuiltStore store(StoreWithOwnNamedProperty());
  TempFolder out;
  // Writes the store's one message `times` times; the files' bytes.
  const auto extract = [&](bool knownOnly, int times, const std::string& stem) {
    std::vector<std::string> files;
    SessionOptions o;
    o.knownNamedOnly = knownOnly;
    HostSession s(o);
    std::string error;
    StoreRecognition recognition;
    if (!RecognizeStore(store.path, &recognition, &error) || !s.Load(&error) ||
        s.Open(store.path, recognition.format, &error) != StatusOk) {
      ADD_FAILURE() << error;
      return files;
    }
    GsfStorageService service;
    s.SetStorageService(&service);
    for (int i = 0; i < times; ++i) {
      const std::string path = out.path + "/" + stem + std::to_string(i) + ".msg";
      MessageFileTarget* target = service.BeginMessageFile(path);
      ExtractRequest request{};
      request.hostObject = GsfStorageService::HandleOf(target);
      request.flags = 1;
      request.keyLow = 0x200024;  // the store's first message
      const int32_t status = s.Extract(&request, nullptr, nullptr, nullptr);
      EXPECT_TRUE(service.FinishMessageFile(target, status == StatusOk, &error)) << error;
      files.push_back(ReadWholeFile(path));
    }
    s.SetStorageService(nullptr);
    return files;
  };
  const std::string whole = extract(false, 1, "whole")[0], known = extract(true, 1, "known")[0];
  ASSERT_NE(whole, known);
  std::vector<std::string> a, b;
  std::thread ta([&] { a = extract(false, 40, "a"); });
  std::thread tb([&] { b = extract(true, 40, "b"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), 40u);
  ASSERT_EQ(b.size(), 40u);
  for (const std::string& f : a) EXPECT_EQ(f, whole);
  for (const std::string& f : b) EXPECT_EQ(f, known);
}

}  // namespace
