// pstfilter._pstfilter: the compiled half of the Python module (the public
// names are in pstfilter/__init__.py).  It holds the store (store_core.h)
// and turns listing rows into dicts with the keys and values of
// `pstfilter list --format jsonl`, times as aware UTC datetimes made from
// the same ISO text the listing prints.  The GIL is released around every
// call into the host library; the Python callbacks of an export take it
// back while they run.
#include <dlfcn.h>
#include <unistd.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// After pybind11 (Python.h).
#include <datetime.h>

#include <cstdlib>
#include <optional>

#include "base/digests.h"
#include "export/extract_all.h"
#include "formats/format_table.h"
#include "python/store_core.h"

namespace py = pybind11;

namespace {

// $PSTFILTER_LIBRARY, else the installed filter at its place relative to
// this module, else the filter of the build tree, else its SONAME for the
// dynamic loader.
std::string ModuleFilterLibrary() {
  if (const char* env = std::getenv("PSTFILTER_LIBRARY"); env != nullptr && *env != 0) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleFilterLibrary), &info) != 0 &&
      info.dli_fname != nullptr) {
    std::string dir(info.dli_fname);
    dir.erase(dir.find_last_of('/') + 1);
    const std::string installed = dir + PST_PYTHON_FILTER_RELATIVE;
    if (access(installed.c_str(), R_OK) == 0) return installed;
  }
#ifdef PST_FILTER_LIBRARY
  if (access(PST_FILTER_LIBRARY, R_OK) == 0) return PST_FILTER_LIBRARY;
#endif
  return PST_PYTHON_FILTER_SONAME;
}

// The pstfilter exception class for a failure (defined in __init__.py).
py::object ErrorClass(FailureKind kind) {
  const char* name = "Error";
  switch (kind) {
    case FailureKind::kPassword: name = "PasswordError"; break;
    case FailureKind::kNotAStore: name = "NotAStoreError"; break;
    case FailureKind::kDamaged: name = "DamagedStoreError"; break;
    case FailureKind::kNotFound: name = "ItemNotFoundError"; break;
    case FailureKind::kExtraction: name = "ExtractionError"; break;
    case FailureKind::kUnsupported: name = "UnsupportedFormatError"; break;
    case FailureKind::kUsage: return py::reinterpret_borrow<py::object>(PyExc_ValueError);
    case FailureKind::kInterrupted:
      return py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt);
    case FailureKind::kError: break;
  }
  return py::module_::import("pstfilter").attr(name);
}

// "2009-05-11T18:21:57Z" or "...57.123Z" as an aware UTC datetime.
py::object TimeObject(const std::optional<double>& ticks) {
  if (!ticks) return py::none();
  const std::optional<std::string> iso = IsoTimeFromTicks(*ticks);
  if (!iso || iso->size() < 20) return py::none();
  const char* t = iso->c_str();
  const auto num = [t](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  const int micro = iso->size() >= 24 && t[19] == '.' ? num(20, 3) * 1000 : 0;
  PyObject* made = PyDateTimeAPI->DateTime_FromDateAndTime(
      num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), micro,
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// The keys of a record, made once.
struct RecordKeys {
  py::str item{"item"}, key{"key"}, path{"path"}, name{"name"}, sender{"sender"}, to{"to"},
      cc{"cc"}, subject{"subject"}, contactName{"contact_name"}, size{"size"},
      delivered{"delivered"}, submitted{"submitted"}, modified{"modified"},
      importance{"importance"}, sensitivity{"sensitivity"}, status{"status"}, flags{"flags"},
      displayKind{"display_kind"}, kind{"kind"}, entryId{"entry_id"};
};

const RecordKeys& Keys() {
  static const RecordKeys* keys = new RecordKeys();  // never freed: outlives the interpreter's end
  return *keys;
}

py::dict RecordOf(const ListingRow& r) {
  const RecordKeys& k = Keys();
  py::dict d;
  d[k.item] = r.item ? py::object(py::int_(*r.item)) : py::none();
  d[k.key] = py::int_(r.key);
  py::list path(r.path.size());
  for (size_t i = 0; i < r.path.size(); ++i) path[i] = py::str(r.path[i]);
  d[k.path] = std::move(path);
  d[k.name] = py::str(r.name);
  d[k.sender] = py::str(r.sender);
  d[k.to] = py::str(r.to);
  d[k.cc] = py::str(r.cc);
  d[k.subject] = py::str(r.subject);
  d[k.contactName] = py::str(r.contactName);
  d[k.size] = py::int_(r.size);
  d[k.delivered] = TimeObject(r.delivered);
  d[k.submitted] = TimeObject(r.submitted);
  d[k.modified] = TimeObject(r.modified);
  d[k.importance] = py::int_(r.importance);
  d[k.sensitivity] = py::int_(r.sensitivity);
  d[k.status] = py::int_(r.status);
  d[k.flags] = py::int_(r.flags);
  d[k.displayKind] = py::int_(r.displayKind);
  d[k.kind] = py::str(KindName(r.kindCode));
  d[k.entryId] = py::str(r.entryId);
  if (!r.recovered.empty()) d["recovered"] = py::str(r.recovered);
  return d;
}

py::object CountObject(const std::optional<ListingCount>& c) {
  if (!c) return py::none();
  py::dict d;
  d["items"] = c->items;
  d["folders"] = c->skips.folders;
  d["rows"] = c->skips.rows;
  d["subtrees"] = c->skips.subtrees;
  d["codepage"] = c->codepage;
  d["skipped"] = WalkSkipsText(c->skips);
  return d;
}

// The GIL let go for the library's work and taken back at the end of the
// scope.  A daemon thread that takes it back while the interpreter ends is
// ended by Python (pthread_exit), and that unwinding has to pass through
// this destructor: pybind11's gil_scoped_release has a noexcept one, where
// it ends in std::terminate and the interpreter aborts at exit.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() noexcept(false) { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// export()'s workers are started by exec of this interpreter on this
// module (_export_worker): a worker forked from an interpreter whose other
// threads were inside the module could keep one of their locks held for
// ever (GLib's, under the MIME converter).  Empty (forked workers) when
// the interpreter's path is not known.
std::vector<std::string> WorkerCommand() {
  py::module_ sys = py::module_::import("sys");
  const std::string executable = py::str(sys.attr("executable"));
  if (executable.empty()) return {};
  py::module_ os = py::module_::import("os");
  py::object package = py::module_::import("pstfilter").attr("__file__");
  const std::string above =
      py::str(os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(package)));
  return {executable, "-c",
          "import sys; sys.path.insert(0, sys.argv[1]); from pstfilter import _pstfilter; "
          "sys.exit(_pstfilter._export_worker(sys.argv[2:]))",
          above};
}

struct PyStore {
  std::shared_ptr<StoreCore> core;
};

struct PyCursor {
  std::unique_ptr<ListingCursor> cursor;
  bool ended = false;
};

}  // namespace

PYBIND11_MODULE(_pstfilter, m) {
  m.doc() = "The compiled half of pstfilter: use the names of the pstfilter package.";
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  // Conversions and exports take digests (boundaries, manifests).
  std::string noDigests;
  if (!DigestsAvailable(&noDigests)) throw py::import_error(noDigests);
  // The names of the format table: what Item.to_bytes and save write, what
  // Store.export writes, and the default of both.
  const auto names = [](unsigned uses) {
    const std::vector<std::string> list = FormatNames(uses);
    py::tuple out(list.size());
    for (size_t i = 0; i < list.size(); ++i) out[i] = py::str(list[i]);
    return out;
  };
  m.attr("ITEM_FORMATS") = names(kUseModuleItem);
  m.attr("EXPORT_FORMATS") = names(kUseExtractAll);
  m.attr("DEFAULT_FORMAT") = FormatName(FormatId::kMsg);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const StoreFailure& f) {
      py::object cls = ErrorClass(f.kind);
      PyErr_SetString(cls.ptr(), f.message.c_str());
    }
  });

  m.def(
      "_export_worker",
      [](const std::vector<std::string>& fds) {
        GilReleased release;
        return RunExtractAllWorker(fds);
      },
      "The body of one of export()'s worker processes (started by export itself).");

  m.def("filter_library", &ModuleFilterLibrary,
        "The filter library the next store opens with ($PSTFILTER_LIBRARY overrides).");

  py::class_<PyStore>(m, "_Store", "One open store (see pstfilter.Store).")
      .def_static(
          "open",
          [](const std::string& path, std::optional<std::string> password,
             std::optional<uint32_t> codepage, bool skipPasswordCheck, bool knownNamedOnly) {
            StoreAccess access;
            access.store = path;
            access.stores = {path};
            access.password = std::move(password);
            access.codepage = codepage;
            access.skipPasswordCheck = skipPasswordCheck;
            access.knownNamedOnly = knownNamedOnly;
            access.library = ModuleFilterLibrary();
            access.passwordAdvice =
                "give it with password=... (or open it with skip_password_check=True)";
            std::vector<std::string> notes;
            std::shared_ptr<StoreCore> core;
            {
              GilReleased release;
              core = StoreCore::Open(std::move(access), &notes);
            }
            return py::make_tuple(PyStore{core}, notes);
          },
          py::arg("path"), py::arg("password"), py::arg("codepage"), py::arg("skip_password_check"),
          py::arg("known_named_only"))
      .def_property_readonly("path", [](const PyStore& s) { return s.core->path(); })
      .def("facts",
           [](const PyStore& s) {
             const StoreFacts& f = s.core->facts();
             py::dict d;
             d["kind"] = f.kind;
             d["variant"] = f.variant;
             d["encoding"] = f.encoding;
             d["ansi"] = f.ansi;
             d["codepage"] = f.codepage;
             d["password"] = f.passwordSet;
             d["bytes"] = f.bytes;
             return d;
           })
      .def("last_count", [](const PyStore& s) { return CountObject(s.core->LastCount()); })
      .def(
          "cursor",
          [](const PyStore& s, bool recovered) {
            auto c = std::make_unique<PyCursor>();
            GilReleased release;
            c->cursor = std::make_unique<ListingCursor>(s.core, recovered);
            return c;
          },
          py::arg("recovered") = false)
      .def(
          "item_bytes",
          [](const PyStore& s, uint64_t key, const std::string& format, const std::string& label) {
            std::string bytes, note;
            {
              GilReleased release;
              bytes = s.core->ItemBytes(key, format, label, &note);
            }
            return py::make_tuple(py::bytes(bytes), note);
          },
          py::arg("key"), py::arg("format"), py::arg("label"))
      .def(
          "save_item",
          [](const PyStore& s, uint64_t key, const std::string& format, const std::string& label,
             const std::string& path) {
            GilReleased release;
            return s.core->SaveItem(key, format, label, path);
          },
          py::arg("key"), py::arg("format"), py::arg("label"), py::arg("path"))
      .def(
          "export",
          [](const PyStore& s, const std::string& output, const std::string& format, uint32_t jobs,
             bool resume, bool retryFailed, bool storeHash, const std::string& writer,
             py::object progress) {
            StoreCore::ExportOptions o;
            o.output = output;
            o.format = format;
            o.jobs = jobs;
            o.resume = resume;
            o.retryFailed = retryFailed;
            o.storeHash = storeHash;
            o.writer = writer;
            o.workerCommand = WorkerCommand();
            std::optional<py::error_already_set> raised;
            if (!progress.is_none()) {
              o.progress = [&progress, &raised](uint64_t done, uint64_t listed) {
                py::gil_scoped_acquire acquire;
                try {
                  py::object answer = progress(done, listed);
                  return answer.is_none() || py::bool_(answer);
                } catch (py::error_already_set& e) {
                  raised.emplace(std::move(e));
                  return false;
                }
              };
            }
            std::vector<std::string> lines;
            o.report = [&lines](const std::string& line) { lines.push_back(line); };
            bool itemsFailed = false;
            try {
              GilReleased release;
              itemsFailed = s.core->Export(o);
            } catch (const StoreFailure&) {
              if (raised) throw std::move(*raised);
              throw;
            }
            if (raised) throw std::move(*raised);
            return py::make_tuple(itemsFailed, lines);
          },
          py::arg("output"), py::arg("format"), py::arg("jobs"), py::arg("resume"),
          py::arg("retry_failed"), py::arg("store_hash"), py::arg("writer"), py::arg("progress"))
      .def("close", [](const PyStore& s) {
        GilReleased release;
        s.core->Close();
      });

  py::class_<PyCursor>(m, "_Cursor", "One listing of a store, read a piece at a time.")
      .def(
          "next",
          [](PyCursor& c, size_t want) {
            std::vector<ListingRow> rows;
            rows.reserve(want);
            {
              GilReleased release;
              c.cursor->Next(want, true, &rows, &c.ended);
            }
            py::list out(rows.size());
            for (size_t i = 0; i < rows.size(); ++i) out[i] = RecordOf(rows[i]);
            return out;
          },
          py::arg("want"), "Up to `want` records (fewer only at the end; [] after it).")
      .def("count_rest",
           [](PyCursor& c) {
             std::vector<ListingRow> none;
             {
               GilReleased release;
               c.cursor->Next(0, false, &none, &c.ended);
             }
             return CountObject(c.cursor->count());
           })
      .def_property_readonly("ended", [](const PyCursor& c) { return c.ended; })
      .def("count",
           [](const PyCursor& c) { return c.ended ? CountObject(c.cursor->count()) : py::none(); });
}
