// cvpack convert: a packed file into a zip or a tar that other tools read,
// with the OS/2 metadata kept where those tools look for it.
#include "cv/convert.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cv/describe.h"
#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

// Only s is folded, so tail has to be given in folded form, as the table below does. The length is
// tested first because the subtraction would wrap for a shorter s and substr would throw.
bool ends_with_folded(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && cv::ascii_folded(s.substr(s.size() - tail.size())) == tail;
}

// What OUT's name says: the format, and for a tar the compression.
struct Kind {
    // An empty format means the name says nothing; an empty compression means none.
    std::string format, compression;
};
Kind kind_of_name(std::string_view out) {
    static const struct {
        const char* tail;
        Kind kind;
    } names[] = {
        {".zip", {"zip", ""}},      {".tar", {"tar", ""}},          {".tar.gz", {"tar", "gzip"}},
        {".tgz", {"tar", "gzip"}},  {".tar.bz2", {"tar", "bzip2"}}, {".tbz2", {"tar", "bzip2"}},
        {".tar.xz", {"tar", "xz"}}, {".txz", {"tar", "xz"}},        {".tar.zst", {"tar", "zstd"}},
        {".tzst", {"tar", "zstd"}},
    };
    // No tail in the table is the end of another, so the order of the rows does not matter.
    // "backup.TAR.GZ" gives tar and gzip; "backup.gz" matches no row and gives an empty Kind.
    for (const auto& n : names)
        if (ends_with_folded(out, n.tail)) return n.kind;
    return {};
}

// All of a descriptor's bytes from its start to standard output.
bool copy_to_stdout(int fd, cv::Error& why) {
    std::vector<std::uint8_t> buf(1 << 16);
    const cv::ByteSink out = cv::sink_to_fd(1);
    for (off_t at = 0;;) {
        // pread is given its own offset, so it does not matter where the zip writer left the
        // descriptor's position. A read may return less than the buffer holds; at moves on by what
        // came.
        const ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = cv::system_error(errno);
            return false;
        }
        if (n == 0) return true;
        if (!out({buf.data(), static_cast<std::size_t>(n)}, why)) return false;
        at += n;
    }
}

}  // namespace

int run_convert(const ConvertOptions& o) {
    const bool to_stdout = o.output == "-";
    // Standard output has no extension to go by, so the name passed is empty and --format becomes
    // necessary.
    Kind kind = kind_of_name(to_stdout ? "" : o.output);
    if (!o.format.empty()) {
        // A format that contradicts the name also cancels the compression the name implied:
        // OUT.tar.gz with --format zip is a plain zip, while OUT.tgz with --format tar stays gzip.
        if (o.format != kind.format) kind.compression.clear();
        kind.format = o.format;
    }
    // Empty means the option was not given, which leaves the name's compression alone; "none"
    // removes it, so OUT.tgz with --compress none is an uncompressed tar.
    if (!o.compress.empty()) kind.compression = o.compress == "none" ? "" : o.compress;
    if (kind.format.empty()) {
        warn(cv::escape_for_display(o.output) +
             ": say which format with --format zip or --format tar (or name it .zip, .tar, "
             ".tar.gz, .tgz, .tar.bz2, .tar.xz or .tar.zst)");
        return kUsage;
    }
    // By now a zip can have a compression only from --compress, as the steps above have cleared
    // any that came from the name.
    if (kind.format == "zip" && !kind.compression.empty()) {
        warn("--compress is for a tar: a zip compresses each entry by itself");
        return kUsage;
    }
    const auto cp = open_codepage(o.common.codepage);

    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    cv::Error why;
    // The output appears only when complete: under its name once renamed
    // into place; on standard output a tar streams, a zip (whose writer goes
    // back to fill in each entry's sizes) is made in a scratch file first.
    std::unique_ptr<cv::PendingFile> out;
    int out_fd = 1;
    if (!to_stdout) {
        out = cv::PendingFile::create(o.output, why);
        if (!out) {
            warn(cv::escape_for_display(o.output) + ": cannot create: " + why.reason);
            return kCannotOpen;
        }
        out_fd = out->fd();
    } else if (kind.format == "zip") {
        // Nothing owns this descriptor, unlike the one in out, so each way out after the
        // conversion closes it by hand.
        out_fd = cv::open_scratch_file(why);
        if (out_fd < 0) {
            warn(
                "standard output: a zip is made in a scratch file first, and none could be made: " +
                why.reason);
            return kCannotOpen;
        }
    }
    const std::string out_shown = to_stdout ? "standard output" : cv::escape_for_display(o.output);

    cv::ConvertOptions co;
    // The function holds cp by reference. cp is declared before the converter and so outlives it.
    co.to_utf8 = [&cp](std::string_view s) { return cp->decode(s, false); };
    co.compression = kind.compression;
    const std::unique_ptr<cv::Converter> converter =
        kind.format == "zip" ? cv::make_zip_converter(cv::positional_sink_to_fd(out_fd), co)
                             : cv::make_tar_converter(cv::sink_to_fd(out_fd), co);
    Progress progress(stderr, o.common.quiet, in->size);
    std::uint64_t read = 0;
    // Names go to standard output, or standard error where the output is.
    std::FILE* names = to_stdout ? stderr : stdout;
    cv::ReadingOptions ro{.progress =
                              [&](std::uint64_t offset) {
                                  // The callback is told the offset reached, while progress takes
                                  // the bytes added since the last call; read remembers the
                                  // previous offset.
                                  progress.add(offset - read);
                                  read = offset;
                              },
                          .on_entry =
                              [&](const cv::EntryInfo& e) {
                                  if (!o.common.verbose || o.common.quiet) return;
                                  progress.clear();
                                  std::fprintf(names, "%s\n", cv::listed_name(e, cp.get()).c_str());
                                  std::fflush(names);
                              },
                          .scratch_file = cv::open_scratch_file};
    const cv::ConvertRun run = cv::convert_packed_fd(in->fd, *converter, ro);
    progress.clear();

    int status = kDone;
    // Notes concern single entries, so the output is still completed. A failure or damage found
    // below takes precedence over this status.
    for (const cv::ConvertNote& n : run.notes) {
        warn(cv::display_name(n.path, cp.get()) + ": " + n.text);
        status = kEntryFailed;
    }
    // A tar on standard output is streamed, so part of it may already be out and the message does
    // not claim that nothing was written.
    const auto failed = [&](const std::string& text) {
        warn(out_shown + ": " + text +
             (to_stdout && kind.format == "tar" ? "" : "; nothing was written"));
        if (to_stdout && kind.format == "zip") close(out_fd);
        return kCannotOpen;
    };
    // This comes before the commit, so a failed conversion never puts an incomplete file under the
    // output's name.
    if (!run.failure.empty()) return failed(run.failure);
    if (out && !out->commit(why)) return failed("cannot write: " + why.reason);
    if (to_stdout && kind.format == "zip") {
        cv::Error unwritten;
        const bool copied = copy_to_stdout(out_fd, unwritten);
        close(out_fd);
        if (!copied) {
            warn("standard output: cannot write: " + unwritten.reason);
            return kCannotOpen;
        }
    }
    // Damage is reported after the output is in place: the entries before it are kept, and the
    // status is kDamaged even when there were notes.
    if (run.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + run.damage->text +
             "; what came before it is converted");
        return kDamaged;
    }
    return status;
}

}  // namespace cvpack
