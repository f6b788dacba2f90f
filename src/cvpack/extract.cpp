// cvpack extract: the command line's options as an extraction policy, the
// archive read into the core's extractor, and its reports shown.
#include <algorithm>
#include <cstdio>

#include "cv/extractor.h"
#include "cv/names.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

bool compile_all(const std::vector<std::string>& texts, std::vector<cv::NamePattern>& out) {
    out.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); i++) {
        cv::Error why;
        if (!out[i].compile(texts[i], why)) {
            warn(cv::escape_for_display(texts[i]) + ": not a valid pattern: " + why.reason);
            return false;
        }
    }
    return true;
}

}  // namespace

int run_extract(const ExtractOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    cv::ExtractPolicy policy{
        .junk_paths = o.junk_paths,
        .long_names = o.longnames && !o.to_stdout,
        .replace_existing = !o.never_replace,
        .eas = o.ea == "os2"    ? cv::EaNamespace::os2
               : o.ea == "none" ? cv::EaNamespace::none
                                : cv::EaNamespace::user,
        .ea_sidecar = o.ea_sidecar,
        .desktop_attributes = o.xdg,
        .for_share = o.for_share,
        .max_bytes = o.max_size,
        .codepage = cp.get(),
        .salvage = o.salvage,
    };
    if (!compile_all(o.names, policy.include) || !compile_all(o.exclude, policy.exclude))
        return kUsage;

    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    cv::Error why;
    // Making files is most of the work on a tree: two threads finish small
    // files while this one reads on (more only contend in the kernel).  Not
    // with -v, whose names and warnings interleave as each entry is made.
    const int threads = decoding_threads(o.common, in->fd);
    if (!o.to_stdout && !o.common.verbose && threads > 1)
        policy.write_threads = static_cast<unsigned>(std::min(threads - 1, 2));
    std::unique_ptr<cv::Extractor> extractor =
        o.to_stdout ? cv::Extractor::to_sink(cv::sink_to_fd(1), std::move(policy))
                    : cv::Extractor::open(o.directory, std::move(policy), why);
    if (!extractor) {
        warn(cv::escape_for_display(o.directory) +
             ": cannot make or open the folder: " + why.reason);
        return kCannotOpen;
    }
    if (in->regular) extractor->protect(in->dev, in->ino);
    extractor->set_archive(in->fd);

    Progress progress(stderr, o.common.quiet, in->size);
    int status = kDone;
    extractor->on_begin = [&](const cv::EntryInfo& en) {
        if (!o.common.verbose) return;
        progress.clear();
        std::printf("%s%s\n", cv::display_name(en.path, cp.get()).c_str(),
                    en.directory() ? "\\" : "");
        std::fflush(stdout);
    };
    extractor->on_report = [&](const cv::EntryReport& r) {
        const std::string shown = cv::display_name(r.entry->path, cp.get());
        for (const cv::ExtractNote& n : r.notes) {
            if (n.level == cv::ExtractNote::Level::detail && !o.common.verbose) continue;
            progress.clear();
            warn(shown + ": " + n.text);
        }
        if (r.failed()) status = kEntryFailed;
    };

    // Chunks are decoded on several threads and handed out in order; stored
    // ones by their place in the archive, to be copied in the kernel (not
    // for -p, which writes bytes).
    const ReadEnd end = read_archive(
        in->fd, {.decode = true, .stored_by_position = !o.to_stdout, .salvage = o.salvage},
        {.threads = threads}, &progress, [&](const cv::Event& e) { return extractor->feed(e); });
    extractor->finish();
    progress.clear();

    const cv::ExtractTotals& t = extractor->totals();
    for (std::size_t i = 0; i < o.names.size(); i++)
        if (!t.matched[i]) {
            warn(cv::escape_for_display(o.names[i]) + ": matches nothing in " +
                 cv::escape_for_display(o.archive));
            status = kEntryFailed;
        }
    if (t.eas_refused > 0)
        warn(std::to_string(t.eas_refused) + (t.eas_refused == 1 ? " EA" : " EAs") + " of " +
             std::to_string(t.entries_with_eas_refused) +
             (t.entries_with_eas_refused == 1 ? " file" : " files") +
             " refused by the file system" +
             (t.eas_too_large == 0
                  ? ""
                  : " (" + std::to_string(t.eas_too_large) +
                        " too large for it, which ext4 with ea_inode, XFS and btrfs hold)") +
             "; --ea-sidecar keeps them beside the files");
    if (end.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + end.damage->text +
             "; what came before it is unpacked");
        return kDamaged;
    }
    // Salvaged: what the archive lost (each entry said what became of it).
    const cv::SalvageReport& salvage = extractor->salvage_report();
    if (o.salvage && salvage.anything_lost()) {
        for (const std::string& line : salvage.range_lines())
            warn(cv::escape_for_display(o.archive) + ": " + line);
        warn(cv::escape_for_display(o.archive) + ": " + salvage.totals_line());
        return kDamaged;
    }
    return status;
}

}  // namespace cvpack
