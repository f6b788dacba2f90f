// cvpack extract: entries onto disk through the disk layer, with cvunpack's
// safety rules and tar's and unzip's conveniences.
#include "cv/extract.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "cv/convert.h"
#include "cv/eameta.h"
#include "cv/fea2list.h"
#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

struct Folder {
    cv::MappedPath path;
    std::uint16_t fdate, ftime;
};

std::string folded_key(const std::vector<std::string>& parts, std::size_t n) {
    std::string k;
    for (std::size_t i = 0; i < n; i++) {
        k += cv::ascii_folded(parts[i]) + '/';
    }
    return k;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string k;
    for (std::size_t i = 0; i < n; i++) k += parts[i] + '/';
    return k;
}

// --longnames: entries named by their .LONGNAME EA.  A folder renamed so
// stays renamed for the entries in it, whatever case they name it in; a long
// name that another entry of this run took already gets a suffix.
class LongNames {
  public:
    // The path the entry goes to; `stored_last` is set to its last component
    // as stored when that is not what it is called now.
    cv::MappedPath place(const cv::MappedPath& path, bool directory,
                         const std::optional<std::string>& long_name) {
        cv::MappedPath out = path;
        const std::size_t n = path.parts.size();
        for (std::size_t k = n - 1; k > 0; k--)
            if (const auto it = renamed_.find(folded_key(path.parts, k)); it != renamed_.end()) {
                out.parts = it->second;
                out.parts.insert(out.parts.end(), path.parts.begin() + static_cast<long>(k),
                                 path.parts.end());
                break;
            }
        const std::string folder = joined(out.parts, n - 1);
        if (long_name && *long_name != out.parts.back()) {
            out.parts.back() = cv::unused_name(*long_name, [&](const std::string& name) {
                return made_.count(folder + name) > 0;
            });
        }
        made_.insert(folder + out.parts.back());
        if (directory) renamed_[folded_key(path.parts, n)] = out.parts;
        return out;
    }

  private:
    std::map<std::string, std::vector<std::string>> renamed_;  // stored path folded -> on disk
    std::set<std::string> made_;                               // folder/name made this run
};

}  // namespace

int run_extract(const ExtractOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    std::vector<cv::NamePattern> take(o.names.size()), leave(o.exclude.size());
    std::vector<bool> matched(o.names.size(), false);
    for (std::size_t i = 0; i < o.names.size() + o.exclude.size(); i++) {
        const bool is_take = i < o.names.size();
        const std::string& text = is_take ? o.names[i] : o.exclude[i - o.names.size()];
        std::string why;
        if (!(is_take ? take[i] : leave[i - o.names.size()]).compile(text, why)) {
            warn(cv::escape_for_display(text) + ": not a valid pattern: " + why);
            return kUsage;
        }
    }

    const auto in = open_input(o.archive);
    if (!in) return kCannotOpen;
    const int fd = in->fd;
    const cv::EaNamespace space = o.ea == "os2"    ? cv::EaNamespace::os2
                                  : o.ea == "none" ? cv::EaNamespace::none
                                                   : cv::EaNamespace::user;
    // Long names live in EA blocks, which come after a file's data: one pass
    // over the framing first finds them.
    const bool longnames = o.longnames && !o.to_stdout;
    cv::EaBlockPlaces ea_places;
    off_t start = 0;
    if (longnames) {
        start = in->regular ? lseek(fd, 0, SEEK_CUR) : -1;
        if (start < 0) {
            warn(cv::escape_for_display(o.archive) +
                 ": --longnames reads the packed file twice, so it must be a file, not a pipe");
            return kUsage;
        }
        ea_places = cv::locate_ea_blocks(fd);
        lseek(fd, start, SEEK_SET);
    }
    const auto to_utf8 = [&cp](std::string_view text) { return cp->decode(text, false); };
    cv::Error why;
    std::unique_ptr<cv::ExtractRoot> root;
    if (!o.to_stdout) {
        if (!cv::make_folder(o.directory, why) ||
            !(root = cv::ExtractRoot::open(o.directory,
                                           {.match_case_insensitively = true,
                                            .make_parents = true,
                                            .replace_existing = !o.never_replace,
                                            .ea_namespace = space},
                                           why))) {
            warn(cv::escape_for_display(o.directory) +
                 ": cannot make or open the folder: " + why.reason);
            return kCannotOpen;
        }
        if (in->regular) root->protect(in->dev, in->ino);
    }
    Progress progress(stderr, o.common.quiet, in->size);
    int status = kDone;
    const auto fail = [&](const std::string& text) {
        progress.clear();
        warn(text);
        status = kEntryFailed;
    };

    // The EAs the file system refused, beside the entry as NAME:EAS.
    const auto keep_in_sidecar = [&](const cv::MappedPath& at, const std::string& who,
                                     const std::vector<std::uint8_t>& list) {
        cv::MappedPath side = at;
        side.parts.back() = cv::sidecar_name(side.parts.back());
        cv::Error err;
        auto h = root->create_file(side, err);
        if (!h || !h->write_at(0, list, err) || !h->set_size(list.size(), err) || !h->close(err)) {
            fail(who + ": the EAs the file system refused were not kept in " +
                 cv::escape_for_display(side.parts.back()) + ": " + err.reason);
            return;
        }
        if (o.common.verbose) {
            progress.clear();
            warn(who + ": EAs the file system refused kept in " +
                 cv::escape_for_display(side.parts.back()));
        }
    };

    const cv::ByteSink to_stdout = cv::sink_to_fd(1);
    std::vector<Folder> folders;
    std::uint64_t written = 0;
    bool limit_reached = false;
    // The entry in hand: selected or not, its handle on disk, what it is called.
    bool selected = false, entry_failed = false;
    std::unique_ptr<cv::EntryHandle> handle;
    std::string shown;
    cv::MappedPath mapped;
    std::vector<std::uint8_t> eas;
    LongNames long_names;
    std::string stored_last;  // the entry's own name as stored, when it is unpacked as another
    std::uint64_t refused_eas = 0, refused_entries = 0;

    const auto on_event = [&](const cv::Event& e) {
        switch (e.kind) {
            case cv::EventKind::entry: {
                const cv::EntryInfo& en = *e.entry;
                const std::string name = cp->decode(en.path, false);
                shown = cv::display_name(en.path, cp.get());
                handle.reset();
                eas.clear();
                entry_failed = false;
                selected = take.empty();
                for (std::size_t i = 0; i < take.size(); i++)
                    if (take[i].matches(name)) selected = true, matched[i] = true;
                for (const auto& p : leave)
                    if (p.matches(name)) selected = false;
                if (!selected || limit_reached) {
                    selected = false;
                    break;
                }
                if (o.to_stdout || (o.junk_paths && en.directory())) break;
                if (const char* refused = cv::map_os2_path(name, mapped)) {
                    fail(shown + ": refused: " + refused);
                    selected = false;
                    break;
                }
                if (o.junk_paths) mapped.parts = {mapped.parts.back()};
                stored_last.clear();
                if (longnames) {
                    std::optional<std::string> name_from_ea;
                    std::vector<std::uint8_t> block;
                    std::string unread;
                    if (const auto at = ea_places.find(en.index);
                        at != ea_places.end() &&
                        cv::read_ea_block(fd, start, at->second, block, unread)) {
                        const cv::Fea2Parse p = cv::parse_fea2list(block.data(), block.size());
                        name_from_ea = cv::long_name(p.eas, to_utf8);
                    }
                    const std::string before = mapped.parts.back();
                    mapped = long_names.place(mapped, en.directory(), name_from_ea);
                    cv::MappedPath raw;
                    if (mapped.parts.back() != before && !cv::map_os2_path(en.path, raw))
                        stored_last = raw.parts.back();
                }
                if (o.common.verbose) {
                    progress.clear();
                    std::printf("%s%s\n", shown.c_str(), en.directory() ? "\\" : "");
                    std::fflush(stdout);
                }
                if (en.directory()) {
                    bool existed = false;
                    handle = root->make_directory(mapped, existed, why);
                    if (handle)
                        folders.push_back({mapped, en.meta.fdate_word(), en.meta.ftime_word()});
                } else {
                    handle = root->create_file(mapped, why);
                }
                if (!handle) {
                    if (o.never_replace && why.err == EEXIST && !en.directory()) {
                        if (o.common.verbose) warn(shown + ": exists, kept (-n)");
                    } else {
                        fail(shown + ": cannot create: " + why.reason);
                    }
                    selected = false;
                }
                break;
            }
            case cv::EventKind::chunk: {
                if (!selected) break;
                const cv::ChunkInfo& c = *e.chunk;
                if (!c.sound() && !entry_failed) {
                    fail(shown + ": chunk " + std::to_string(c.index) + " decodes to " +
                         std::to_string(c.decode.delivered) + " bytes instead of " +
                         std::to_string(c.osize) + "; the rest of it is zeros");
                    entry_failed = true;
                }
                // A stored chunk the reader passed over is copied from the
                // packed file in the kernel (never with -p: see the reader).
                std::span<const std::uint8_t> data = c.data;
                std::uint64_t size =
                    c.by_position ? static_cast<std::uint64_t>(c.osize) : data.size();
                if (o.max_size && written + size > *o.max_size) {
                    size = *o.max_size - written;
                    data = data.first(std::min<std::size_t>(data.size(), size));
                    limit_reached = true;
                }
                if (o.to_stdout) {
                    if (std::string unwritten; !to_stdout(data, unwritten)) {
                        fail("standard output: cannot write: " + unwritten);
                        return false;
                    }
                } else if (handle &&
                           !(c.by_position
                                 ? handle->copy_from(c.file_offset, fd, c.position, size, why)
                                 : handle->write_at(c.file_offset, data, why))) {
                    fail(shown + ": cannot write: " + why.reason);
                    handle.reset();
                    selected = false;
                }
                written += size;
                if (limit_reached) {
                    fail(shown + ": --max-size " + std::to_string(*o.max_size) +
                         " reached; the file is cut off and nothing further is written");
                    if (handle) handle->set_size(c.file_offset + size, why);
                    handle.reset();
                    selected = false;
                }
                break;
            }
            case cv::EventKind::ea_block:
                if (selected) eas.assign(e.ea_block.begin(), e.ea_block.end());
                break;
            case cv::EventKind::entry_end: {
                if (!handle) break;
                const cv::EntryMeta& h = e.entry->meta;
                if (!e.entry->directory() &&
                    !handle->set_size(static_cast<std::uint64_t>(std::max(h.fsize, 0)), why))
                    fail(shown + ": cannot write: " + why.reason);
                if (!eas.empty()) {
                    const cv::Fea2Parse p = cv::parse_fea2list(eas.data(), eas.size());
                    if (!p.sound()) fail(shown + ": EA block: " + p.fault);
                    const cv::EaOutcome out = handle->set_eas(p.eas);
                    const bool whole = out.whole.err != 0 || !out.whole.reason.empty();
                    std::vector<std::size_t> refused;
                    for (const auto& r : out.refused) refused.push_back(r.index);
                    if (whole || space == cv::EaNamespace::none) {
                        refused.clear();
                        for (std::size_t i = 0; i < p.eas.size(); i++) refused.push_back(i);
                    }
                    if (o.ea_sidecar && !refused.empty()) {
                        keep_in_sidecar(mapped, shown, cv::sidecar_list(p.eas, refused));
                    } else {
                        for (const auto& r : out.refused)
                            fail(shown + ": EA " + cv::escape_for_display(r.name) +
                                 " not kept: " + r.why.reason);
                        if (whole) fail(shown + ": EAs not kept: " + out.whole.reason);
                        if (space != cv::EaNamespace::none && !refused.empty()) {
                            refused_eas += refused.size();
                            refused_entries++;
                        }
                    }
                    if (o.xdg)
                        for (const auto& [name, value] : cv::desktop_attributes(p.eas, to_utf8))
                            if (!handle->set_desktop_attribute(name, value, why))
                                fail(shown + ": " + name + " not set: " + why.reason);
                }
                if (!stored_last.empty() && !handle->set_stored_name(stored_last, why))
                    fail(shown + ": its stored name was not kept: " + why.reason);
                if (!e.entry->directory()) {
                    if (!handle->set_last_write(h.fdate_word(), h.ftime_word(), why)) {
                        progress.clear();
                        warn(shown + ": date not set: " + why.reason);
                        if (why.err != EINVAL) status = kEntryFailed;
                    }
                    if (!handle->set_attributes(h.fattr, why))
                        fail(shown + ": attributes not set: " + why.reason);
                }
                if (!handle->close(why)) fail(shown + ": cannot write: " + why.reason);
                handle.reset();
                break;
            }
            default:
                break;
        }
        return true;
    };
    // Chunks are decoded on several threads and handed out in order; stored
    // ones by their place in the archive, to be copied in the kernel (not
    // for -p, which writes bytes).
    const ReadEnd end =
        read_archive(fd, {.decode = true, .stored_by_position = !o.to_stdout},
                     {.threads = decoding_threads(o.common, fd)}, &progress, on_event);
    // A file cut short by the damage keeps what it has; it is closed as it is.
    if (handle) handle->close(why);
    handle.reset();
    // Folders get their dates last, since making what is in them changed them.
    if (root)
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            if (auto h = root->open_existing(it->path, why)) {
                h->set_last_write(it->fdate, it->ftime, why);
                h->close(why);
            }
    progress.clear();
    for (std::size_t i = 0; i < take.size(); i++)
        if (!matched[i])
            fail(cv::escape_for_display(o.names[i]) + ": matches nothing in " +
                 cv::escape_for_display(o.archive));
    if (refused_eas > 0)
        warn(std::to_string(refused_eas) + (refused_eas == 1 ? " EA" : " EAs") + " of " +
             std::to_string(refused_entries) + (refused_entries == 1 ? " file" : " files") +
             " refused by the file system; --ea-sidecar keeps them beside the files");
    if (end.damage) {
        warn(cv::escape_for_display(o.archive) + ": " + end.damage->text +
             "; what came before it is unpacked");
        return kDamaged;
    }
    return status;
}

}  // namespace cvpack
