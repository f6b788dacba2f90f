// The core as the page's worker sees it: a job is one pass of the push reader
// over a packed file that the worker feeds in slices.  A job hands back what
// the page shows as lines of JSON and, for a download, the bytes to save.
// Nothing here touches a file system: the packed file stays in the browser's
// File object and only slices of it pass through.
//
// A job's calls, from the worker:
//   room(n) -> where to copy the next n bytes; feed(n, last); then run()
//   until it asks for input again (run() returns what it wants next); take
//   messages() and output() whenever run() returns, then clear().
#include <emscripten.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "cv/archive.h"
#include "cv/convert.h"
#include "cv/describe.h"
#include "cv/eameta.h"
#include "cv/eavalue.h"
#include "cv/fea2list.h"
#include "cv/icon.h"
#include "cv/names.h"

using nlohmann::json;

namespace {

enum Mode {
    kList = 0,     // read and decode everything: each entry, its EAs and its damage
    kScan = 1,     // headers and EA blocks only, for where each entry's EAs lie
    kExtract = 2,  // one entry, fed from its header on: its bytes
    kZip = 3,      // the whole archive as a zip
};

enum Want {
    kNeedInput = 0,  // feed the next slice (or say the file ends there)
    kAgain = 1,      // take messages and output, then run again
    kNeedEas = 2,    // zip: give the EA block of the entry named in the last message
    kDone = 3,       // nothing more comes
};

// Output beyond this is handed to the page before the job goes on.
constexpr std::size_t kOutputBatch = 4u << 20;
// Zeros an extract job may fill in for damaged chunks: this many, and 64 for
// each byte of the packed file read.
constexpr std::uint64_t kZeroAllowance = 16u << 20;
// An EA's bytes shown in full when it has no more than this many; its first
// kEaPreview bytes always.
constexpr std::size_t kEaHexLimit = 4096;
constexpr std::size_t kEaPreview = 16;

// Whether `path` (stored bytes) is `folder` or lies in it, as OS/2 compares
// names.
bool in_folder(std::string_view path, std::string_view folder) {
    if (path.size() < folder.size() || !cv::os2_names_equal(path.substr(0, folder.size()), folder))
        return false;
    return path.size() == folder.size() || path[folder.size()] == '\\' ||
           path[folder.size()] == '/';
}

EM_JS(void, cvw_js_write, (double offset, const std::uint8_t* bytes, std::size_t n),
      { Module.onWrite(offset, HEAPU8.slice(bytes, bytes + n)); });

struct Job {
    int mode = kList;
    std::unique_ptr<cv::PushReader> reader;
    std::unique_ptr<cv::CodePage> codepage;
    std::vector<std::uint8_t> input;
    std::span<const std::uint8_t> pending;
    std::string messages;              // one JSON document a line
    std::vector<std::uint8_t> output;  // extract: the entry's bytes since the last clear()
    bool done = false;

    std::string archive_name;  // as the summary line names it

    // The entry being read, and what the command-line tester says of it.
    json row;
    cv::EntryInfo entry;
    std::uint64_t packed = 0;
    std::uint64_t written = 0;  // extract: bytes of the entry handed out, gaps included
    std::uint64_t zeros = 0;    // extract: of those, zeros filled in for damaged chunks
    bool cut = false;           // extract: the rest of the entry is not handed out
    cv::EntryTest test;
    // The archive so far.
    cv::ArchiveTotals totals;

    // kZip: the converter, and whether it waits for the entry's EA block.
    std::unique_ptr<cv::Converter> zip;
    bool waiting_for_eas = false;
    std::vector<std::uint8_t> eas;
    // A zip of one folder: its stored path (empty for the whole archive),
    // where its name starts (entries are named from there on), and whether
    // the entry being read goes in.
    std::string folder;
    std::size_t folder_name_at = 0;
    bool zipped = true;

    void say(const json& message) {
        messages += message.dump(-1, ' ', false, json::error_handler_t::replace);
        messages += '\n';
    }

    void begin_entry(const cv::EntryInfo& e) {
        entry = e;
        const cv::EntryMeta& h = e.meta;
        row = json{{"type", "entry"},
                   {"index", e.index},
                   {"offset", e.offset},
                   {"name", cv::display_name(e.path, codepage.get())},
                   {"plain", codepage->decode(e.path, false)},
                   {"stored", cv::hex_of(e.path)},
                   {"kind", e.directory() ? "directory" : "file"},
                   {"size", cv::listed_size(e)},
                   {"time_text", cv::stamp_text(h)},
                   {"time", cv::stamp_iso(h)},
                   {"attr", h.fattr},
                   {"attr_text", cv::attr_letters(h.fattr, e.directory())},
                   {"feasize", std::max<std::int32_t>(h.feasize, 0)},
                   {"chunks", 0},
                   {"eas", json::array()}};
        packed = 0;
        written = 0;
        test.begin(e);
        totals.add_entry(e);
    }

    void chunk(const cv::ChunkInfo& c) {
        row["chunks"] = c.index;
        packed += static_cast<std::uint64_t>(c.csize);
        totals.add_chunk(c);
        if (mode == kList) test.chunk(c);
        if (mode == kExtract) {
            // A chunk that decoded short leaves the rest of it unknown; the
            // file reads zeros there, as an unpacked file does.
            if (!fill_zeros(c.file_offset - written)) return;
            output.insert(output.end(), c.data.begin(), c.data.end());
            written = c.file_offset + c.data.size();
        }
        if (mode == kZip && zipped && !c.data.empty() && !zip->write(c.file_offset, c.data))
            fail_zip();
    }

    void ea_block(const cv::Event& ev) {
        // The block is the last of the entry: it ends where the reader is.
        const std::uint64_t at = reader->offset() - ev.ea_block.size();
        row["ea_offset"] = at;
        const cv::Fea2Parse parsed = cv::parse_fea2list(ev.ea_block.data(), ev.ea_block.size());
        json& list = row["eas"];
        for (const cv::Fea2View& ea : parsed.eas) {
            const cv::EaShown shown = cv::show_ea(ea, *codepage);
            list.push_back(
                {{"name", shown.name},
                 {"flags", shown.flags},
                 {"type", shown.type},
                 {"size", shown.size},
                 {"value", json::parse(cv::ea_value_json(shown.value, kEaPreview, kEaHexLimit))}});
        }
        const cv::CodePage* cp = codepage.get();
        if (const auto name = cv::long_name(
                parsed.eas, [cp](std::string_view text) { return cp->decode(text, false); }))
            row["longname"] = cv::escape_for_display(*name);
        if (const auto icon = cv::entry_icon(parsed.eas)) {
            const cv::IconDecode d = cv::decode_icon(*icon, {.pixels = false});
            if (d.ok())
                row["icon"] = {
                    {"at", at + static_cast<std::uint64_t>(icon->data() - ev.ea_block.data())},
                    {"bytes", icon->size()},
                    {"width", d.image().width},
                    {"height", d.image().height},
                    {"bits", d.image().bit_count}};
        }
        test.eas(parsed);
        totals.add_eas(ev.ea_block.size(), parsed);
    }

    // The zeros a job may add for damaged chunks, once it has read this far.
    std::uint64_t zero_allowance() const { return kZeroAllowance + 64 * reader->offset(); }

    // Extract: n zeros where damaged chunks gave no bytes.  A few bytes of
    // framing can claim a megabyte that never comes, so the zeros a job adds
    // are bounded by what it read; past the bound the file is cut there.
    bool fill_zeros(std::uint64_t n) {
        if (cut) return false;
        if (zeros + n > zero_allowance()) {
            test.add_problem(
                "the damaged chunks leave more of the file unknown than is filled "
                "with zeros; the file saved ends at byte " +
                std::to_string(written));
            cut = true;
            return false;
        }
        zeros += n;
        output.resize(output.size() + n, 0);
        return true;
    }

    void end_entry() {
        row["packed"] = packed;
        row["problems"] = test.problems();
        row["warnings"] = test.warnings();
        totals.add_verdict(test.verdict());
        if (mode == kExtract && !entry.directory()) {
            const std::uint64_t size = cv::listed_size(entry);
            if (written < size && !cut && fill_zeros(size - written)) written = size;
        }
        say(row);
        row = json();
    }

    // The entry as the zip names it: from the folder's own name on.
    cv::EntryInfo zip_entry() const {
        cv::EntryInfo e = entry;
        e.path = e.path.substr(folder_name_at);
        return e;
    }

    // The zip cannot be finished: nothing of it is saved.
    void fail_zip() {
        say({{"type", "failed"}, {"text", "zip: " + zip->error().reason}});
        done = true;
    }

    // One event; false when the job stops here.
    bool handle(const cv::Event& ev) {
        // The zeros that stand for damaged chunks stay in proportion to what
        // was read, as in a file saved from the page.
        if (mode == kZip && zip) zip->limit_fill(zero_allowance());
        switch (ev.kind) {
            case cv::EventKind::need_input:
                return false;
            case cv::EventKind::entry:
                begin_entry(*ev.entry);
                if (mode == kZip) {
                    zipped = folder.empty() || in_folder(ev.entry->path, folder);
                    if (!zipped) return true;
                    if (ev.entry->meta.feasize > 0) {
                        waiting_for_eas = true;
                        say({{"type", "need_eas"}, {"index", ev.entry->index}});
                        return false;
                    }
                    if (!zip->begin_entry(zip_entry(), {})) fail_zip();
                }
                return !done;
            case cv::EventKind::chunk:
                chunk(*ev.chunk);
                return !done;
            case cv::EventKind::ea_block:
                ea_block(ev);
                return true;
            case cv::EventKind::entry_end:
                if (mode == kZip && zipped && !zip->end_entry()) fail_zip();
                end_entry();
                // One entry is all an extract job reads.
                if (mode == kExtract) {
                    say({{"type", "end"}});
                    done = true;
                }
                return !done;
            case cv::EventKind::end:
                finish(nullptr);
                return false;
            case cv::EventKind::error:
                finish(ev.error);
                return false;
            case cv::EventKind::lost:  // the page does not salvage
                return true;
        }
        return false;
    }

    void finish(const cv::ArchiveError* error) {
        if (error != nullptr && row.is_object()) {
            // The entry the damage is in is listed with it.
            test.add_problem(error->text);
            if (mode == kZip && zip && zipped) zip->end_entry();
            end_entry();
        }
        if (mode == kZip && zip && !zip->finish()) {
            fail_zip();
            return;
        }
        json end{{"type", error != nullptr ? "error" : "end"},
                 {"entries", totals.entries},
                 {"files", totals.files},
                 {"directories", totals.directories},
                 {"ok", totals.ok},
                 {"warned", totals.warned},
                 {"failed", totals.failed},
                 {"size", totals.size},
                 {"packed", totals.packed},
                 {"bytes", totals.bytes},
                 {"eas", totals.eas},
                 {"ea_bytes", totals.ea_bytes},
                 {"archive_size", reader->offset()},
                 {"summary", cv::test_summary(cv::escape_for_display(archive_name), totals,
                                              error != nullptr)}};
        if (error != nullptr) {
            end["text"] = error->text;
            end["entry"] = error->entry;
            end["offset"] = error->offset;
        }
        if (zip)
            for (const cv::ConvertNote& n : zip->notes())
                say({{"type", "note"}, {"index", n.entry}, {"text", n.text}});
        say(end);
        done = true;
    }

    int run() {
        if (done) return kDone;
        if (waiting_for_eas) return kNeedEas;
        for (;;) {
            const cv::Event ev = reader->next(pending);
            if (!handle(ev)) break;
            if (output.size() >= kOutputBatch || messages.size() >= kOutputBatch) return kAgain;
        }
        if (done) return kDone;
        if (waiting_for_eas) return kNeedEas;
        return kNeedInput;
    }
};

}  // namespace

extern "C" {

// A job of the given mode, names shown in the given code page ("850", "raw"),
// on the packed file of that name.  nullptr when the code page is not known.
EMSCRIPTEN_KEEPALIVE Job* cvw_job(int mode, const char* codepage, const char* archive_name) {
    auto job = std::make_unique<Job>();
    job->mode = mode;
    job->archive_name = archive_name;
    cv::Error why;
    job->codepage = cv::CodePage::open(codepage, why);
    if (!job->codepage) return nullptr;
    cv::ReaderOptions options;
    options.skip_data = mode == kScan;
    job->reader = std::make_unique<cv::PushReader>(options);
    if (mode == kZip) {
        cv::ConvertOptions convert;
        const cv::CodePage* cp = job->codepage.get();
        convert.to_utf8 = [cp](std::string_view bytes) { return cp->decode(bytes, false); };
        job->zip = cv::make_zip_converter(
            [](std::uint64_t offset, std::span<const std::uint8_t> bytes, cv::Error&) {
                cvw_js_write(static_cast<double>(offset), bytes.data(), bytes.size());
                return true;
            },
            convert);
    }
    return job.release();
}

EMSCRIPTEN_KEEPALIVE void cvw_free(Job* job) {
    delete job;
}

// Where the worker copies the next n bytes of the packed file.
EMSCRIPTEN_KEEPALIVE std::uint8_t* cvw_room(Job* job, std::size_t n) {
    job->input.resize(n);
    return job->input.data();
}

// The n bytes copied are the next of the packed file; `last`: none follow.
EMSCRIPTEN_KEEPALIVE int cvw_feed(Job* job, std::size_t n, int last) {
    job->pending = std::span<const std::uint8_t>(job->input.data(), n);
    if (last) job->reader->end_input();
    return job->run();
}

EMSCRIPTEN_KEEPALIVE int cvw_run(Job* job) {
    return job->run();
}

// The EA block a zip job asked for (kNeedEas).
EMSCRIPTEN_KEEPALIVE std::uint8_t* cvw_ea_room(Job* job, std::size_t n) {
    job->eas.resize(n);
    return job->eas.data();
}
EMSCRIPTEN_KEEPALIVE int cvw_give_eas(Job* job) {
    job->waiting_for_eas = false;
    if (!job->zip->begin_entry(job->zip_entry(), job->eas)) job->fail_zip();
    return job->run();
}

EMSCRIPTEN_KEEPALIVE const char* cvw_messages(Job* job) {
    return job->messages.c_str();
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* cvw_output(Job* job) {
    return job->output.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t cvw_output_size(Job* job) {
    return job->output.size();
}
EMSCRIPTEN_KEEPALIVE void cvw_clear(Job* job) {
    job->messages.clear();
    job->output.clear();
}

// Bytes of the packed file taken so far.
EMSCRIPTEN_KEEPALIVE double cvw_offset(Job* job) {
    return static_cast<double>(job->reader->offset());
}

// A scan job passing over chunk data: how many coming bytes it would drop,
// and that the worker did not read them.
EMSCRIPTEN_KEEPALIVE double cvw_skippable(Job* job) {
    return static_cast<double>(job->reader->skippable());
}
EMSCRIPTEN_KEEPALIVE void cvw_skipped(Job* job, double n) {
    job->reader->skipped(static_cast<std::uint64_t>(n));
}

// A zip job of one folder only, named by its stored path (bytes); the
// entries are named from the folder's own name on.
EMSCRIPTEN_KEEPALIVE void cvw_zip_folder(Job* job, const std::uint8_t* path, std::size_t n) {
    job->folder.assign(reinterpret_cast<const char*>(path), n);
    const std::size_t cut = job->folder.find_last_of("\\/");
    job->folder_name_at = cut == std::string::npos ? 0 : cut + 1;
}

// The picture of an icon file (or bitmap) held in bytes[0..n): the image
// nearest `size` pixels wide (0: the largest), at most max_side on a side.
// cvw_picture_width and _height say its size (0 when none was found),
// cvw_picture_rgba where its pixels are; valid until the next call.
static cv::IconDecode picture;
EMSCRIPTEN_KEEPALIVE int cvw_picture(const std::uint8_t* bytes, std::size_t n, std::uint32_t size,
                                     std::uint32_t max_side) {
    picture = cv::decode_icon({bytes, n}, {.size = size, .max_side = max_side});
    return picture.ok() ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE std::uint32_t cvw_picture_width() {
    return picture.ok() ? picture.image().width : 0;
}
EMSCRIPTEN_KEEPALIVE std::uint32_t cvw_picture_height() {
    return picture.ok() ? picture.image().height : 0;
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* cvw_picture_rgba() {
    return picture.rgba.data();
}

// The start of a file as text in a code page, for a preview: the text when
// it holds no NUL and hardly any control bytes but line ends, tabs and form
// feeds; empty otherwise (or when the code page is not known).  Valid until
// the next call.
EMSCRIPTEN_KEEPALIVE const char* cvw_text(const char* codepage, const std::uint8_t* bytes,
                                          std::size_t n) {
    static std::string shown;
    shown.clear();
    std::size_t odd = 0;
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = bytes[i];
        if (b == 0) return "";
        if ((b < 0x20 && b != '\r' && b != '\n' && b != '\t' && b != '\f' && b != 0x1A) ||
            b == 0x7F)
            odd++;
    }
    if (odd * 100 > n) return "";
    cv::Error why;
    const auto cp = cv::CodePage::open(codepage, why);
    if (!cp) return "";
    shown = cp->decode({reinterpret_cast<const char*>(bytes), n}, true);
    return shown.c_str();
}

}  // extern "C"
