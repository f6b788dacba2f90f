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

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "cv/archive.h"
#include "cv/convert.h"
#include "cv/fea2list.h"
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

EM_JS(void, cvw_js_write, (double offset, const std::uint8_t* bytes, std::size_t n),
      { Module.onWrite(offset, HEAPU8.slice(bytes, bytes + n)); });

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string iso_time(const cv::PackHeader& h) {
    const std::uint16_t d = h.fdate_word(), t = h.ftime_word();
    char s[32];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02d", 1980 + (d >> 9), d >> 5 & 15,
                  d & 31, t >> 11, t >> 5 & 63, (t & 31) * 2);
    return s;
}

struct Job {
    int mode = kList;
    std::unique_ptr<cv::PushReader> reader;
    std::unique_ptr<cv::CodePage> codepage;
    std::vector<std::uint8_t> input;
    std::span<const std::uint8_t> pending;
    std::string messages;              // one JSON document a line
    std::vector<std::uint8_t> output;  // extract: the entry's bytes since the last clear()
    bool done = false;

    // The entry being read.
    json row;
    std::uint64_t packed = 0;
    std::uint64_t written = 0;  // extract: bytes of the entry handed out, gaps included
    std::vector<std::string> problems;
    std::int64_t entries = 0, files = 0, directories = 0;
    std::uint64_t total_size = 0, total_packed = 0;

    // kZip: the converter, and the EA block it waits for.
    std::unique_ptr<cv::Converter> zip;
    bool waiting_for_eas = false;
    cv::EntryInfo waiting_entry;
    std::vector<std::uint8_t> eas;

    std::string name(std::string_view stored) const {
        return cv::display_name(stored, codepage.get());
    }

    void say(const json& message) {
        messages += message.dump(-1, ' ', false, json::error_handler_t::replace);
        messages += '\n';
    }

    void begin_entry(const cv::EntryInfo& e) {
        row = json{
            {"type", "entry"},
            {"index", e.index},
            {"offset", e.offset},
            {"name", name(e.path)},
            {"stored", hex({reinterpret_cast<const std::uint8_t*>(e.path.data()), e.path.size()})},
            {"kind", e.directory() ? "directory" : "file"},
            {"size", e.directory() ? 0 : e.header.fsize},
            {"fdate", e.header.fdate_word()},
            {"ftime", e.header.ftime_word()},
            {"time", iso_time(e.header)},
            {"attr", e.header.fattr},
            {"feasize", e.header.feasize > 0 ? e.header.feasize : 0},
            {"chunks", 0},
            {"eas", json::array()}};
        packed = 0;
        written = 0;
        problems.clear();
    }

    void chunk(const cv::ChunkInfo& c) {
        row["chunks"] = c.index;
        packed += static_cast<std::uint64_t>(c.csize);
        if (!c.sound())
            problems.push_back("chunk " + std::to_string(c.index) + " decodes to " +
                               std::to_string(c.data.size()) + " of its " +
                               std::to_string(c.osize) + " bytes");
        if (mode == kExtract) {
            // A chunk that decoded short leaves the rest of it unknown; the
            // file reads zeros there, as an unpacked file does.
            output.resize(output.size() + (c.file_offset - written), 0);
            output.insert(output.end(), c.data.begin(), c.data.end());
            written = c.file_offset + c.data.size();
        }
        if (mode == kZip && !c.data.empty() && !zip->write(c.file_offset, c.data)) fail_zip();
    }

    void ea_block(const cv::Event& ev) {
        // The block is the last of the entry: it ends where the reader is.
        row["ea_offset"] = reader->offset() - ev.ea_block.size();
        const cv::Fea2Parse parsed = cv::parse_fea2list(ev.ea_block.data(), ev.ea_block.size());
        json& list = row["eas"];
        for (const cv::Fea2View& ea : parsed.eas) {
            json item{{"name", cv::escape_for_display(ea.name)},
                      {"flags", ea.flags},
                      {"size", ea.value.size()}};
            if (ea.value.size() >= 2) {
                const std::uint16_t type = cv::get_le16(ea.value.data());
                item["type"] = type;
                const auto body = ea.value.subspan(std::min<std::size_t>(4, ea.value.size()));
                if (type == cv::EAT_ASCII && ea.value.size() >= 4) {
                    item["text"] = name({reinterpret_cast<const char*>(body.data()), body.size()});
                    item["stored"] = hex(body);
                } else
                    item["hex"] = hex(ea.value.subspan(2));
            } else {
                item["hex"] = hex(ea.value);
            }
            list.push_back(std::move(item));
        }
        if (!parsed.sound()) problems.push_back("EA block: " + parsed.fault);
    }

    void end_entry(const cv::EntryInfo& e) {
        entries++;
        (e.directory() ? directories : files)++;
        if (!e.directory()) total_size += static_cast<std::uint64_t>(e.header.fsize);
        total_packed += packed;
        row["packed"] = packed;
        std::string status;
        for (const std::string& p : problems) status += (status.empty() ? "" : "; ") + p;
        row["status"] = status.empty() ? "OK" : status;
        if (mode == kExtract && !e.directory()) {
            output.resize(output.size() + (static_cast<std::uint64_t>(e.header.fsize) - written),
                          0);
            written = static_cast<std::uint64_t>(e.header.fsize);
        }
        say(row);
        row = json();
    }

    void fail_zip() {
        say({{"type", "error"}, {"text", "zip: " + zip->error()}});
        done = true;
    }

    // One event; false when the job stops here.
    bool handle(const cv::Event& ev) {
        switch (ev.kind) {
            case cv::EventKind::need_input:
                return false;
            case cv::EventKind::entry:
                begin_entry(*ev.entry);
                if (mode == kZip) {
                    waiting_entry = *ev.entry;
                    if (ev.entry->header.feasize > 0) {
                        waiting_for_eas = true;
                        say({{"type", "need_eas"}, {"index", ev.entry->index}});
                        return false;
                    }
                    if (!zip->begin_entry(*ev.entry, {})) fail_zip();
                }
                return !done;
            case cv::EventKind::chunk:
                chunk(*ev.chunk);
                return !done;
            case cv::EventKind::ea_block:
                ea_block(ev);
                return true;
            case cv::EventKind::entry_end:
                if (mode == kZip && !zip->end_entry()) fail_zip();
                end_entry(*ev.entry);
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
        }
        return false;
    }

    void finish(const cv::ArchiveError* error) {
        if (error != nullptr && row.is_object()) {
            // The entry the damage is in is listed with it.
            problems.push_back(error->text);
            if (mode == kZip && zip) zip->end_entry();
            end_entry(last_entry);
        }
        if (mode == kZip && zip && !zip->finish()) {
            fail_zip();
            return;
        }
        json end{{"type", error != nullptr ? "error" : "end"},
                 {"entries", entries},
                 {"files", files},
                 {"directories", directories},
                 {"size", total_size},
                 {"packed", total_packed},
                 {"archive_size", reader->offset()}};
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
            if (ev.kind == cv::EventKind::entry) last_entry = *ev.entry;
            if (!handle(ev)) break;
            if (output.size() >= kOutputBatch || messages.size() >= kOutputBatch) return kAgain;
        }
        if (done) return kDone;
        if (waiting_for_eas) return kNeedEas;
        return kNeedInput;
    }

    cv::EntryInfo last_entry;
};

}  // namespace

extern "C" {

// A job of the given mode, names shown in the given code page ("850", "raw").
// nullptr when the code page is not known.
EMSCRIPTEN_KEEPALIVE Job* cvw_job(int mode, const char* codepage) {
    auto job = std::make_unique<Job>();
    job->mode = mode;
    std::string why;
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
            [](std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string&) {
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
    if (!job->zip->begin_entry(job->waiting_entry, job->eas)) job->fail_zip();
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

// Stored bytes as the listing shows them in a code page; empty when the code
// page is not known.  Valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* cvw_display(const char* codepage, const std::uint8_t* bytes,
                                             std::size_t n) {
    static std::string shown;
    std::string why;
    const auto cp = cv::CodePage::open(codepage, why);
    shown = cp ? cv::display_name({reinterpret_cast<const char*>(bytes), n}, cp.get()) : "";
    return shown.c_str();
}

}  // extern "C"
