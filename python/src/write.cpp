// Writing: the core's writer, into a file that appears under its name only
// when complete, or into a Python file object; entries from bytes or from a
// file on disk with its metadata (the packer's side of the disk layer).
// Compression runs without the GIL.
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "common.h"
#include "cv/fea2list.h"
#include "cv/packdisk.h"
#include "cv/records.h"

namespace cvpy {

namespace {

// The fields travel as given into an EntryMeta through meta_of; nothing in this file checks that
// they name a real moment.
struct Stamp {
    std::int16_t fyear = 0, fmonth = 1, fday = 1, fhour = 0, fminute = 0, ftwosec = 0;
};

// Construction comes first, then the add calls, then finish or discard. Unsuitable names, sizes
// and EAs raise before the core writer is called for that entry, so the archive can go on; a
// failure inside the core goes through check, which gives the archive up. With a Python target the
// sink keeps a pointer to this object, so a Writer must stay at the address where it was built.
class Writer {
  public:
    Writer(py::object target, const std::string& codepage, int level, std::size_t chunk_size,
           int threads)
        : cp_(open_codepage(codepage)) {
        // Both limits are tested before PendingFile::create, so a bad argument leaves no file
        // behind.
        if (level < 0 || level > 9) throw py::value_error("level must be 0 to 9");
        if (chunk_size < 1 || chunk_size > static_cast<std::size_t>(cv::MAX_CHUNK_SIZE))
            throw py::value_error("chunk_size must be 1 to 1000000");
        cv::ByteSink sink;
        if (py::isinstance<py::str>(target) || py::isinstance<py::bytes>(target)) {
            cv::Error why;
            out_ = cv::PendingFile::create(fs_bytes(target), why);
            if (!out_) raise_os_error(why, target);
            sink = cv::sink_to_fd(out_->fd());
        } else {
            // The method is looked up now, so a target without write raises at construction. The
            // shared_ptr lets the sink be copied without touching the Python reference count,
            // which would need the GIL.
            auto write = std::make_shared<py::object>(target.attr("write"));
            sink = [this, write](std::span<const std::uint8_t> b, cv::Error& why) {
                // The writer calls this while the methods below have released the GIL, so it must
                // be taken back before any Python object is used. It is declared outside the try,
                // so the caught exception is still handled under it.
                py::gil_scoped_acquire gil;
                try {
                    (*write)(py::bytes(reinterpret_cast<const char*>(b.data()), b.size()));
                    return true;
                } catch (py::error_already_set& e) {
                    // The core sees a plain EIO refusal, while the real exception waits in
                    // failure_ for check to raise it again. The text is taken first, because the
                    // next line moves the exception away. It must not travel through the core as a
                    // C++ exception.
                    why = cv::refusal(EIO, e.what());
                    failure_ = std::move(e);
                    return false;
                }
            };
        }
        cv::WriterOptions o{.chunk_size = chunk_size, .compress = level > 0, .threads = threads};
        // Level 0 turns compression off through the compress option; the implode level is then set
        // to 1, so it stays within 1 to 9.
        o.implode.level = level > 0 ? level : 1;
        w_ = std::make_unique<cv::ArchiveWriter>(std::move(sink), o);
    }

    // An arcname (either separator between components) as the stored name
    // and the stored names of the folders above it.
    py::tuple stored_name(py::object arcname) const {
        const std::string text = fs_bytes(arcname);
        std::vector<std::string> parts;
        std::size_t start = 0;
        // The loop runs one step past the end so that the last component is closed like the
        // others. Empty and "." components are dropped: "/a//./b/" gives the parts "a" and "b".
        for (std::size_t i = 0; i <= text.size(); i++) {
            if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
            const std::string part = text.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..")
                throw py::value_error(cv::escape_for_display(text) +
                                      ": a '..' component, which no reader unpacks");
            std::string bytes;
            cv::Error why;
            if (!cv::stored_component(part, *cp_, bytes, why))
                throw py::value_error(cv::escape_for_display(text) + ": " + why.reason);
            parts.push_back(bytes);
        }
        std::string stored;
        py::list parents;
        // The parent is recorded before the next component is added, so the full name is not among
        // its own parents. For "a/b/c" the stored name is a\b\c and the parents are a, then a\b,
        // outermost first.
        for (std::size_t i = 0; i < parts.size(); i++) {
            if (i > 0) parents.append(py::bytes(stored));
            stored += (i ? "\\" : "") + parts[i];
        }
        // Components were checked one by one above; this checks the joined name as a whole.
        if (cv::Error why; !cv::storable_name(stored, why))
            throw py::value_error(cv::escape_for_display(text) +
                                  ": cannot be stored: " + why.reason);
        return py::make_tuple(py::bytes(stored), parents);
    }

    void add_directory(const std::string& stored, std::uint32_t attributes, const Stamp& stamp,
                       const py::list& eas) {
        // meta_of reads Python objects, so it runs before the GIL is released; the same order
        // holds in add_file.
        cv::EntryMeta meta = meta_of(stored, true, attributes, stamp, eas);
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = w_->add_directory(meta);
        }
        check(ok);
    }

    void add_file(const std::string& stored, std::uint32_t attributes, const Stamp& stamp,
                  const py::list& eas, py::buffer data) {
        // The view lives until the method returns, which keeps the memory behind info.ptr exported
        // while the writer reads it without the GIL.
        const py::buffer_info info = data.request();
        const auto n = static_cast<std::size_t>(info.size * info.itemsize);
        // The size goes into fsize, a signed 32-bit field, so a larger count would turn negative
        // in the cast.
        if (n > static_cast<std::size_t>(INT32_MAX))
            throw py::value_error(
                "larger than 2,147,483,647 bytes, which a packed file cannot hold");
        cv::EntryMeta meta = meta_of(stored, false, attributes, stamp, eas);
        meta.fsize = static_cast<std::int32_t>(n);
        bool ok;
        {
            py::gil_scoped_release nogil;
            // The first step that fails stops the chain, and its error is what check reports.
            ok = w_->begin_file(meta) &&
                 w_->write({static_cast<const std::uint8_t*>(info.ptr), n}) && w_->end_file();
        }
        check(ok);
    }

    // A file or directory on disk with its EAs, stamp and attribute word;
    // (whether it is a directory, what could not be kept as it was).
    py::tuple add_path(py::object path, const std::string& stored) {
        const std::string name = fs_bytes(path);
        cv::Error why;
        const auto src = cv::Source::open(name, true, why);
        if (!src) raise_os_error(why, path);
        const bool dir = src->kind() == cv::SourceKind::directory;
        if (!dir && src->kind() != cv::SourceKind::file)
            throw py::value_error(cv::escape_for_display(name) +
                                  ": a device, FIFO or socket, which a packed file cannot hold");
        cv::EntryMeta meta;
        cv::MetadataNotes notes;
        // Attributes, stamp and EAs come from the open descriptor rather than from the path again,
        // so they belong to the same object whose contents are copied below.
        if (!cv::read_metadata(src->fd(), meta, notes, why)) raise_os_error(why, path);
        meta.name = stored;
        py::list said;
        for (const auto& s : notes.skipped)
            said.append("the extended attribute " + cv::escape_for_display(s) +
                        " cannot be stored (name or value too long for an EA)");
        if (notes.time_clamped)
            said.append("its time lies outside 1980 to 2107 and is stored as the nearest");
        check_eas(meta.eas);
        const auto size = static_cast<std::uint64_t>(src->status().st_size);
        // The type, EA and size checks all come before begin_file, so a path refused here has put
        // nothing into the archive.
        if (!dir && size > static_cast<std::uint64_t>(INT32_MAX))
            throw py::value_error(cv::escape_for_display(name) +
                                  ": larger than 2,147,483,647 bytes, which a packed file "
                                  "cannot hold");
        meta.fsize = dir ? 0 : static_cast<std::int32_t>(size);
        bool ok;
        // Filled while the GIL is released, hence a plain string; it joins the Python list only
        // after the GIL is back.
        std::string problem;
        {
            py::gil_scoped_release nogil;
            if (dir) {
                ok = w_->add_directory(meta);
            } else {
                ok = w_->begin_file(meta) &&
                     cv::copy_contents(
                         *src, size,
                         [this](std::span<const std::uint8_t> b) { return w_->write(b); },
                         problem) &&
                     w_->end_file();
            }
        }
        check(ok);
        // Reached only when the copy succeeded, so this is a note about the entry and not a
        // failure.
        if (!problem.empty()) said.append(problem);
        return py::make_tuple(dir, said);
    }

    // The archive is completed first and the file committed second: if the writer fails, check
    // throws and drops the pending file before commit is reached. With a Python object as target
    // there is nothing to commit, and closing it is left to the caller.
    void finish() {
        bool ok;
        {
            py::gil_scoped_release nogil;
            ok = w_->finish();
        }
        check(ok);
        if (out_) {
            cv::Error why;
            if (!out_->commit(why)) raise_os_error(why, py::none());
            out_.reset();
        }
    }

    // Gives up: a file being written is removed.
    void discard() { out_.reset(); }

    std::uint64_t bytes_written() const { return w_->bytes_written(); }

  private:
    // Each EA is a tuple of name, flags and value, in that order. The borrow does not check the
    // type, so the caller must pass real tuples; flags outside 0 to 255 fail in the cast.
    cv::EntryMeta meta_of(const std::string& stored, bool dir, std::uint32_t attributes,
                          const Stamp& s, const py::list& eas) const {
        cv::EntryMeta meta{.name = stored,
                           .is_directory = dir,
                           .fattr = attributes,
                           .fyear = s.fyear,
                           .fmonth = s.fmonth,
                           .fday = s.fday,
                           .fhour = s.fhour,
                           .fminute = s.fminute,
                           .ftwosec = s.ftwosec};
        for (const py::handle t : eas) {
            const py::tuple ea = py::reinterpret_borrow<py::tuple>(t);
            const std::string value = fs_bytes(ea[2]);
            meta.eas.push_back({.flags = ea[1].cast<std::uint8_t>(),
                                .name = fs_bytes(ea[0]),
                                .value = {value.begin(), value.end()}});
        }
        check_eas(meta.eas);
        return meta;
    }

    // What the writer would refuse, said before it fails for good.
    static void check_eas(const std::vector<cv::Fea2Item>& eas) {
        for (const cv::Fea2Item& ea : eas) {
            cv::Error why;
            if (!cv::fea2_item_fits(ea, why))
                throw py::value_error("EA " + cv::escape_for_display(ea.name) + ": " + why.reason);
            if (cv::is_record_name(ea.name))
                throw py::value_error("EA " + cv::escape_for_display(ea.name) +
                                      ": the name is one of the records kept beside the EAs on "
                                      "Linux, which no reader would set");
        }
        if (!eas.empty() &&
            cv::build_fea2list(eas).size() > static_cast<std::size_t>(cv::MAX_EA_BLOCK_SIZE))
            throw py::value_error("the EAs take more than 1,000,000 bytes");
    }

    // Must be called with the GIL held, after the release scope has closed, since it raises Python
    // errors. Any failure drops the pending file.
    void check(bool ok) {
        if (ok) return;
        out_.reset();
        // An exception from the target's own write method takes precedence over the EIO made for
        // the core, so the caller sees the original type and message. It is moved out and the
        // field cleared before the throw, so it is not raised twice.
        if (failure_) {
            py::error_already_set e = std::move(*failure_);
            failure_.reset();
            throw e;
        }
        raise_os_error(w_->error(), py::none());
    }

    std::unique_ptr<cv::CodePage> cp_;
    // Null when the target is a Python object, and after finish, discard or a failure.
    std::unique_ptr<cv::PendingFile> out_;
    // Declared after out_, so on destruction the writer goes first, while a descriptor still held
    // by out_ is open.
    std::unique_ptr<cv::ArchiveWriter> w_;
    std::optional<py::error_already_set> failure_;
};

}  // namespace

void bind_writing(py::module_& m) {
    // The ints are narrowed to 16 bits, so the Python side must pass values that fit.
    py::class_<Stamp>(m, "_Stamp").def(py::init([](int y, int mo, int d, int h, int mi, int ts) {
        return Stamp{static_cast<std::int16_t>(y),  static_cast<std::int16_t>(mo),
                     static_cast<std::int16_t>(d),  static_cast<std::int16_t>(h),
                     static_cast<std::int16_t>(mi), static_cast<std::int16_t>(ts)};
    }));
    py::class_<Writer>(m, "_Writer")
        .def(py::init<py::object, const std::string&, int, std::size_t, int>(), py::arg("target"),
             py::arg("codepage"), py::arg("level"), py::arg("chunk_size"), py::arg("threads"))
        .def("stored_name", &Writer::stored_name)
        .def("add_directory", &Writer::add_directory)
        .def("add_file", &Writer::add_file)
        .def("add_path", &Writer::add_path)
        .def("finish", &Writer::finish)
        .def("discard", &Writer::discard)
        .def("bytes_written", &Writer::bytes_written);
}

}  // namespace cvpy
