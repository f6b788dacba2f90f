// Reading: a packed file that can seek, through the core's index (a read
// anywhere decodes only the chunks it touches); one that cannot, through the
// push reader fed from the file object, once and in order; the tester, the
// extractor, icons and the manifest over either.  Decoding runs without the
// GIL.
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "common.h"
#include "cv/eavalue.h"
#include "cv/fea2list.h"
#include "cv/icon.h"
#include "cv/index.h"
#include "cv/manifest.h"
#include "cv/packdisk.h"

namespace cvpy {

namespace {

// --- a packed file that can seek ----------------------------------------------

struct IndexState {
    int fd = -1;
    std::unique_ptr<cv::CodePage> cp;
    cv::ArchiveIndex index;
    struct stat st {};
    bool salvage = false;
    // Runs over the whole file (test, extract) read through the descriptor's
    // offset; the index's reads use pread and need no lock.  Salvaging, the
    // report of the last such run, every chunk decoded (under `whole`).
    std::mutex whole;
    std::optional<cv::SalvageReport> report;
    ~IndexState() {
        if (fd >= 0) ::close(fd);
    }
};

// The chunk a member's reader decoded last: reading on in small pieces
// decodes each chunk once.
struct ChunkCache {
    std::size_t chunk = SIZE_MAX;
    std::vector<std::uint8_t> bytes;
};

struct ReadFault {
    std::size_t chunk = 0;  // chunks.size(): no chunk holds the byte at `at`
    cv::Error why;
    std::uint64_t at = 0;
};

// Chunk c of the entry in the cache, decoded if need be.
bool cached(const IndexState& s, const cv::IndexedEntry& e, std::size_t c, ChunkCache& cache,
            std::optional<ReadFault>& fault) {
    if (cache.chunk == c) return true;
    cache.chunk = SIZE_MAX;
    cv::Error why;
    if (!s.index.read_chunk(e, c, cache.bytes, why)) {
        fault = ReadFault{c, why};
        return false;
    }
    cache.chunk = c;
    return true;
}

// Up to n bytes of the entry's contents from pos into out; the number read.
// Decodes only the chunks the range touches.  No GIL needed.
std::size_t fill(const IndexState& s, const cv::IndexedEntry& e, std::uint64_t pos,
                 std::uint8_t* out, std::size_t n, ChunkCache& cache,
                 std::optional<ReadFault>& fault) {
    const std::uint64_t size = e.size();
    if (pos >= size) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - pos));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = pos + done;
        const std::size_t c = cv::ArchiveIndex::chunk_at(e, at);
        if (c == e.chunks.size()) {
            fault = ReadFault{c, cv::refusal(EIO, "no chunk holds byte " + std::to_string(at)), at};
            return done;
        }
        const auto osize = static_cast<std::size_t>(e.chunks[c].osize);
        if (cache.chunk != c && at == e.chunks[c].file_offset && n - done >= osize) {
            // A whole chunk wanted: decoded straight into the caller's room.
            cv::Error why;
            if (!s.index.read_chunk(e, c, std::span<std::uint8_t>(out + done, osize), why)) {
                fault = ReadFault{c, why};
                return done;
            }
            done += osize;
            continue;
        }
        if (!cached(s, e, c, cache, fault)) return done;
        const std::size_t from = static_cast<std::size_t>(at - e.chunks[c].file_offset);
        const std::size_t k = std::min(n - done, cache.bytes.size() - from);
        std::memcpy(out + done, cache.bytes.data() + from, k);
        done += k;
    }
    return done;
}

// A new bytes object of n bytes to be filled.  A large one is a fresh
// mapping whose every page faults in on its first write, which costs as much
// as decoding does; asked to back it with huge pages (where the kernel
// does so on request), it takes a fault per 2 MB instead of per 4 KB.
PyObject* new_bytes(std::uint64_t n) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b == nullptr) throw py::error_already_set();
    constexpr std::uint64_t kLarge = 4u << 20;
    if (n >= kLarge) {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto start = reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(b));
        const std::uintptr_t from = (start + page - 1) & ~(page - 1);
        const std::uintptr_t to = (start + n) & ~(page - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    return b;
}

[[noreturn]] void raise_read_fault(const IndexState& s, const cv::IndexedEntry& e,
                                   const ReadFault& f) {
    const std::uint64_t offset = f.chunk < e.chunks.size() ? e.chunks[f.chunk].offset : e.offset;
    const std::string name = member_name(e.path, *s.cp);
    if (f.chunk == e.chunks.size() && e.broken)
        for (const cv::ByteRange& r : e.lost)
            if (r.offset <= f.at && f.at - r.offset < r.length)
                raise_lost_contents(name, e.index, r, damage_object(e.broken->damage, *s.cp));
    const std::string where =
        f.chunk < e.chunks.size()
            ? "chunk " + std::to_string(f.chunk + 1) + " at offset " + std::to_string(offset)
            : "the entry at offset " + std::to_string(offset);
    raise(bad_packed_file(name + ": " + where + ": " + f.why.reason, fs_str(name), offset,
                          f.why.reason, "unsound", e.index));
}

class Cursor;

class Archive {
  public:
    Archive(int fd, const std::string& codepage, bool salvage)
        : s_(std::make_shared<IndexState>()) {
        s_->fd = fd;
        s_->cp = open_codepage(codepage);
        s_->salvage = salvage;
        cv::Error why;
        bool built;
        {
            py::gil_scoped_release nogil;
            built = s_->index.build(fd, why, {.salvage = salvage}) && fstat(fd, &s_->st) == 0;
        }
        if (!built) raise_os_error(why.is_set() ? why : cv::system_error(errno), py::none());
    }

    std::size_t size() const { return s_->index.entries().size(); }

    py::list entries() const {
        py::list out;
        for (const cv::IndexedEntry& e : s_->index.entries()) {
            std::uint64_t packed = 0;
            for (const auto& c : e.chunks) packed += static_cast<std::uint64_t>(c.csize);
            py::dict d = entry_dict(e.meta, e.path, e.index, e.offset, packed, e.chunks.size(),
                                    e.ea_fault, *s_->cp);
            mark_recovery(d, e.broken.has_value() || !e.lost.empty(), e.lost);
            out.append(d);
        }
        return out;
    }

    // The ranges of the packed file the salvaging index passed over.
    py::list lost() const {
        py::list out;
        for (const cv::SalvageReport::Lost& l : s_->index.salvage().lost())
            out.append(lost_range_dict({.offset = l.range.offset,
                                        .length = l.range.length,
                                        .damage = l.damage,
                                        .to_end = l.to_end},
                                       l.entry, *s_->cp));
        return out;
    }

    // The report of the last run over the whole file, or None.
    py::object salvage_report() const {
        std::unique_lock lock(s_->whole, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
        }
        return s_->report ? py::object(salvage_dict(*s_->report, *s_->cp)) : py::none();
    }

    py::object damage() const {
        const auto& d = s_->index.damage();
        return d ? damage_object(*d, *s_->cp) : py::object(py::none());
    }

    const cv::IndexedEntry& entry(std::size_t i) const {
        if (i >= size()) throw py::index_error("no such entry");
        return s_->index.entries()[i];
    }

    // The whole contents of entry i.
    py::bytes read(std::size_t i) const {
        const cv::IndexedEntry& e = entry(i);
        const std::uint64_t size = e.size();
        PyObject* b = new_bytes(size);
        auto bytes = py::reinterpret_steal<py::bytes>(b);
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
        std::optional<ReadFault> fault;
        {
            py::gil_scoped_release nogil;
            ChunkCache cache;
            fill(*s_, e, 0, out, static_cast<std::size_t>(size), cache, fault);
        }
        if (fault) raise_read_fault(*s_, e, *fault);
        return bytes;
    }

    std::unique_ptr<Cursor> cursor(std::size_t i) const;

    py::tuple test() const {
        std::unique_lock lock(s_->whole, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
        }
        if (lseek(s_->fd, 0, SEEK_SET) != 0) raise_os_error(cv::system_error(errno), py::none());
        cv::ArchiveReader reader(s_->fd, {.decode = true, .salvage = s_->salvage});
        std::optional<cv::SalvageReport> report;
        if (s_->salvage) report.emplace(s_->cp.get());
        py::tuple found =
            run_test([&reader] { return reader.next(); }, *s_->cp, report ? &*report : nullptr);
        if (report) s_->report = std::move(report);
        return found;
    }

    py::tuple extract(const std::string& folder, py::object select, const cv::ExtractPolicy& policy,
                      int threads) const {
        std::unique_lock lock(s_->whole, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
        }
        if (lseek(s_->fd, 0, SEEK_SET) != 0) raise_os_error(cv::system_error(errno), py::none());
        ExtractRun run{.folder = folder,
                       .policy = policy,
                       .select = python_selector(std::move(select), *s_->cp),
                       .protect = S_ISREG(s_->st.st_mode),
                       .dev = s_->st.st_dev,
                       .ino = s_->st.st_ino,
                       .archive_fd = s_->fd};
        run.policy.codepage = s_->cp.get();
        run.policy.salvage = s_->salvage;
        // Stored chunks by their place, for the disk layer to copy them in
        // the kernel; the others decoded on `threads` threads, in order.
        cv::ParallelReader reader(
            s_->fd, {.decode = true, .stored_by_position = true, .salvage = s_->salvage},
            {.threads = threads});
        std::optional<cv::SalvageReport> report;
        if (s_->salvage) report.emplace(s_->cp.get());
        py::tuple made = run_extract([&reader] { return reader.next(); }, std::move(run), *s_->cp,
                                     report ? &*report : nullptr);
        if (report) s_->report = std::move(report);
        return made;
    }

  private:
    std::shared_ptr<IndexState> s_;
};

// A member read anywhere: the Python file object keeps the position.
class Cursor {
  public:
    Cursor(std::shared_ptr<IndexState> s, std::size_t i) : s_(std::move(s)), i_(i) {}

    std::uint64_t size() const { return entry().size(); }

    std::size_t readinto(std::uint64_t pos, py::buffer buf) {
        const py::buffer_info info = buf.request(true);
        auto* out = static_cast<std::uint8_t*>(info.ptr);
        const auto n = static_cast<std::size_t>(info.size * info.itemsize);
        std::optional<ReadFault> fault;
        std::size_t got;
        {
            py::gil_scoped_release nogil;
            got = fill(*s_, entry(), pos, out, n, cache_, fault);
        }
        if (fault && got == 0) raise_read_fault(*s_, entry(), *fault);
        return got;
    }

    py::bytes read(std::uint64_t pos, std::int64_t n) {
        const std::uint64_t size = entry().size();
        const std::uint64_t left = pos < size ? size - pos : 0;
        const std::uint64_t want =
            n < 0 ? left : std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
        PyObject* b = new_bytes(want);
        std::optional<ReadFault> fault;
        std::size_t got;
        {
            py::gil_scoped_release nogil;
            got = fill(*s_, entry(), pos, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b)),
                       static_cast<std::size_t>(want), cache_, fault);
        }
        // Bytes that cannot be read in the range asked for are an error
        // (a shorter result would say the member ends there).
        if (fault) {
            Py_DECREF(b);
            raise_read_fault(*s_, entry(), *fault);
        }
        if (got < want && _PyBytes_Resize(&b, static_cast<Py_ssize_t>(got)) != 0)
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(b);
    }

    // What is left of the chunk that holds pos, decoding it if need be.
    py::bytes peek(std::uint64_t pos) {
        const cv::IndexedEntry& e = entry();
        if (pos >= e.size()) return py::bytes();
        const std::size_t c = cv::ArchiveIndex::chunk_at(e, pos);
        if (c == e.chunks.size())
            raise_read_fault(
                *s_, e, {c, cv::refusal(EIO, "no chunk holds byte " + std::to_string(pos)), pos});
        std::optional<ReadFault> fault;
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = cached(*s_, e, c, cache_, fault);
        }
        if (!ok) raise_read_fault(*s_, e, *fault);
        const std::size_t from = static_cast<std::size_t>(pos - e.chunks[c].file_offset);
        return py::bytes(reinterpret_cast<const char*>(cache_.bytes.data() + from),
                         cache_.bytes.size() - from);
    }

  private:
    const cv::IndexedEntry& entry() const { return s_->index.entries()[i_]; }
    std::shared_ptr<IndexState> s_;
    std::size_t i_;
    ChunkCache cache_;
};

std::unique_ptr<Cursor> Archive::cursor(std::size_t i) const {
    entry(i);
    return std::make_unique<Cursor>(s_, i);
}

// --- a packed file read once, in order ------------------------------------------

class Stream {
  public:
    Stream(py::object read, const std::string& codepage, bool salvage)
        : read_(std::move(read)),
          cp_(open_codepage(codepage)),
          reader_({.decode = true, .salvage = salvage}),
          salvage_(salvage),
          report_(cp_.get()) {}

    // The next event, the reader run without the GIL; the file object's read
    // is called with it.
    cv::Event next() {
        py::gil_scoped_release nogil;
        return next_without_gil();
    }

    // What salvage got back and lost of the packed file as far as it was read.
    py::dict salvage_report() const { return salvage_dict(report_, *cp_); }

    // For the Python layer: ("entry", info), ("chunk", data or None, sound,
    // chunk, offset, osize, delivered), ("entry_end", info), salvaging
    // ("lost", range passed over), ("end",) or ("error", BadPackedFile).
    py::tuple advance(bool want_data) {
        const cv::Event e = next();
        last_ = e;
        at_entry_ = e.kind == cv::EventKind::entry;
        switch (e.kind) {
            case cv::EventKind::entry:
                packed_ = 0;
                chunks_ = 0;
                return py::make_tuple("entry", info(*e.entry));
            case cv::EventKind::chunk: {
                const cv::ChunkInfo& c = *e.chunk;
                packed_ += static_cast<std::uint64_t>(c.csize);
                chunks_++;
                py::object data = py::none();
                if (want_data)
                    data = py::bytes(reinterpret_cast<const char*>(c.data.data()), c.data.size());
                return py::make_tuple("chunk", data, c.sound(), c.index, c.offset, c.osize,
                                      c.decode.delivered);
            }
            case cv::EventKind::ea_block:
                return advance(want_data);
            case cv::EventKind::lost:
                return py::make_tuple(
                    "lost", lost_range_dict(*e.lost, e.entry ? e.entry->index : -1, *cp_));
            case cv::EventKind::entry_end: {
                py::dict d = info(*e.entry);
                if (salvage_)
                    mark_recovery(d, recovery_.recovery() != cv::Recovery::whole,
                                  recovery_.lost_ranges());
                return py::make_tuple("entry_end", d);
            }
            case cv::EventKind::end:
                return py::make_tuple("end");
            default:
                return py::make_tuple("error", damage_object(*e.error, *cp_));
        }
    }

    py::tuple test() { return run_test(source(), *cp_); }

    py::tuple extract(const std::string& folder, py::object select, const cv::ExtractPolicy& policy,
                      py::object fd) {
        ExtractRun run{
            .folder = folder, .policy = policy, .select = python_selector(std::move(select), *cp_)};
        run.policy.codepage = cp_.get();
        struct stat st;
        if (!fd.is_none() && fstat(fd.cast<int>(), &st) == 0 && S_ISREG(st.st_mode)) {
            run.protect = true;
            run.dev = st.st_dev;
            run.ino = st.st_ino;
        }
        return run_extract(source(), std::move(run), *cp_);
    }

  private:
    py::dict info(const cv::EntryInfo& e) const {
        return entry_dict(e.meta, e.path, e.index, e.offset, packed_, chunks_, e.ea_fault, *cp_);
    }

    // The events from here for a run: the entry handed out last again when
    // nothing of it was read yet (a lookup stops there).
    EventSource source() {
        bool replay = at_entry_;
        at_entry_ = false;
        return [this, replay]() mutable {
            if (replay) {
                replay = false;
                return last_;
            }
            return next_without_gil();
        };
    }

    // next() for a run that holds no GIL.
    cv::Event next_without_gil() {
        for (;;) {
            const cv::Event e = reader_.next(rest_);
            if (e.kind != cv::EventKind::need_input) return noted(e);
            py::gil_scoped_acquire gil;
            refill();
        }
    }

    // Salvaging, every event read goes to the report, and the entry in
    // hand's to its recovery.  No GIL needed.
    const cv::Event& noted(const cv::Event& e) {
        if (!salvage_) return e;
        report_.feed(e);
        recovery_.feed(e);
        return e;
    }

    // The next block of the file object, with the GIL held.  Its bytes stay
    // until every one of them is taken.
    void refill() {
        py::object got = read_(kBlock);
        if (got.is_none())
            throw py::value_error("the file object gave no bytes (a non-blocking stream?)");
        PyObject* b = PyBytes_FromObject(got.ptr());
        if (b == nullptr) throw py::error_already_set();
        block_ = py::reinterpret_steal<py::bytes>(b);
        const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(b));
        if (n == 0) {
            reader_.end_input();
            rest_ = {};
            return;
        }
        rest_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)), n};
    }

    static constexpr std::size_t kBlock = 1u << 18;
    py::object read_;
    std::unique_ptr<cv::CodePage> cp_;
    cv::PushReader reader_;
    bool salvage_;
    cv::SalvageReport report_;
    cv::EntryRecovery recovery_;
    py::bytes block_;
    std::span<const std::uint8_t> rest_;
    std::uint64_t packed_ = 0;
    std::size_t chunks_ = 0;
    cv::Event last_;
    bool at_entry_ = false;
};

// --- policies, icons, the manifest ----------------------------------------------

cv::ExtractPolicy policy_of(const py::dict& o) {
    cv::ExtractPolicy p;
    const auto patterns = [&](const char* key, std::vector<cv::NamePattern>& out) {
        if (!o.contains(key)) return;
        for (const py::handle t : o[key]) {
            cv::NamePattern pat;
            cv::Error why;
            const std::string text = fs_bytes(t);
            if (!pat.compile(text, why))
                throw py::value_error(cv::escape_for_display(text) +
                                      ": not a valid pattern: " + why.reason);
            out.push_back(std::move(pat));
        }
    };
    patterns("include", p.include);
    patterns("exclude", p.exclude);
    const auto flag = [&](const char* key, bool& out) {
        if (o.contains(key)) out = o[key].cast<bool>();
    };
    flag("junk_paths", p.junk_paths);
    flag("long_names", p.long_names);
    flag("replace_existing", p.replace_existing);
    flag("ea_sidecar", p.ea_sidecar);
    flag("desktop_attributes", p.desktop_attributes);
    flag("dates", p.dates);
    flag("attributes", p.attributes);
    if (o.contains("eas")) {
        const std::string ns = o["eas"].cast<std::string>();
        if (ns == "user")
            p.eas = cv::EaNamespace::user;
        else if (ns == "os2")
            p.eas = cv::EaNamespace::os2;
        else if (ns == "none")
            p.eas = cv::EaNamespace::none;
        else
            throw py::value_error("eas must be 'user', 'os2' or 'none', not '" + ns + "'");
    }
    if (o.contains("max_bytes") && !o["max_bytes"].is_none())
        p.max_bytes = o["max_bytes"].cast<std::uint64_t>();
    return p;
}

// The PNG `cvpack icons` writes for an entry with these EAs (name bytes,
// value), None when it has no icon.
py::object icon_png(const std::vector<std::pair<std::string, std::string>>& eas,
                    std::uint32_t size) {
    std::vector<cv::Fea2Item> items;
    for (const auto& [name, value] : eas)
        items.push_back({.name = name, .value = {value.begin(), value.end()}});
    const std::vector<cv::Fea2View> views = cv::fea2_views(items);
    const auto icon = cv::entry_icon(views);
    if (!icon) return py::none();
    cv::PngResult png;
    {
        py::gil_scoped_release nogil;
        png = cv::icon_png(*icon, {.size = size});
    }
    if (!png.ok()) throw py::value_error("the icon cannot be drawn: " + png.error);
    return py::bytes(reinterpret_cast<const char*>(png.png.data()), png.png.size());
}

// The manifest's records of the packed file at fd (owned), as JSON texts.
py::list manifest(int fd, const std::string& archive, const std::string& codepage) {
    const auto cp = open_codepage(codepage);
    std::vector<std::string> records;
    {
        py::gil_scoped_release nogil;
        cv::write_manifest(fd, archive, *cp,
                           [&records](const std::string& r) { records.push_back(r); });
        ::close(fd);
    }
    py::list out;
    for (const auto& r : records) out.append(py::str(r));
    return out;
}

}  // namespace

void bind_reading(py::module_& m) {
    py::class_<Archive>(m, "_Archive")
        .def(py::init<int, const std::string&, bool>(), py::arg("fd"), py::arg("codepage"),
             py::arg("salvage"))
        .def("__len__", &Archive::size)
        .def("entries", &Archive::entries)
        .def("damage", &Archive::damage)
        .def("lost", &Archive::lost)
        .def("salvage_report", &Archive::salvage_report)
        .def("read", &Archive::read)
        .def("cursor", &Archive::cursor)
        .def("test", &Archive::test)
        .def(
            "extract",
            [](const Archive& a, py::object folder, py::object select, const py::dict& options,
               int threads) {
                return a.extract(fs_bytes(folder), std::move(select), policy_of(options), threads);
            },
            py::arg("folder"), py::arg("select"), py::arg("options"), py::arg("threads"));
    py::class_<Cursor>(m, "_Cursor")
        .def("size", &Cursor::size)
        .def("readinto", &Cursor::readinto)
        .def("read", &Cursor::read)
        .def("peek", &Cursor::peek);
    py::class_<Stream>(m, "_Stream")
        .def(py::init<py::object, const std::string&, bool>(), py::arg("read"), py::arg("codepage"),
             py::arg("salvage"))
        .def("advance", &Stream::advance, py::arg("want_data"))
        .def("salvage_report", &Stream::salvage_report)
        .def("test", &Stream::test)
        .def(
            "extract",
            [](Stream& s, py::object folder, py::object select, const py::dict& options,
               py::object fd) {
                return s.extract(fs_bytes(folder), std::move(select), policy_of(options),
                                 std::move(fd));
            },
            py::arg("folder"), py::arg("select"), py::arg("options"), py::arg("fd"));
    m.def(
        "_icon_png",
        [](const py::list& eas, std::uint32_t size) {
            std::vector<std::pair<std::string, std::string>> list;
            for (const py::handle t : eas) {
                const py::tuple pair = py::reinterpret_borrow<py::tuple>(t);
                list.emplace_back(fs_bytes(pair[0]), fs_bytes(pair[1]));
            }
            return icon_png(list, size);
        },
        py::arg("eas"), py::arg("size") = 0);
    m.def(
        "_manifest",
        [](py::object path, const std::string& archive, const std::string& codepage) {
            cv::Error why;
            const int fd = cv::open_archive(fs_bytes(path), why);
            if (fd < 0) {
                py::list one;
                one.append(py::str(cv::manifest_unopened(archive, why)));
                return one;
            }
            return manifest(fd, archive, codepage);
        },
        py::arg("path"), py::arg("archive"), py::arg("codepage"));
    // The key names are looked up by: ASCII case folded, `\` and `/` the
    // same, no separator at the end (a directory's).
    m.def("_name_key", [](py::object name) {
        std::string b = fs_bytes(name);
        std::replace(b.begin(), b.end(), '\\', '/');
        while (!b.empty() && b.back() == '/') b.pop_back();
        return fs_str(cv::ascii_folded(b));
    });
    // A text EA's value: EAT_ASCII, the text in the code page.
    m.def("_ea_text", [](py::object text, const std::string& codepage) {
        const auto cp = open_codepage(codepage);
        std::string stored;
        cv::Error why;
        if (!cp->encode(fs_bytes(text), stored, why)) throw py::value_error(why.reason);
        const std::vector<std::uint8_t> v = cv::ea_ascii_value(stored);
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    });
}

}  // namespace cvpy
