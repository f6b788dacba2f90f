// cvpack test: everything read and decoded, nothing written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cv/explode.h"
#include "cv/fea2list.h"
#include "cv/packdisk.h"
#include "cv/streamcheck.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

// EA names that cvunpack refuses, since our own attributes carry them.
bool reserved_ea_name(std::string_view name) {
    return name == "DOSATTRIB" || name == "cvunpack.attr" || name == "cvunpack.eaflags";
}

}  // namespace

int run_test(const TestOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    cv::DiskError why;
    const int fd = cv::open_archive(o.archive, why);
    if (fd < 0) {
        warn(cv::escape_for_display(o.archive) + ": cannot open: " + why.reason);
        return kCannotOpen;
    }
    struct stat st;
    const std::uint64_t total =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    Progress progress(stderr, o.common.quiet, total);

    std::uint64_t entries = 0, ok = 0, warned = 0, failed = 0, bytes = 0;
    std::vector<std::string> problems, warnings;
    std::string shown;
    std::uint64_t last_offset = 0;
    int status = kDone;

    const auto say = [&](const std::string& line, bool always) {
        if (!always && o.common.quiet) return;
        progress.clear();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const auto close_entry = [&] {
        entries++;
        if (!problems.empty()) {
            failed++;
            status = kEntryFailed;
            for (const auto& p : problems) say("FAILED " + shown + ": " + p, true);
        } else if (!warnings.empty()) {
            warned++;
            for (const auto& w : warnings) say("WARNING " + shown + ": " + w, true);
            say("OK " + shown, false);
        } else {
            ok++;
            say("OK " + shown, false);
        }
        problems.clear();
        warnings.clear();
    };

    // Chunks are decoded and their streams checked on several threads,
    // handed out in order.
    const auto check = [](const cv::ChunkInfo& c) -> std::any {
        if (c.stored) return {};
        return cv::check_stream(c.stored_bytes, static_cast<std::uint64_t>(cv::MAX_CHUNK_SIZE));
    };
    cv::ParallelReader reader(fd, {.decode = true},
                              {.threads = decoding_threads(o.common, fd), .chunk_work = check});
    std::string damage;
    bool in_entry = false;
    for (bool done = false; !done;) {
        const cv::Event e = reader.next();
        progress.add(reader.offset() - last_offset);
        last_offset = reader.offset();
        switch (e.kind) {
            case cv::EventKind::entry: {
                in_entry = true;
                shown =
                    cv::display_name(e.entry->path, cp.get()) + (e.entry->directory() ? "\\" : "");
                const auto& h = e.entry->header;
                if (!e.entry->directory() && h.fsize < 0)
                    problems.push_back("size " + std::to_string(h.fsize) + " is negative");
                if (!e.entry->directory() && stamp_iso(h).empty())
                    warnings.push_back("the date " + stamp_text(h) + " names no moment");
                break;
            }
            case cv::EventKind::chunk: {
                const cv::ChunkInfo& c = *e.chunk;
                bytes += static_cast<std::uint64_t>(c.osize);
                const std::string which = "chunk " + std::to_string(c.index);
                if (!c.sound())
                    problems.push_back(which + " decodes to " + std::to_string(c.decode.delivered) +
                                       " bytes instead of " + std::to_string(c.osize));
                else if (!c.stored && c.decode.explode_result != cv::EXPLODE_OK)
                    warnings.push_back(which +
                                       ": the stream does not end with its END token (result " +
                                       std::to_string(c.decode.explode_result) + ")");
                if (c.csize > c.osize)
                    warnings.push_back(which + " stores " + std::to_string(c.csize) +
                                       " bytes for " + std::to_string(c.osize));
                if (!c.stored) {
                    const auto& f = std::any_cast<const cv::StreamFindings&>(reader.chunk_note());
                    if (f.copy_before_start)
                        warnings.push_back(which + ": a copy at byte " + std::to_string(f.at) +
                                           " reaches " + std::to_string(f.distance) +
                                           " bytes back, before the chunk's first byte");
                    if (f.trailing_bytes > 0)
                        warnings.push_back(which + ": " + std::to_string(f.trailing_bytes) +
                                           " bytes after the end of the stream");
                }
                break;
            }
            case cv::EventKind::ea_block: {
                const cv::Fea2Parse p = cv::parse_fea2list(e.ea_block.data(), e.ea_block.size());
                if (!p.sound()) problems.push_back("EA block: " + p.fault);
                for (const auto& ea : p.eas)
                    if (reserved_ea_name(ea.name))
                        problems.push_back("EA " + cv::escape_for_display(ea.name) +
                                           " would be refused (the name is reserved)");
                break;
            }
            case cv::EventKind::entry_end:
                close_entry();
                in_entry = false;
                break;
            case cv::EventKind::error:
                damage = e.error->text;
                if (in_entry) {
                    problems.push_back(damage);
                    close_entry();
                }
                done = true;
                break;
            case cv::EventKind::end:
                done = true;
                break;
            default:
                break;
        }
    }
    close(fd);
    progress.clear();
    if (!damage.empty()) {
        warn(cv::escape_for_display(o.archive) + ": " + damage);
        status = kDamaged;
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "%s: %llu entries, %llu OK, %llu with warnings, %llu failed; %llu bytes%s",
                  cv::escape_for_display(o.archive).c_str(),
                  static_cast<unsigned long long>(entries), static_cast<unsigned long long>(ok),
                  static_cast<unsigned long long>(warned), static_cast<unsigned long long>(failed),
                  static_cast<unsigned long long>(bytes),
                  status == kDone      ? "; sound"
                  : status == kDamaged ? "; damaged"
                                       : "");
    say(summary, true);
    return status;
}

}  // namespace cvpack
