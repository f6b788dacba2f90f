// cvpack convert: a packed file into a zip or a tar that other tools read,
// with the OS/2 metadata kept where those tools look for it.
#include "cv/convert.h"

#include <cstdio>

#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

namespace {

bool ends_with_folded(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && cv::ascii_folded(s.substr(s.size() - tail.size())) == tail;
}

}  // namespace

int run_convert(const ConvertOptions& o) {
    std::string format = o.format;
    if (format.empty()) {
        if (ends_with_folded(o.output, ".zip")) format = "zip";
        if (ends_with_folded(o.output, ".tar")) format = "tar";
    }
    if (format != "zip" && format != "tar") {
        warn(cv::escape_for_display(o.output) +
             ": say which format with --format zip or --format tar (or name it .zip or .tar)");
        return kUsage;
    }
    const auto cp = open_codepage(o.common.codepage);

    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    if (!in->regular) {
        warn(cv::escape_for_display(o.archive) +
             ": convert reads the packed file twice, so it must be a file, not a pipe");
        return kCannotOpen;
    }
    cv::Error why;
    auto out = cv::PendingFile::create(o.output, why);
    if (!out) {
        warn(cv::escape_for_display(o.output) + ": cannot create: " + why.reason);
        return kCannotOpen;
    }
    // An interrupted run leaves no half-written output behind.
    cv::remove_pending_files_on_signals();

    cv::ConvertOptions co;
    co.to_utf8 = [&cp](std::string_view s) { return cp->decode(s, false); };
    const std::unique_ptr<cv::Converter> converter =
        format == "zip" ? cv::make_zip_converter(cv::positional_sink_to_fd(out->fd()), co)
                        : cv::make_tar_converter(cv::sink_to_fd(out->fd()), co);
    const cv::ConvertRun run = cv::convert_packed_fd(in->fd, *converter);

    int status = kDone;
    for (const cv::ConvertNote& n : run.notes) {
        warn(cv::display_name(n.path, cp.get()) + ": " + n.text);
        status = kEntryFailed;
    }
    if (!run.failure.empty()) {
        warn(cv::escape_for_display(o.output) + ": " + run.failure + "; nothing was written");
        return kCannotOpen;
    }
    if (!out->commit(why)) {
        warn(cv::escape_for_display(o.output) + ": cannot write: " + why.reason +
             "; nothing was written");
        return kCannotOpen;
    }
    if (o.common.verbose && !o.common.quiet)
        std::fprintf(stderr, "%lld entries into %s\n", static_cast<long long>(run.entries),
                     cv::escape_for_display(o.output).c_str());
    if (run.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + run.damage->text +
             "; what came before it is converted");
        return kDamaged;
    }
    return status;
}

}  // namespace cvpack
