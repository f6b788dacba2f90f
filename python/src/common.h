// What the module's bindings share: names between the core's bytes and
// Python's str, entries as the dicts the Python layer makes PackedInfo of,
// and damage raised as cvpack.BadPackedFile.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cv/archive.h"
#include "cv/error.h"
#include "cv/extractor.h"
#include "cv/names.h"
#include "cv/salvage.h"

namespace cvpy {

namespace py = pybind11;

// UTF-8 as str, a byte that is not UTF-8 as a lone surrogate (as os.fsdecode
// does), so that a name that does not decode still round-trips to its bytes.
py::str fs_str(std::string_view utf8);
// The other way: a str's UTF-8 with lone surrogates back as their bytes, or a
// bytes-like object's bytes.
std::string fs_bytes(py::handle text);

// A stored name as a member name: `\` made `/` before decoding (readers
// split on those bytes), then decoded from the code page, a byte that does
// not decode kept as the byte.
std::string member_name(std::string_view stored, const cv::CodePage& cp);

// Everything the Python layer shows of an entry.
py::dict entry_dict(const cv::EntryMeta& meta, std::string_view path, std::int64_t index,
                    std::uint64_t offset, std::uint64_t packed, std::size_t chunks,
                    const std::string& ea_fault, const cv::CodePage& cp);

// A salvaging reading's verdict on an entry: whether it came back whole,
// and the ranges of its contents it lost.
void mark_recovery(py::dict& entry, bool damaged, const std::vector<cv::ByteRange>& lost);
py::list ranges_list(const std::vector<cv::ByteRange>& ranges);
// A range of the packed file a salvaging reading passed over, and the
// entry it broke (-1: none), as the dict the Python layer makes a LostRange of.
py::dict lost_range_dict(const cv::LostRange& lost, std::int64_t entry, const cv::CodePage& cp);
// The core's salvage report as the dict the Python layer makes a
// SalvageReport of.
py::dict salvage_dict(const cv::SalvageReport& report, const cv::CodePage& cp);
// BadPackedFile for a range of an entry's contents that salvage lost where
// its framing broke (`damage`, a BadPackedFile).
[[noreturn]] void raise_lost_contents(const std::string& name, std::int64_t index,
                                      const cv::ByteRange& range, py::object damage);

// cvpack.BadPackedFile(text, entry=, offset=, reason=, code=, index=).
py::object bad_packed_file(const std::string& text, py::object entry, std::uint64_t offset,
                           const std::string& reason, const std::string& code, std::int64_t index);
py::object damage_object(const cv::ArchiveError& e, const cv::CodePage& cp);
[[noreturn]] void raise(py::object exception);
[[noreturn]] void raise_os_error(const cv::Error& why, py::object filename);

std::unique_ptr<cv::CodePage> open_codepage(const std::string& name);

// --- runs over every event of a reader -------------------------------------

// The next event of a reader; called without the GIL.
using EventSource = std::function<cv::Event()>;
// Whether an entry is taken; called without the GIL.
using Selector = std::function<bool(const cv::EntryInfo&)>;
Selector python_selector(py::object select, const cv::CodePage& cp);

struct ExtractRun {
    std::string folder;
    cv::ExtractPolicy policy;
    Selector select;  // empty: every entry
    bool protect = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int archive_fd = -1;  // for chunks handed out by position; -1: none
};
// Feeds the extractor the events of the entries taken, to the end or the
// damage; returns (reports, damage or None, bytes written).  Every event,
// of the entries not taken too, goes to `salvage` when given.  Releases the
// GIL while it reads and writes.
py::tuple run_extract(const EventSource& next, ExtractRun run, const cv::CodePage& cp,
                      cv::SalvageReport* salvage = nullptr);
// The tester over every event: (list of (index, name, problems), damage or
// None); an entry whose framing a salvaging reading found broken has that
// as a problem.  Every event goes to `salvage` when given.  Releases the GIL
// while it reads.
py::tuple run_test(const EventSource& next, const cv::CodePage& cp,
                   cv::SalvageReport* salvage = nullptr);

void bind_reading(py::module_& m);
void bind_writing(py::module_& m);

}  // namespace cvpy
