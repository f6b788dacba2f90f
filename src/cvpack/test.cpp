// cvpack test: everything read and decoded, nothing written.
#include <cstdio>

#include "cv/describe.h"
#include "cv/fea2list.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

int run_test(const TestOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    Selection select;
    if (!select.compile(o.names)) return kUsage;
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    Progress progress(stderr, o.common.quiet, in->size);

    cv::EntryTest test;
    cv::ArchiveTotals totals;
    std::string shown;
    bool in_entry = false, selected = false;
    std::uint64_t read = 0;

    const auto say = [&](const std::string& line, bool always) {
        if (!always && o.common.quiet) return;
        progress.clear();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const auto close_entry = [&] {
        in_entry = false;
        if (!selected) return;
        totals.add_verdict(test.verdict());
        for (const auto& p : test.problems()) say("FAILED " + shown + ": " + p, true);
        if (!test.problems().empty()) return;
        for (const auto& w : test.warnings()) say("WARNING " + shown + ": " + w, true);
        say("OK " + shown, false);
    };

    const auto on_event = [&](const cv::Event& e) {
        switch (e.kind) {
            case cv::EventKind::entry:
                read++;
                in_entry = true;
                selected = select.take(cp->decode(e.entry->path, false));
                if (!selected) break;
                shown = cv::listed_name(*e.entry, cp.get());
                test.begin(*e.entry);
                totals.add_entry(*e.entry);
                break;
            case cv::EventKind::chunk:
                if (!selected) break;
                test.chunk(*e.chunk);
                totals.add_chunk(*e.chunk);
                break;
            case cv::EventKind::ea_block:
                if (selected) test.eas(cv::parse_fea2list(e.ea_block.data(), e.ea_block.size()));
                break;
            case cv::EventKind::entry_end:
                close_entry();
                break;
            default:
                break;
        }
        return true;
    };
    // Chunks are decoded, and their streams checked on the way, on several
    // threads; handed out in order.  The tester does little with each
    // event, so chunks of a few KB already pay for a thread.
    const ReadEnd end =
        read_archive(in->fd, {.decode = true},
                     {.threads = decoding_threads(o.common, in->fd), .worth_a_thread = 8u << 10},
                     &progress, on_event);
    progress.clear();
    if (end.damage && cv::is_not_packed_file(*end.damage, read)) {
        warn(cv::escape_for_display(o.archive) + ": not a packed file (" + end.damage->text + ")");
        return kCannotOpen;
    }
    if (end.damage && in_entry) {
        test.add_problem(end.damage->text);
        close_entry();
    }
    int status = totals.failed > 0 || select.report_unmatched(o.archive) ? kEntryFailed : kDone;
    if (end.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + end.damage->text);
        status = kDamaged;
    }
    say(cv::test_summary(cv::escape_for_display(o.archive), totals, end.damage.has_value()), true);
    return status;
}

}  // namespace cvpack
