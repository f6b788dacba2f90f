/*
 * Turns the core's results into Python objects and runs the two passes over a reader's events,
 * extraction and testing. Names go through member_name to UTF-8 and then fs_str to str; core
 * damage goes through damage_object, which builds an exception that can be stored in a result or
 * raised. Both passes collect plain C++ records with the GIL released and build the lists and
 * dicts from them once it is held again. The code page is taken by reference, so it must outlive
 * the pass and a selector that decodes names with it.
 */
#include "common.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "cv/describe.h"
#include "cv/fea2list.h"

namespace cvpy {

// A stray byte 0xE9 becomes U+DCE9, which fs_bytes turns back into 0xE9. Needs the GIL, like
// everything here that makes a Python object.
py::str fs_str(std::string_view utf8) {
    PyObject* s =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    // The decoder returns a new reference, so it is stolen; borrowing would leak one string per
    // call.
    return py::reinterpret_steal<py::str>(s);
}

// Only surrogates U+DC80 to U+DCFF stand for bytes; another lone surrogate makes the encoder fail,
// and its Python error is thrown.
std::string fs_bytes(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
        if (b == nullptr) throw py::error_already_set();
        const auto bytes = py::reinterpret_steal<py::bytes>(b);
        return std::string(bytes);
    }
    // The cast checks nothing. An object without the buffer protocol is turned down by request(),
    // which throws the Python error.
    const py::buffer buf = py::reinterpret_borrow<py::buffer>(text);
    const py::buffer_info info = buf.request();
    return std::string(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
}

std::string member_name(std::string_view stored, const cv::CodePage& cp) {
    std::string bytes(stored);
    std::replace(bytes.begin(), bytes.end(), '\\', '/');
    return cp.decode(bytes, false);
}

// Fills in the entry's dict from its metadata and the counts the caller kept. A stream calls this
// at the entry's start too, when packed and chunks are still 0.
py::dict entry_dict(const cv::EntryMeta& meta, std::string_view path, std::int64_t index,
                    std::uint64_t offset, std::uint64_t packed, std::size_t chunks,
                    const std::string& ea_fault, const cv::CodePage& cp) {
    py::dict d;
    const bool dir = meta.directory();
    d["index"] = index;
    d["header_offset"] = offset;
    // The name's bytes undecoded, next to the decoded path below, so that a wrong code page loses
    // nothing.
    d["raw_name"] = py::bytes(meta.name);
    d["filename"] = fs_str(member_name(path, cp) + (dir ? "/" : ""));
    d["is_dir"] = dir;
    // A directory shows 0 whatever is stored, and a negative size is raised to 0: -1 gives 0, 500
    // stays 500.
    d["file_size"] = dir ? 0 : std::max<std::int32_t>(meta.fsize, 0);
    d["compress_size"] = packed;
    d["chunks"] = chunks;
    d["fyear"] = meta.fyear;
    d["fmonth"] = meta.fmonth;
    d["fday"] = meta.fday;
    d["fhour"] = meta.fhour;
    d["fminute"] = meta.fminute;
    d["ftwosec"] = meta.ftwosec;
    const std::string iso = cv::stamp_iso(meta);
    // Both arms are made py::object because the conditional needs one type; an empty stamp text
    // becomes None.
    d["mtime"] = iso.empty() ? py::object(py::none()) : py::object(py::str(iso));
    d["attributes"] = meta.fattr;
    py::list eas;
    for (const cv::Fea2Item& ea : meta.eas) {
        const std::string_view v(reinterpret_cast<const char*>(ea.value.data()), ea.value.size());
        // The EA's name goes in twice, decoded for display and as its bytes at the end of the
        // tuple.
        eas.append(py::make_tuple(fs_str(cp.decode(ea.name, false)), ea.flags, py::bytes(v),
                                  py::bytes(ea.name)));
    }
    d["eas"] = eas;
    d["ea_fault"] = ea_fault;
    // Sets both recovery keys to "nothing lost", so they exist without salvage too; a salvaging
    // caller overwrites them with a second mark_recovery.
    mark_recovery(d, false, {});
    return d;
}

void mark_recovery(py::dict& entry, bool damaged, const std::vector<cv::ByteRange>& lost) {
    entry["damaged"] = damaged;
    entry["lost"] = ranges_list(lost);
}

py::list ranges_list(const std::vector<cv::ByteRange>& ranges) {
    py::list out;
    for (const cv::ByteRange& r : ranges) out.append(py::make_tuple(r.offset, r.length));
    return out;
}

py::dict lost_range_dict(const cv::LostRange& lost, std::int64_t entry, const cv::CodePage& cp) {
    py::dict d;
    d["offset"] = lost.offset;
    d["length"] = lost.length;
    d["to_end"] = lost.to_end;
    // A negative entry number means the range broke no entry; 0 is a real index and must not
    // become None.
    d["index"] = entry < 0 ? py::object(py::none()) : py::object(py::int_(entry));
    d["damage"] = damage_object(lost.damage, cp);
    return d;
}

py::dict salvage_dict(const cv::SalvageReport& report, const cv::CodePage& cp) {
    py::list lost, entries, lines;
    // Runs parallel to report.lost(): text i describes range i, and the loop below indexes both
    // with the same i.
    const std::vector<std::string> range_lines = report.range_lines();
    for (std::size_t i = 0; i < report.lost().size(); i++) {
        const cv::SalvageReport::Lost& l = report.lost()[i];
        // Repacked as a LostRange so that these dicts have the same keys as those of a range met
        // while reading; "text" is added here alone.
        py::dict d = lost_range_dict({.offset = l.range.offset,
                                      .length = l.range.length,
                                      .damage = l.damage,
                                      .to_end = l.to_end},
                                     l.entry, cp);
        d["text"] = range_lines[i];
        lost.append(d);
    }
    for (const cv::SalvageReport::Damaged& e : report.damaged()) {
        py::dict d;
        d["index"] = e.index;
        d["filename"] = fs_str(member_name(e.path, cp));
        d["recovery"] = cv::recovery_name(e.recovery);
        d["lost"] = ranges_list(e.lost);
        d["ea_lost"] = e.ea_lost;
        d["size"] = e.size;
        entries.append(d);
    }
    for (const std::string& line : report.lines()) lines.append(fs_str(line));
    py::dict totals;
    totals["entries"] = report.entries();
    totals["whole"] = report.whole();
    totals["partly"] = report.partly();
    totals["lost"] = report.lost_entries();
    totals["lost_bytes"] = report.lost_bytes();
    py::dict d;
    d["lost"] = lost;
    d["entries"] = entries;
    d["totals"] = totals;
    d["lines"] = lines;
    d["anything_lost"] = report.anything_lost();
    return d;
}

// The exception is built by the Python package's own function; damage is passed on as an object
// already made.
void raise_lost_contents(const std::string& name, std::int64_t index, const cv::ByteRange& range,
                         py::object damage) {
    const py::object make = py::module_::import("cvpack._errors").attr("lost_contents");
    raise(make(fs_str(name), index, range.offset, range.length, damage));
}

// Builds the exception and returns it without raising, so it can also travel as a value, as in the
// results of run_extract and run_test.
py::object bad_packed_file(const std::string& text, py::object entry, std::uint64_t offset,
                           const std::string& reason, const std::string& code, std::int64_t index) {
    using namespace py::literals;
    const py::object cls = py::module_::import("cvpack._errors").attr("BadPackedFile");
    return cls(py::str(text), "entry"_a = entry, "offset"_a = offset, "reason"_a = reason,
               "code"_a = code, "index"_a = index);
}

// The core's text serves as both message and reason. An empty path, for damage tied to no name,
// gives entry None.
py::object damage_object(const cv::ArchiveError& e, const cv::CodePage& cp) {
    const py::object entry =
        e.path.empty() ? py::object(py::none()) : py::object(fs_str(member_name(e.path, cp)));
    return bad_packed_file(e.text, entry, e.offset, e.text, cv::error_code(e.kind), e.entry);
}

// The error indicator must be set first: error_already_set takes the pending Python error over
// when it is constructed.
void raise(py::object exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// Calling OSError with an errno lets Python pick the subclass, so ENOENT gives FileNotFoundError;
// raise() keeps it by using the object's own type.
void raise_os_error(const cv::Error& why, py::object filename) {
    const py::object e =
        py::reinterpret_borrow<py::object>(PyExc_OSError)(why.err, why.reason, filename);
    raise(e);
}

// Never returns null: a code page that cannot be opened becomes a ValueError with the core's
// reason.
std::unique_ptr<cv::CodePage> open_codepage(const std::string& name) {
    cv::Error why;
    auto cp = cv::CodePage::open(name, why);
    if (!cp) throw py::value_error(why.reason);
    return cp;
}

Selector python_selector(py::object select, const cv::CodePage& cp) {
    // An empty function, which run_extract tests for before calling, takes every entry.
    if (select.is_none()) return {};
    if (py::isinstance<py::set>(select) || py::isinstance<py::frozenset>(select)) {
        // The indexes are copied out of the Python set now, while the GIL is held, so the test
        // itself needs no Python. An item that is not an integer throws here, before the run
        // starts.
        auto wanted = std::make_shared<std::unordered_set<std::int64_t>>();
        for (const py::handle i : select) wanted->insert(i.cast<std::int64_t>());
        return [wanted](const cv::EntryInfo& e) { return wanted->count(e.index) > 0; };
    }
    // The callable is called with the GIL, and kept alive by the run.
    auto fn = std::make_shared<py::object>(std::move(select));
    return [fn, &cp](const cv::EntryInfo& e) {
        py::gil_scoped_acquire gil;
        // The callable sees the same name as "filename" in entry_dict, a directory's ending in
        // '/'.
        const std::string name = member_name(e.path, cp) + (e.directory() ? "/" : "");
        return (*fn)(fs_str(name)).cast<bool>();
    };
}

namespace {

// Returns literals, which live for the whole program, so Report can keep the bare pointer.
const char* outcome_name(cv::Outcome o) {
    switch (o) {
        case cv::Outcome::made:
            return "made";
        case cv::Outcome::kept:
            return "kept";
        case cv::Outcome::skipped:
            return "skipped";
        case cv::Outcome::refused:
            return "refused";
        case cv::Outcome::damaged:
            return "damaged";
        case cv::Outcome::lost:
            return "lost";
        case cv::Outcome::failed:
            return "failed";
    }
    // Reached by a value outside the enumerators, which then counts as a failure.
    return "failed";
}

const char* level_name(cv::ExtractNote::Level l) {
    switch (l) {
        case cv::ExtractNote::Level::detail:
            return "detail";
        case cv::ExtractNote::Level::warning:
            return "warning";
        case cv::ExtractNote::Level::failure:
            return "failure";
    }
    return "failure";
}

// One entry's outcome in plain C++ values, so it can be filled without the GIL and outlive the
// entry the extractor's report points to.
struct Report {
    std::int64_t index = 0;
    std::string name;  // the member name, a directory's with '/'
    const char* outcome = "";
    std::string disk_path;
    std::vector<std::pair<const char*, std::string>> notes;
    bool failed = false;
    std::vector<cv::ByteRange> lost;
};

}  // namespace

py::tuple run_extract(const EventSource& next, ExtractRun run, const cv::CodePage& cp,
                      cv::SalvageReport* salvage) {
    std::vector<Report> reports;
    std::optional<cv::ArchiveError> damage;
    std::unique_ptr<cv::Extractor> ex;
    cv::Error why;
    std::uint64_t bytes = 0;
    {
        // No Python object may be touched in this block. An exception from next or the selector
        // leaves through it, and the GIL is taken back on the way out.
        py::gil_scoped_release nogil;
        // The policy is moved away here, but the folder stays in run because the error below names
        // it.
        ex = cv::Extractor::open(run.folder, std::move(run.policy), why);
        if (ex) {
            if (run.protect) ex->protect(run.dev, run.ino);
            if (run.archive_fd >= 0) ex->set_archive(run.archive_fd);
            // Captures locals by reference; reports is declared before ex, so it is still there
            // when the extractor is destroyed.
            ex->on_report = [&](const cv::EntryReport& r) {
                Report out{
                    .index = r.entry->index,
                    .name = member_name(r.entry->path, cp) + (r.entry->directory() ? "/" : ""),
                    .outcome = outcome_name(r.outcome),
                    .disk_path = r.disk_path,
                    .failed = r.failed(),
                    .lost = r.lost};
                for (const cv::ExtractNote& n : r.notes)
                    out.notes.emplace_back(level_name(n.level), n.text);
                reports.push_back(std::move(out));
            };
            // Entries not taken are not given to the extractor at all: it
            // sees an archive of the entries taken, in their order.
            bool skipping = false;
            for (;;) {
                const cv::Event e = next();
                // Fed before the tests below, so the report also gets the closing event and the
                // entries not taken.
                if (salvage != nullptr) salvage->feed(e);
                if (e.kind == cv::EventKind::end) break;
                if (e.kind == cv::EventKind::error) {
                    // Copied, because the event is gone after this turn of the loop.
                    damage = *e.error;
                    break;
                }
                // Decided once per entry and kept until the next one: with {1} selected from
                // entries 0, 1 and 2, the events of 0 and 2 are dropped whole.
                if (e.kind == cv::EventKind::entry) skipping = run.select && !run.select(*e.entry);
                // A false from feed stops the run without setting damage, so the caller gets None
                // there.
                if (!skipping && !ex->feed(e)) break;
            }
            // Runs after the end, damage and an early stop alike, before the totals are read.
            ex->finish();
            bytes = ex->totals().bytes;
        }
    }
    // Raising needs the GIL, so a failed open is reported only after the block above has ended.
    if (!ex) raise_os_error(why, fs_str(run.folder));
    py::list out;
    for (const Report& r : reports) {
        py::list notes;
        for (const auto& [level, text] : r.notes) notes.append(py::make_tuple(level, text));
        py::dict d;
        d["index"] = r.index;
        d["filename"] = fs_str(r.name);
        d["outcome"] = r.outcome;
        d["path"] = r.disk_path.empty() ? py::object(py::none()) : py::object(fs_str(r.disk_path));
        d["notes"] = notes;
        d["failed"] = r.failed;
        d["lost"] = ranges_list(r.lost);
        out.append(d);
    }
    // Damage is returned, not raised, so the reports of the entries handled before it still reach
    // the caller.
    return py::make_tuple(out, damage ? damage_object(*damage, cp) : py::object(py::none()), bytes);
}

py::tuple run_test(const EventSource& next, const cv::CodePage& cp, cv::SalvageReport* salvage) {
    struct Found {
        std::int64_t index;
        std::string name;
        std::vector<std::string> problems;
    };
    std::vector<Found> found;
    std::optional<cv::ArchiveError> damage;
    {
        py::gil_scoped_release nogil;
        cv::EntryTest test;
        // Set from an entry's start to its close, which tells damage inside an entry from damage
        // between entries.
        const cv::EntryInfo* current = nullptr;
        const auto close = [&](const cv::EntryInfo& e) {
            // Sound entries leave no record, so an empty list means no problems were found in
            // those read.
            if (!test.problems().empty())
                found.push_back({e.index, member_name(e.path, cp) + (e.directory() ? "/" : ""),
                                 test.problems()});
            current = nullptr;
        };
        for (bool done = false; !done;) {
            const cv::Event e = next();
            if (salvage != nullptr) salvage->feed(e);
            switch (e.kind) {
                case cv::EventKind::entry:
                    current = e.entry;
                    test.begin(*e.entry);
                    break;
                case cv::EventKind::chunk:
                    // Problems only: the warnings the reader found in the
                    // stream are cvpack test's to print.
                    test.chunk(*e.chunk);
                    break;
                case cv::EventKind::ea_block:
                    test.eas(cv::parse_fea2list(e.ea_block.data(), e.ea_block.size()));
                    break;
                case cv::EventKind::lost:
                    // A range lost outside an entry is no entry's problem; it has still gone to
                    // salvage above.
                    if (current != nullptr && e.entry != nullptr) test.broken(*e.lost);
                    break;
                case cv::EventKind::entry_end:
                    close(*e.entry);
                    break;
                case cv::EventKind::error:
                    damage = *e.error;
                    // The loop ends here and no entry_end will follow, so an open entry gets the
                    // error as a problem and is closed now. Otherwise the error shows up as damage
                    // alone.
                    if (current != nullptr && e.entry != nullptr) {
                        test.add_problem(e.error->text);
                        close(*e.entry);
                    }
                    done = true;
                    break;
                default:
                    // The end event stops the loop; other kinds are passed over.
                    done = e.kind == cv::EventKind::end;
                    break;
            }
        }
    }
    py::list out;
    for (const Found& f : found) {
        py::list problems;
        for (const auto& p : f.problems) problems.append(p);
        out.append(py::make_tuple(f.index, fs_str(f.name), problems));
    }
    return py::make_tuple(out, damage ? damage_object(*damage, cp) : py::object(py::none()));
}

}  // namespace cvpy
