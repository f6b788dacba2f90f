// cvpack test: everything read and decoded, nothing written.  With
// --salvage the reading goes on past damage and the core's salvage report
// says what is lost; with --json the verdicts and that report are one
// document (docs/json.md) instead of lines.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cv/describe.h"
#include "cv/fea2list.h"
#include "cv/salvage.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

constexpr int kJsonFormatVersion = 1;

nlohmann::ordered_json ranges_json(const std::vector<cv::ByteRange>& ranges) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so the library makes the braces one object, not an
    // array.
    for (const auto& r : ranges) j.push_back({{"offset", r.offset}, {"length", r.length}});
    return j;
}

nlohmann::ordered_json salvage_json(const cv::SalvageReport& report, const cv::CodePage& cp) {
    nlohmann::ordered_json lost = nlohmann::ordered_json::array(),
                           entries = nlohmann::ordered_json::array();
    for (const auto& l : report.lost())
        lost.push_back({{"offset", l.range.offset},
                        {"length", l.range.length},
                        {"to_end", l.to_end},
                        {"message", l.damage.text}});
    for (const auto& d : report.damaged())
        entries.push_back({{"index", d.index},
                           {"name", cp.decode(d.path, false)},
                           {"recovery", cv::recovery_name(d.recovery)},
                           {"lost", ranges_json(d.lost)},
                           {"ea_lost", d.ea_lost}});
    return {{"lost", lost},
            {"entries", entries},
            {"totals",
             {{"entries", report.entries()},
              {"whole", report.whole()},
              {"partly", report.partly()},
              {"lost", report.lost_entries()},
              {"lost_bytes", report.lost_bytes()}}}};
}

}  // namespace

// Reading drives everything: read_archive hands events to on_event, which fills `test` for the
// current entry, and close_entry moves its verdict into the totals and the JSON rows. The exit
// status is worked out only after reading has ended, since damage can still change it.
int run_test(const TestOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    Selection select;
    // A bad name pattern ends the run before the archive is opened.
    if (!select.compile(o.names)) return kUsage;
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    Progress progress(stderr, o.common.quiet, in->size);

    cv::EntryTest test;
    cv::ArchiveTotals totals;
    cv::SalvageReport salvage(cp.get());
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // close_entry gets no event, so what its JSON row needs of the entry is copied here when the
    // entry begins.
    cv::EntryInfo current;
    std::string shown;
    bool in_entry = false, selected = false;
    std::uint64_t read = 0;

    // With --json this prints nothing, whatever `always` says, so that standard output holds the
    // document alone. The progress line is cleared first, as both may share one terminal.
    const auto say = [&](const std::string& line, bool always) {
        if (o.json || (!always && o.common.quiet)) return;
        progress.clear();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const auto close_entry = [&] {
        // Reset even for an entry not selected; the check after reading relies on it to tell
        // whether an entry was left open.
        in_entry = false;
        if (!selected) return;
        totals.add_verdict(test.verdict());
        if (o.json) {
            const auto verdict = test.verdict();
            rows.push_back({{"index", current.index},
                            {"name", cp->decode(current.path, false)},
                            {"kind", current.directory() ? "directory" : "file"},
                            {"verdict", verdict == cv::EntryTest::Verdict::ok       ? "ok"
                                        : verdict == cv::EntryTest::Verdict::warned ? "warned"
                                                                                    : "failed"},
                            {"problems", test.problems()},
                            {"warnings", test.warnings()}});
        }
        // An entry with problems gets only its FAILED lines, and its warnings are left to the JSON
        // row. One with warnings alone gets those and then an OK line, which -q drops.
        for (const auto& p : test.problems()) say("FAILED " + shown + ": " + p, true);
        if (!test.problems().empty()) return;
        for (const auto& w : test.warnings()) say("WARNING " + shown + ": " + w, true);
        say("OK " + shown, false);
    };

    const auto on_event = [&](const cv::Event& e) {
        // Fed before the selection is looked at, so the salvage report covers the whole archive
        // even when only some names were asked for.
        if (o.salvage) salvage.feed(e);
        switch (e.kind) {
            case cv::EventKind::entry:
                // Counts entries whether selected or not, because it later helps decide whether
                // this is a packed file at all.
                read++;
                in_entry = true;
                selected = select.take(cp->decode(e.entry->path, false));
                // `test` and `shown` still belong to an earlier entry then, so the cases below
                // must check `selected` before using them.
                if (!selected) break;
                current.index = e.entry->index;
                current.path = e.entry->path;
                current.meta.is_directory = e.entry->directory();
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
            case cv::EventKind::lost:
                // The framing broke in this entry: the rest of it is lost.
                if (e.entry != nullptr && selected) test.broken(*e.lost);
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
        read_archive(in->fd, {.decode = true, .salvage = o.salvage},
                     {.threads = decoding_threads(o.common, in->fd), .worth_a_thread = 8u << 10},
                     &progress, on_event);
    progress.clear();
    const std::string archive = cv::escape_for_display(o.archive);
    // Salvaging can pass over damage without `end.damage` being set, so a file with no entry and a
    // loss starting at its first byte is recognised here instead.
    const bool nothing_found = o.salvage && read == 0 && !salvage.lost().empty() &&
                               salvage.lost().front().range.offset == 0;
    // Returns before the summary and the document, so even with --json such a file gives only the
    // warning and the exit status.
    if ((end.damage && cv::is_not_packed_file(*end.damage, read)) || nothing_found) {
        warn(archive + ": not a packed file (" +
             (end.damage ? end.damage->text : salvage.lost().front().damage.text) + ")");
        return kCannotOpen;
    }
    // Reading stopped inside an entry, so no entry_end closed it. Closing it here, before the
    // status is computed, counts a selected entry as failed; for one not selected close_entry
    // returns without using the problem.
    if (end.damage && in_entry) {
        test.add_problem(end.damage->text);
        close_entry();
    }
    int status = totals.failed > 0 || select.report_unmatched(o.archive) ? kEntryFailed : kDone;
    // Salvaging, anything lost is damage, even an entry whose chunk decodes
    // short (which a plain test counts as a failed entry).
    const bool damaged = end.damage.has_value() || (o.salvage && salvage.anything_lost());
    if (end.damage) warn(archive + ": " + end.damage->text);
    if (o.salvage)
        for (const std::string& line : salvage.lines()) warn(archive + ": " + line);
    // Damage outranks a failed entry: an archive with one failed entry and broken framing ends
    // with kDamaged, not kEntryFailed.
    if (damaged) status = kDamaged;
    say(cv::test_summary(archive, totals, damaged), true);
    if (o.json) {
        // The middle text comes up only with --salvage, when something was lost but reading itself
        // ended without damage.
        const std::string message = end.damage ? end.damage->text
                                    : damaged  ? "damaged; salvaged"
                                               : "ok";
        // "entries" under "archive" counts the rows, hence the selected entries and not all that
        // were read. The "salvage" key is there either way, and is null without --salvage.
        const nlohmann::ordered_json doc = {
            {"format_version", kJsonFormatVersion},
            {"archive",
             {{"path", o.archive},
              {"codepage", cp->name()},
              {"entries", rows.size()},
              {"totals",
               {{"ok", totals.ok},
                {"warned", totals.warned},
                {"failed", totals.failed},
                {"bytes", totals.bytes}}},
              {"status", {{"code", damaged ? "damaged" : "ok"}, {"message", message}}}}},
            {"entries", rows},
            {"salvage", o.salvage ? salvage_json(salvage, *cp) : nlohmann::ordered_json()}};
        // A path or name that is not valid UTF-8 would make dump throw; the replace handler writes
        // U+FFFD for the bad bytes instead.
        std::printf(
            "%s\n",
            doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return status;
}

}  // namespace cvpack
