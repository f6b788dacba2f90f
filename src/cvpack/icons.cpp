// cvpack icons: each entry's .ICON written as a PNG beneath a folder, at the
// entry's own path with ".png" added (a folder's beside it).  Only headers and
// EA blocks are read; every file goes through the disk layer.
#include <cstdio>

#include "cv/describe.h"
#include "cv/eavalue.h"
#include "cv/extract.h"
#include "cv/icon.h"
#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"

namespace cvpack {

// Patterns are compiled before the archive is opened or the folder made, so a bad one returns
// kUsage with nothing touched on disk. Reading then runs on two events: an entry event keeps the
// entry and decides whether it is selected, and a later EA block event writes the icon under that
// kept entry's path. A single icon's failure is reported and reading goes on.
int run_icons(const IconsOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    std::vector<cv::NamePattern> take(o.names.size());
    std::vector<bool> matched(o.names.size(), false);
    for (std::size_t i = 0; i < o.names.size(); i++) {
        cv::Error why;
        if (!take[i].compile(o.names[i], why)) {
            warn(cv::escape_for_display(o.names[i]) + ": not a valid pattern: " + why.reason);
            return kUsage;
        }
    }
    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    cv::Error why;
    std::unique_ptr<cv::ExtractRoot> root;
    // Both calls share why, and the second runs only if the first succeeded, so the warning gives
    // the reason of the step that failed.
    if (!cv::make_folder(o.directory, why) ||
        !(root = cv::ExtractRoot::open(
              o.directory, {.match_case_insensitively = true, .make_parents = true}, why))) {
        warn(cv::escape_for_display(o.directory) +
             ": cannot make or open the folder: " + why.reason);
        return kCannotOpen;
    }
    if (in->regular) root->protect(in->dev, in->ino);

    int status = kDone;
    std::size_t written = 0;
    // Returns nothing, which lets write_icon leave with "return fail(...)" after the message is
    // out and the status set.
    const auto fail = [&](const std::string& text) {
        warn(text);
        status = kEntryFailed;
    };
    cv::EntryInfo entry;
    bool selected = false;
    // An entry without an icon leaves before its path is mapped, so a name that cannot be mapped
    // is reported only when there was an icon to write.
    const auto write_icon = [&](std::span<const std::uint8_t> block) {
        const std::string shown = cv::listed_name(entry, cp.get());
        const cv::Fea2Parse parsed = cv::parse_fea2list(block.data(), block.size());
        const auto icon = cv::entry_icon(parsed.eas);
        if (!icon) return;
        const cv::PngResult png = cv::icon_png(*icon, {.size = o.size});
        if (!png.ok()) return fail(shown + ": .ICON: " + png.error);
        cv::MappedPath path;
        if (cv::Error refused; !cv::map_os2_path(cp->decode(entry.path, false), path, refused))
            return fail(shown + ": refused: " + refused.reason);
        // Added to the last part after the mapping, and to the whole of it: READ.ME becomes
        // READ.ME.png, keeping its own extension.
        path.parts.back() += ".png";
        const std::string made = cv::escape_for_display(path.joined());
        cv::Error err;
        auto file = root->create_file(path, err);
        if (!file || !file->write_at(0, png.png, err) || !file->close(err))
            return fail(made + ": cannot write: " + err.reason);
        // Counted only once close has succeeded, since a write error may show up that late.
        written++;
        if (!o.common.quiet) {
            // Decoded again without pixels, just for the numbers shown; the same size is asked for
            // as in the PNG, so that both go by the same choice of image.
            const cv::IconImage im =
                cv::decode_icon(*icon, {.size = o.size, .pixels = false}).image();
            std::printf("%s  %u x %u, %u bit%s\n", made.c_str(), im.width, im.height, im.bit_count,
                        im.bit_count == 1 ? "" : "s");
        }
    };
    const ReadEnd end = read_archive(in->fd, {.decode = false, .skip_data = true}, nullptr,
                                     [&](const cv::Event& e) {
                                         if (e.kind == cv::EventKind::entry) {
                                             entry = *e.entry;
                                             const std::string name = cp->decode(entry.path, false);
                                             selected = take.empty();
                                             // No break at the first match: with A* and *.EXE, the
                                             // entry A.EXE marks both, and neither is later
                                             // reported as matching nothing.
                                             for (std::size_t i = 0; i < take.size(); i++)
                                                 if (take[i].matches(name))
                                                     selected = true, matched[i] = true;
                                         } else if (e.kind == cv::EventKind::ea_block && selected) {
                                             write_icon(e.ea_block);
                                         }
                                         return true;
                                     });
    std::fflush(stdout);
    for (std::size_t i = 0; i < take.size(); i++)
        if (!matched[i])
            fail(cv::escape_for_display(o.names[i]) + ": matches nothing in " +
                 cv::escape_for_display(o.archive));
    // Damage outranks a failed entry in the exit status; icons already written stay.
    if (end.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + end.damage->text);
        return kDamaged;
    }
    if (written == 0 && !o.common.quiet) std::printf("no entry has an icon\n");
    return status;
}

}  // namespace cvpack
