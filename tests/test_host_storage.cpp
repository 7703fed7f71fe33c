// The host's storage services driven as the filter drives them, through
// IOCreate / IOSetInfo and the objects' write and close: the two
// compound-file services, ours and libgsf's, each on the same cases
// (checked by olefile, byte-identical for the same calls, failures that
// leave nothing behind, the bytes handed to the written hook), the recording service (tree, log, injected
// faults, misuse), and the memory stream with the storage opened on it,
// copied into either service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "storage/compound_storage.h"
#include "storage/message_file_service.h"
#include "streams/host_streams.h"
#include "kestut.h"
#include "storage/recording_storage.h"
#include "ole_oracle.h"
#include "temp_folder.h"
#include "test_cli_run.h"

namespace {

namespace fs = std::filesystem;

const uint8_t kMessageClass[16] = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const uint8_t kOtherClass[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// IOCreate and IOSetInfo reach `service` while the scope lives.
class ProviderScope {
 public:
  explicit ProviderScope(StorageService* service) {
    provider_.context = service;
    provider_.create = [](void* c, void** out, uint32_t type, void* params, uint32_t flags) {
      return static_cast<StorageService*>(c)->Create(out, type, params, flags);
    };
    provider_.setInfo = [](void* c, void* handle, uint32_t a, uint32_t b, const void* data) {
      return static_cast<StorageService*>(c)->SetInfo(handle, a, b, data);
    };
    KestutSetProvider(&provider_);
  }
  ~ProviderScope() { KestutSetProvider(nullptr); }

 private:
  KestutProvider provider_{};
};

// ---- The calls as the filter makes them ------------------------------------

std::vector<uint8_t> RootBlock(uint64_t handle) {
  std::vector<uint8_t> block(528, 0);
  std::memcpy(block.data(), &handle, 8);
  const uint32_t one = 1;
  std::memcpy(block.data() + 520, &one, 4);
  return block;
}

void* MakeRoot(uint64_t handle, int32_t* status = nullptr) {
  std::vector<uint8_t> block = RootBlock(handle);
  void* root = nullptr;
  int32_t rc = IOCreate(&root, IO_CREATE_ROOTSTORAGE, block.data(), 0x1012);
  if (status != nullptr) *status = rc;
  if (rc == 0) IOSetInfo(root, 35, 1, kMessageClass);
  return rc == 0 ? root : nullptr;
}

std::vector<uint8_t> ChildBlock(void* parent, const std::u16string& name) {
  std::vector<uint8_t> block(8 + 2 * (name.size() + 1), 0);
  const uint64_t handle = reinterpret_cast<uintptr_t>(parent);
  std::memcpy(block.data(), &handle, 8);
  std::memcpy(block.data() + 8, name.data(), 2 * name.size());
  return block;
}

void* Make(void* parent, const std::u16string& name, bool storage, int32_t* status = nullptr) {
  std::vector<uint8_t> block = ChildBlock(parent, name);
  void* out = nullptr;
  int32_t rc = IOCreate(&out, storage ? IO_CREATE_SUBSTORAGE : IO_CREATE_STREAM, block.data(),
                        storage ? 0x1012 : 0x12);
  if (status != nullptr) *status = rc;
  return rc == 0 ? out : nullptr;
}

// The write operation's answer and count.  Like the filter, the helpers
// pass over an object whose create failed.
int32_t Put(void* stream, const std::string& bytes, uint32_t* put = nullptr) {
  auto* s = static_cast<HostStream*>(stream);
  if (s == nullptr) return -1;
  uint32_t n = 0;
  int32_t rc = s->write(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  if (put != nullptr) *put = n;
  return rc;
}

void Close(void* object) {
  auto* s = static_cast<HostStream*>(object);
  if (s != nullptr) s->close(s);
}

void* Stream(void* parent, const std::u16string& name, const std::string& bytes) {
  void* s = Make(parent, name, false);
  if (s != nullptr) {
    Put(s, bytes);
    Close(s);
  }
  return s;
}

// Above libgsf's small-stream limit (4096), so it lives in big sectors.
std::string BigContents() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>(i * 7));
  return s;
}

// A message-like tree: the property stream and a value stream at the root,
// an attachment storage with an OLE object storage (class id, a big stream,
// an empty storage).
void WriteSample(void* root) {
  Stream(root, u"__properties_version1.0", std::string(32, '\1'));
  Stream(root, u"__substg1.0_0037001F", std::string("S\0u\0b\0", 6));
  void* attach = Make(root, u"__attach_version1.0_#00000000", true);
  Stream(attach, u"__properties_version1.0", std::string(16, '\2'));
  void* object = Make(attach, u"__substg1.0_3701000D", true);
  if (object != nullptr) IOSetInfo(object, 35, 1, kOtherClass);
  Stream(object, u"Contents", BigContents());
  Close(Make(object, u"Empty", true));
  Close(object);
  Close(attach);
  Close(root);
}

std::string Crc(const std::string& bytes) {
  char text[9];
  std::snprintf(
      text, sizeof text, "%08lX",
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return text;
}

// What olefile reads from the sample under `at` ("" = the root).
std::string SampleTree(const std::string& at) {
  const std::string a = at + "/__attach_version1.0_#00000000";
  const std::string o = a + "/__substg1.0_3701000D";
  return a + " storage -\n" +  //
         a + "/__properties_version1.0 stream 16 " + Hex(std::string(16, '\2')) + "\n" + o +
         " storage 04030201-0605-0807-090A-0B0C0D0E0F10\n" +               //
         o + "/Contents stream 5000 crc32 " + Crc(BigContents()) + "\n" +  //
         o + "/Empty storage -\n" +                                        //
         at + "/__properties_version1.0 stream 32 " + Hex(std::string(32, '\1')) + "\n" + at +
         "/__substg1.0_0037001F stream 6 " + Hex(std::string("S\0u\0b\0", 6)) + "\n";
}

// Writes the sample into a new message file at `path`; the result of
// FinishMessageFile.
bool WriteSampleFile(const std::string& writer, const std::string& path, std::string* error) {
  std::unique_ptr<MessageFileService> service = MakeMessageFileService(writer);
  ProviderScope scope(service.get());
  MessageFileTarget* t = service->BeginMessageFile(path);
  void* root = MakeRoot(MessageFileService::HandleOf(t));
  if (root != nullptr) WriteSample(root);
  return service->FinishMessageFile(t, true, error);
}

// ---- The compound-file services, by their --writer name ---------------------

class MessageFileStorage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { owned_ = MakeMessageFileService(GetParam()); }
  MessageFileService& Service() { return *owned_; }

 private:
  std::unique_ptr<MessageFileService> owned_;
};

TEST_P(MessageFileStorage, FileReadsBackInOlefileAsWritten) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile not installed";
  TempFolder dir;
  const std::string path = dir.path + "/m.msg";
  std::string error;
  ASSERT_TRUE(WriteSampleFile(GetParam(), path, &error)) << error;
  EXPECT_EQ(OleTree(path), "/ storage 00020D0B-0000-0000-C000-000000000046\n" + SampleTree(""));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"m.msg"});  // no temporary left
  // The usual permissions of a new file, not the temporary's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_P(MessageFileStorage, SameCallsGiveTheSameBytes) {
  TempFolder dir;
  std::string error;
  ASSERT_TRUE(WriteSampleFile(GetParam(), dir.path + "/a.msg", &error)) << error;
  sleep(1);  // a time stamp, if one were written, would differ
  ASSERT_TRUE(WriteSampleFile(GetParam(), dir.path + "/b.msg", &error)) << error;
  const std::string a = ReadWholeFile(dir.path + "/a.msg");
  EXPECT_GT(a.size(), 5000u);
  EXPECT_TRUE(a == ReadWholeFile(dir.path + "/b.msg"));
}

// Each row drives one extraction into the target and says whether the file
// must be kept.  A failed row leaves the folder as it was: a file that was
// there keeps its old bytes, and no temporary remains.
TEST_P(MessageFileStorage, FailuresLeaveNothingBehind) {
  struct Row {
    const char* what;
    std::function<void(void* root)> calls;  // after the root was made
    bool extractionSucceeded;
    const char* error;  // part of FinishMessageFile's message; "" = kept
  };
  const Row rows[] = {
      {"the sample, completed", WriteSample, true, ""},
      {"cancelled by the caller", WriteSample, false, "the extraction failed"},
      {"the root never closed", [](void* root) { Stream(root, u"__properties_version1.0", "x"); },
       true, "/ was never closed"},
      {"a stream never closed", [](void* root) { Put(Make(root, u"a", false), "x"); }, true,
       "/a was never closed"},
      {"a storage closed before its child",
       [](void* root) {
         void* s = Make(root, u"s", true);
         void* child = Make(s, u"c", false);
         Close(s);
         Close(child);
         Close(root);
       },
       true, "/s was closed before its children"},
      {"two entries of one name (compared upper-cased)",
       [](void* root) {
         Stream(root, u"Name", "x");
         int32_t rc = 0;
         EXPECT_EQ(Make(root, u"NAME", false, &rc), nullptr);
         EXPECT_NE(rc, 0);
         Close(root);
       },
       true, "a second /NAME"},
      {"a write after the close",
       [](void* root) {
         void* s = Make(root, u"a", false);
         Close(s);
         EXPECT_NE(Put(s, "x"), 0);
         Close(root);
       },
       true, "write to /a after its close"},
      {"a write to a storage",
       [](void* root) {
         EXPECT_NE(Put(root, "x"), 0);
         Close(root);
       },
       true, "write to the storage /"},
      {"a name of 32 units",
       [](void* root) {
         EXPECT_EQ(Make(root, std::u16string(32, u'n'), false), nullptr);
         Close(root);
       },
       true, "longer than 31 units"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempFolder dir;
    const std::string path = dir.path + "/m.msg";
    WriteWholeFile(path, "old");
    std::unique_ptr<MessageFileService> owned = MakeMessageFileService(GetParam());
    MessageFileService& service = *owned;
    ProviderScope scope(&service);
    MessageFileTarget* t = service.BeginMessageFile(path);
    void* root = MakeRoot(MessageFileService::HandleOf(t));
    ASSERT_NE(root, nullptr);
    row.calls(root);
    std::string error;
    const bool kept = service.FinishMessageFile(t, row.extractionSucceeded, &error);
    EXPECT_EQ(kept, *row.error == 0) << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"m.msg"});
    if (!kept) {
      EXPECT_EQ(ReadWholeFile(path), "old");
    }
  }
}

TEST_P(MessageFileStorage, NoRootMeansNoFile) {
  TempFolder dir;
  MessageFileService& service = Service();
  MessageFileTarget* t = service.BeginMessageFile(dir.path + "/m.msg");
  std::string error;
  EXPECT_FALSE(service.FinishMessageFile(t, true, &error));
  EXPECT_EQ(error, "the filter made no root storage");
  EXPECT_TRUE(dir.Names().empty());
}

// A full disk shows only when the buffered bytes reach the device: the
// failure must still be caught, and the device is written in place.
TEST_P(MessageFileStorage, FullDeviceFailsAndStaysADevice) {
  MessageFileService& service = Service();
  ProviderScope scope(&service);
  MessageFileTarget* t = service.BeginMessageFile("/dev/full");
  void* root = MakeRoot(MessageFileService::HandleOf(t));
  ASSERT_NE(root, nullptr);
  WriteSample(root);
  std::string error;
  EXPECT_FALSE(service.FinishMessageFile(t, true, &error));
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  struct stat st {};
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_P(MessageFileStorage, NullDeviceIsWrittenInPlace) {
  std::string error;
  EXPECT_TRUE(WriteSampleFile(GetParam(), "/dev/null", &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A folder that takes no new file: the root storage cannot be made.  Root
// may write into any folder whatever its mode, so it gets one under /proc.
TEST_P(MessageFileStorage, UnwritableFolderFailsTheRoot) {
  TempFolder dir;
  std::string path = dir.path + "/locked/m.msg";
  fs::create_directories(dir.path + "/locked");
  if (geteuid() == 0)
    path = "/proc/self/m.msg";
  else
    fs::permissions(dir.path + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
  MessageFileService& service = Service();
  ProviderScope scope(&service);
  MessageFileTarget* t = service.BeginMessageFile(path);
  int32_t rc = 0;
  EXPECT_EQ(MakeRoot(MessageFileService::HandleOf(t), &rc), nullptr);
  EXPECT_NE(rc, 0);
  std::string error;
  EXPECT_FALSE(service.FinishMessageFile(t, true, &error));
  EXPECT_NE(error.find("cannot create a temporary file in the folder"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(path));
}

TEST_P(MessageFileStorage, HandlesThatAreNotItsOwnAreRefused) {
  MessageFileService& service = Service();
  ProviderScope scope(&service);
  int dummy = 0;
  int32_t rc = 0;
  EXPECT_EQ(MakeRoot(reinterpret_cast<uintptr_t>(&dummy), &rc), nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(Make(&dummy, u"x", false, &rc), nullptr);
  EXPECT_NE(rc, 0);
  EXPECT_NE(IOSetInfo(&dummy, 35, 1, kMessageClass), 0);
}

// Both writers hand over the bytes they write (extract --all hashes them);
// a failed file hands nothing.
TEST_P(MessageFileStorage, WrittenHookGetsTheFileAsWritten) {
  TempFolder dir;
  const std::string path = dir.path + "/m.msg";
  std::string handed;
  int files = 0;
  MessageFileService& service = Service();
  const bool hooked = service.SetWrittenHook(
      [&](const uint8_t* p, size_t n) { handed.append(reinterpret_cast<const char*>(p), n); });
  EXPECT_TRUE(hooked);
  ProviderScope scope(&service);
  for (bool succeed : {false, true}) {
    MessageFileTarget* t = service.BeginMessageFile(path);
    void* root = MakeRoot(MessageFileService::HandleOf(t));
    WriteSample(root);
    std::string error;
    EXPECT_EQ(service.FinishMessageFile(t, succeed, &error), succeed) << error;
    files += succeed;
  }
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(handed == ReadWholeFile(path));
}

INSTANTIATE_TEST_SUITE_P(Writers, MessageFileStorage, ::testing::Values("cfb", "libgsf"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---- The recording service -------------------------------------------------

TEST(RecordingStorage, KeepsTheTreeAndTheCallsInOrder) {
  RecordingStorageService service;
  ProviderScope scope(&service);
  RecordedFile* file = service.NewFile();
  void* root = MakeRoot(RecordingStorageService::HandleOf(file));
  ASSERT_NE(root, nullptr);
  WriteSample(root);
  EXPECT_TRUE(file->Written());
  EXPECT_TRUE(file->Problems().empty());
  EXPECT_EQ(file->Tree(),
            "/ storage 0B0D020000000000C000000000000046\n"
            "  __properties_version1.0 stream 32 bytes\n"
            "  __substg1.0_0037001F stream 6 bytes\n"
            "  __attach_version1.0_#00000000 storage\n"
            "    __properties_version1.0 stream 16 bytes\n"
            "    __substg1.0_3701000D storage 0102030405060708090A0B0C0D0E0F10\n"
            "      Contents stream 5000 bytes\n"
            "      Empty storage\n");
  const std::string a = "/__attach_version1.0_#00000000";
  const std::vector<std::string> log = {
      "create 35 /",
      "setinfo / 0B0D020000000000C000000000000046",
      "create 33 /__properties_version1.0",
      "write /__properties_version1.0 32",
      "close /__properties_version1.0",
      "create 33 /__substg1.0_0037001F",
      "write /__substg1.0_0037001F 6",
      "close /__substg1.0_0037001F",
      "create 34 " + a,
      "create 33 " + a + "/__properties_version1.0",
      "write " + a + "/__properties_version1.0 16",
      "close " + a + "/__properties_version1.0",
      "create 34 " + a + "/__substg1.0_3701000D",
      "setinfo " + a + "/__substg1.0_3701000D 0102030405060708090A0B0C0D0E0F10",
      "create 33 " + a + "/__substg1.0_3701000D/Contents",
      "write " + a + "/__substg1.0_3701000D/Contents 5000",
      "close " + a + "/__substg1.0_3701000D/Contents",
      "create 34 " + a + "/__substg1.0_3701000D/Empty",
      "close " + a + "/__substg1.0_3701000D/Empty",
      "close " + a + "/__substg1.0_3701000D",
      "close " + a,
      "close /",
  };
  EXPECT_EQ(file->Log(), log);
  const RecordedObject* contents = file->Find(a + "/__substg1.0_3701000D/Contents");
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(contents->Text(), BigContents());
  EXPECT_EQ(file->Find(a)->Child("__substg1.0_3701000D")->children.size(), 2u);
  EXPECT_EQ(file->Find("/nothing"), nullptr);
}

TEST(RecordingStorage, InjectedFaultsStrike) {
  struct Row {
    const char* what;
    RecordingFaults faults;
    std::vector<std::string> failedCalls;  // the log lines that failed
    const char* missing;                   // a path the tree lacks ("" none)
  };
  const Row rows[] = {
      {"by name",
       {"__substg1.0_0037001F", 0, 0},
       {"create 33 /__substg1.0_0037001F failed"},
       "/__substg1.0_0037001F"},
      {"the 4th create",
       {"", 4, 0},
       {"create 34 /__attach_version1.0_#00000000 failed"},
       "/__attach_version1.0_#00000000"},
      {"the root", {"", 1, 0}, {"create 35 / failed"}, "/"},
      {"writes from the 3rd on",
       {"", 0, 3},
       {"write /__attach_version1.0_#00000000/__properties_version1.0 16 failed",
        "write /__attach_version1.0_#00000000/__substg1.0_3701000D/Contents 5000 failed"},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RecordingStorageService service;
    ProviderScope scope(&service);
    RecordedFile* file = service.NewFile(row.faults);
    void* root = MakeRoot(RecordingStorageService::HandleOf(file));
    if (root != nullptr) {
      Stream(root, u"__properties_version1.0", std::string(32, '\1'));
      Stream(root, u"__substg1.0_0037001F", "S");
      void* attach = Make(root, u"__attach_version1.0_#00000000", true);
      if (attach != nullptr) {
        Stream(attach, u"__properties_version1.0", std::string(16, '\2'));
        void* object = Make(attach, u"__substg1.0_3701000D", true);
        Stream(object, u"Contents", BigContents());
        Close(object);
        Close(attach);
      }
      Close(root);
    }
    std::vector<std::string> failed;
    for (const std::string& line : file->Log())
      if (line.size() > 7 && line.compare(line.size() - 7, 7, " failed") == 0)
        failed.push_back(line);
    EXPECT_EQ(failed, row.failedCalls);
    EXPECT_FALSE(file->Written());
    EXPECT_EQ(file->failures.size(), row.failedCalls.size());
    if (*row.missing != 0) {
      EXPECT_EQ(file->Find(row.missing), nullptr);
    }
    EXPECT_TRUE(file->misuse.empty());
  }
  // A failed write reports no bytes and keeps none.
  RecordingStorageService service;
  ProviderScope scope(&service);
  RecordedFile* file = service.NewFile({"", 0, 1});
  void* root = MakeRoot(RecordingStorageService::HandleOf(file));
  void* s = Make(root, u"s", false);
  uint32_t put = 99;
  EXPECT_NE(Put(s, "abc", &put), 0);
  EXPECT_EQ(put, 0u);
  EXPECT_TRUE(file->Find("/s")->bytes.empty());
}

TEST(RecordingStorage, MisuseIsListed) {
  struct Row {
    const char* what;
    std::function<void(void* root)> calls;
    std::vector<std::string> problems;
  };
  const Row rows[] = {
      {"a write to a storage",
       [](void* root) {
         Put(root, "x");
         Close(root);
       },
       {"write to a storage: /"}},
      {"write and close after close",
       [](void* root) {
         void* s = Make(root, u"s", false);
         Close(s);
         Put(s, "x");
         Close(s);
         Close(root);
       },
       {"write after close: /s", "close after close: /s"}},
      {"a child of a closed storage, of a stream",
       [](void* root) {
         void* d = Make(root, u"d", true);
         Close(d);
         Make(d, u"late", false);
         void* s = Make(root, u"s", false);
         Make(s, u"under", false);
         Close(s);
         Close(root);
       },
       {"child of a closed storage: /d/late", "child of a stream: /s/under"}},
      {"a storage closed before its child, a stream never closed",
       [](void* root) {
         Make(root, u"s", false);
         Close(root);
       },
       {"closed before its child: / (s)", "never closed: /s"}},
      {"two children of one name",
       [](void* root) {
         Stream(root, u"__substg1.0_0037001F", "a");
         Make(root, u"__SUBSTG1.0_0037001f", false);
         Close(root);
       },
       {"a second child of this name: /__SUBSTG1.0_0037001f"}},
      {"a name too long, an empty name",
       [](void* root) {
         Make(root, std::u16string(32, u'n'), false);
         Make(root, u"", false);
         Close(root);
       },
       {"a name empty or longer than 31 units under /",
        "a name empty or longer than 31 units under /"}},
      {"flags not as documented, a class identifier on a stream",
       [](void* root) {
         std::vector<uint8_t> block = ChildBlock(root, u"s");
         void* s = nullptr;
         IOCreate(&s, IO_CREATE_STREAM, block.data(), 0x1012);
         IOSetInfo(s, 35, 1, kOtherClass);
         Close(s);
         Close(root);
       },
       {"created with flags 4114: /s", "class identifier of a stream: /s"}},
      {"a second root",
       [](void* root) {
         const uint64_t handle =
             reinterpret_cast<uintptr_t>(static_cast<RecordedObject*>(root)->file);
         std::vector<uint8_t> block = RootBlock(handle);
         void* again = nullptr;
         EXPECT_NE(IOCreate(&again, IO_CREATE_ROOTSTORAGE, block.data(), 0x1012), 0);
         Close(root);
       },
       {"a second root"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RecordingStorageService service;
    ProviderScope scope(&service);
    RecordedFile* file = service.NewFile();
    void* root = MakeRoot(RecordingStorageService::HandleOf(file));
    ASSERT_NE(root, nullptr);
    row.calls(root);
    EXPECT_EQ(file->Problems(), row.problems);
  }
  // The root block as documented: the u32 at 520 is 1, bytes 8 to 519 zero.
  RecordingStorageService service;
  ProviderScope scope(&service);
  RecordedFile* file = service.NewFile();
  std::vector<uint8_t> block = RootBlock(RecordingStorageService::HandleOf(file));
  block[520] = 2;
  block[100] = 1;
  void* root = nullptr;
  ASSERT_EQ(IOCreate(&root, IO_CREATE_ROOTSTORAGE, block.data(), 0x12), 0);
  Close(root);
  EXPECT_EQ(file->Problems(), (std::vector<std::string>{"root created with flags 18",
                                                        "root block: the u32 at 520 is 2",
                                                        "root block: byte 100 is not zero"}));
  int other = 0;
  EXPECT_EQ(Make(&other, u"x", false), nullptr);
  EXPECT_EQ(service.strayCalls().size(), 1u);
}

// ---- The memory stream and the storage opened on it ------------------------

// The sample as a compound file, written by `writer`.
std::string SampleCompoundFile(const std::string& writer = "libgsf") {
  TempFolder dir;
  std::string error;
  EXPECT_TRUE(WriteSampleFile(writer, dir.path + "/ole", &error)) << error;
  return ReadWholeFile(dir.path + "/ole");
}

// The filter's steps 3 to 5: a memory stream over `bytes` through the store
// stream's create operation, a storage on it, its get-info codes 4 and 5.
struct OpenedObject {
  explicit OpenedObject(const std::string& bytes) {
    InstallCompoundStorageStreams();
    store = OpenBufferStream(nullptr, 0);
    HostMemoryParams m{};
    m.size = 40;
    m.data = reinterpret_cast<const uint8_t*>(bytes.data());
    m.length = bytes.size();
    memoryStatus = store->create(&memory, HOST_CREATE_MEMORY, &m, 1);
    if (memoryStatus != 0) return;
    std::vector<uint8_t> block = RootBlock(reinterpret_cast<uintptr_t>(memory));
    storageStatus = store->create(&storage, HOST_CREATE_STORAGE, block.data(), 1);
    if (storageStatus != 0) return;
    info4 = storage->getInfo(storage, 4, nullptr);
    info5 = storage->getInfo(storage, 5, classId);
  }
  ~OpenedObject() {
    if (storage != nullptr) storage->close(storage);
    if (memory != nullptr) memory->close(memory);
    CloseHostStream(store);
  }
  // Step 6: the copy through the table at byte 96.
  int32_t CopyInto(void* destination) {
    const StorageTable* table = nullptr;
    std::memcpy(&table, reinterpret_cast<uint8_t*>(storage) + 96, sizeof table);
    return table->copyTo(storage, 0, 0, 0, destination);
  }
  HostStream* store = nullptr;
  HostStream* memory = nullptr;
  HostStream* storage = nullptr;
  int32_t memoryStatus = -1, storageStatus = -1, info4 = -1, info5 = -1;
  uint8_t classId[16] = {};
};

// The sample as the copy gives it, in libgsf's order of the children.
const char kCopiedSample[] =
    "__substg1.0_3701000D storage 0B0D020000000000C000000000000046\n"
    "  __substg1.0_0037001F stream 6 bytes\n"
    "  __properties_version1.0 stream 32 bytes\n"
    "  __attach_version1.0_#00000000 storage\n"
    "    __substg1.0_3701000D storage 0102030405060708090A0B0C0D0E0F10\n"
    "      Empty storage\n"
    "      Contents stream 5000 bytes\n"
    "    __properties_version1.0 stream 16 bytes\n";

// Steps 3 to 7 of an OLE attachment into a new sub-storage of `root`.
int32_t CopyAsAttachment(OpenedObject* opened, void* root) {
  void* object = Make(root, u"__substg1.0_3701000D", true);
  int32_t rc = object != nullptr ? opened->CopyInto(object) : -1;
  IOSetInfo(object, 35, 1, opened->classId);
  Close(object);
  Close(root);
  return rc;
}

TEST(CompoundStorage, CopiesIntoTheRecordingService) {
  const std::string ole = SampleCompoundFile();
  OpenedObject opened(ole);
  ASSERT_EQ(opened.storageStatus, 0);
  EXPECT_EQ(opened.info4, 0);
  EXPECT_EQ(opened.info5, 0);
  EXPECT_EQ(std::memcmp(opened.classId, kMessageClass, 16), 0);

  RecordingStorageService service;
  ProviderScope scope(&service);
  RecordedFile* file = service.NewFile();
  EXPECT_EQ(CopyAsAttachment(&opened, MakeRoot(RecordingStorageService::HandleOf(file))), 0);
  EXPECT_TRUE(file->Problems().empty());
  EXPECT_EQ(file->Tree("/__substg1.0_3701000D"), kCopiedSample);
  const RecordedObject* contents = file->Find(
      "/__substg1.0_3701000D/__attach_version1.0_#00000000/__substg1.0_3701000D/Contents");
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(contents->Text(), BigContents());
  EXPECT_EQ(file->Find("/__substg1.0_3701000D/__substg1.0_0037001F")->Text(),
            std::string("S\0u\0b\0", 6));
}

// The source written by the same writer, read by libgsf, copied into a
// message file of that writer.
TEST_P(MessageFileStorage, CopyOfACompoundFileMakesAMessageFile) {
  if (!HaveOlefile()) GTEST_SKIP() << "olefile not installed";
  const std::string ole = SampleCompoundFile(GetParam());
  OpenedObject opened(ole);
  ASSERT_EQ(opened.storageStatus, 0);
  TempFolder dir;
  const std::string path = dir.path + "/m.msg";
  MessageFileService& service = Service();
  ProviderScope scope(&service);
  MessageFileTarget* t = service.BeginMessageFile(path);
  EXPECT_EQ(CopyAsAttachment(&opened, MakeRoot(MessageFileService::HandleOf(t))), 0);
  std::string error;
  ASSERT_TRUE(service.FinishMessageFile(t, true, &error)) << error;
  EXPECT_EQ(OleTree(path),
            "/ storage 00020D0B-0000-0000-C000-000000000046\n"
            "/__substg1.0_3701000D storage 00020D0B-0000-0000-C000-000000000046\n" +
                SampleTree("/__substg1.0_3701000D"));
}

// The offset of the directory entry named `name` (entries sit on 128-byte
// boundaries, name first); npos when there is none.
size_t DirectoryEntry(const std::string& file, const std::u16string& name) {
  const std::string bytes(reinterpret_cast<const char*>(name.data()), 2 * name.size());
  for (size_t at = 512; at + 128 <= file.size(); at += 128) {
    const uint16_t length =
        static_cast<uint8_t>(file[at + 64]) | static_cast<uint8_t>(file[at + 65]) << 8;
    if (length == 2 * (name.size() + 1) && file.compare(at, bytes.size(), bytes) == 0) return at;
  }
  return std::string::npos;
}

// Three streams made to claim the 5000 bytes of "Contents" (same start
// sector, same size): they would copy more bytes than the file holds, and
// the copy stops at that bound.
TEST(CompoundStorage, CopyOfSharedSectorsStopsAtTheFileSize) {
  std::string ole = SampleCompoundFile();
  const size_t contents = DirectoryEntry(ole, u"Contents");
  ASSERT_NE(contents, std::string::npos);
  for (const char16_t* name : {u"__properties_version1.0", u"__substg1.0_0037001F"}) {
    for (size_t at = DirectoryEntry(ole, name); at != std::string::npos; at = std::string::npos) {
      ole.replace(at + 116, 12, ole, contents + 116, 12);  // start sector and size
    }
  }
  OpenedObject opened(ole);
  ASSERT_EQ(opened.storageStatus, 0);
  RecordingStorageService service;
  ProviderScope scope(&service);
  RecordedFile* file = service.NewFile();
  EXPECT_NE(CopyAsAttachment(&opened, MakeRoot(RecordingStorageService::HandleOf(file))), 0);
  size_t copied = 0;
  for (const auto& o : file->objects) copied += o->bytes.size();
  EXPECT_GE(copied, 5000u);  // the first claimant is copied whole
  EXPECT_LE(copied, ole.size());
  EXPECT_TRUE(file->Problems().empty());
}

TEST(CompoundStorage, RefusesWhatIsNoCompoundFile) {
  const std::string ole = SampleCompoundFile();
  constexpr size_t kNone = ~size_t{0};
  struct Row {
    const char* what;
    std::string bytes;
    uint32_t memoryBlockSize;  // the u32 at byte 0 of the kind 22 block
    size_t storageByte;        // a byte of the kind 35 block set to 2
  };
  const Row rows[] = {
      {"a property context's bytes",
       std::string("\x6c\x00\xec\xbc\x20\x00\x00\x00", 8) + std::string(600, '\0'), 40, kNone},
      {"the header alone", ole.substr(0, 512), 40, kNone},
      {"a memory block of another size", ole, 32, kNone},
      {"a storage block whose byte 8 is not 0", ole, 40, 8},
      {"a storage block without the 1 at byte 520", ole, 40, 520},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostStream* store = OpenBufferStream(nullptr, 0);
    HostMemoryParams m{};
    m.size = row.memoryBlockSize;
    m.data = reinterpret_cast<const uint8_t*>(row.bytes.data());
    m.length = row.bytes.size();
    HostStream* memory = nullptr;
    HostStream* storage = nullptr;
    int32_t rc = store->create(&memory, HOST_CREATE_MEMORY, &m, 1);
    if (rc == 0) {
      std::vector<uint8_t> block = RootBlock(reinterpret_cast<uintptr_t>(memory));
      if (row.storageByte != kNone) block[row.storageByte] = 2;
      rc = store->create(&storage, HOST_CREATE_STORAGE, block.data(), 1);
      memory->close(memory);
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(storage, nullptr);
    CloseHostStream(store);
  }
}

}  // namespace
