// cvpack create: a tree on disk into a packed file that the original reader
// reads too.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "cv/eameta.h"
#include "cv/fea2list.h"
#include "cv/packdisk.h"
#include "cvpack/common.h"
#include "cvpack/cvpack.h"
#include "cvpack/progress.h"

namespace cvpack {

namespace {

// Walks the paths and feeds a writer: add_argument adds the parent folders, visit descends,
// add_entry settles name and attributes, add_file copies the contents. With a null writer the same
// walk only adds up file sizes and prints nothing, which is why run_create uses a separate Packer
// for each pass: the names recorded by the first would make the second take every file for a
// duplicate.
class Packer {
  public:
    // `base`: the folder PATHs are read from (-C), or null for the current
    // one; `exclude`: what is left out (--exclude).
    Packer(const CreateOptions& o, const cv::CodePage& cp, cv::ArchiveWriter* writer,
           Progress* progress, const cv::Source* base, const std::vector<cv::NamePattern>& exclude)
        : o_(o), cp_(cp), w_(writer), progress_(progress), base_(base), exclude_(exclude) {}

    // Files are remembered by device and inode, so the archive is recognised under whatever name
    // the walk reaches it.
    void protect(const struct stat& st) { own_.insert({st.st_dev, st.st_ino}); }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t entries() const { return entries_; }
    int status() const { return status_; }
    bool writer_failed() const { return w_ != nullptr && w_->error().is_set(); }

    // One PATH from the command line: its parent folders as entries of their
    // own (a reader makes no missing parent), then it and what it holds.
    void add_argument(const std::string& arg) {
        if (arg.empty()) return;
        if (excluded(arg)) return;
        std::vector<std::string> parts;
        bool dropped = false;
        std::size_t start = 0;
        // The loop runs one step past the last character so that the final component is taken as
        // well. Empty parts and "." are dropped: "a//b/./c" gives a, b and c.
        for (std::size_t i = 0; i <= arg.size(); i++) {
            if (i < arg.size() && arg[i] != '/') continue;
            const std::string part = arg.substr(start, i - start);
            start = i + 1;
            if (part.empty() || part == ".") continue;
            // Everything gathered before a ".." is forgotten, so no stored name can climb out of
            // the folder it is unpacked into: "../a/b" leaves a and b.
            if (part == "..") {
                parts.clear();
                dropped = true;
                continue;
            }
            parts.push_back(part);
        }
        if (dropped || (!arg.empty() && arg[0] == '/'))
            say_warning(arg + ": leading '/' and '..' left out of the stored names");
        cv::Error why;
        std::string prefix = arg[0] == '/' ? "/" : "";
        for (std::size_t i = 0; i + 1 < parts.size(); i++) {
            // The parent folders as the path reaches them.
            prefix += (i ? "/" : "") + parts[i];
            std::vector<std::string> stored(parts.begin(),
                                            parts.begin() + static_cast<long>(i) + 1);
            // With the arguments "d/x" and "d/y" the folder d is added for the first and found
            // here for the second.
            if (added_.count(key(stored))) continue;
            // Parents are opened with links followed whatever -L says, because the path itself
            // leads through them. -L decides only about the argument and what lies beneath it.
            const auto dir = cv::Source::open(relative_to_arg(arg, i + 1), true, why, base_);
            if (!dir || dir->kind() != cv::SourceKind::directory) {
                fail(prefix, dir ? "not a directory" : why.reason);
                return;
            }
            add_entry(*dir, stored, prefix);
        }
        const auto src = cv::Source::open(arg, o_.follow_links, why, base_);
        if (!src) {
            fail(arg, "cannot open: " + why.reason);
            return;
        }
        // Read only after the parent folders are in: add_entry gives the pending sidecar to the
        // entry it is adding and then forgets it, so an earlier read would hand these EAs to a
        // parent.
        if (const auto side = cv::Source::open(cv::sidecar_name(arg), false, why, base_))
            read_sidecar(*side, cv::sidecar_name(arg));
        visit(*src, parts, arg);
    }

  private:
    // --exclude: the path or any tail of it matches one of the patterns.
    bool excluded(const std::string& path) const {
        for (const auto& p : exclude_)
            if (p.matches_tail(path)) return true;
        return false;
    }

    // The argument cut after `n` of its components (as written, so that a
    // leading "../" still counts).
    static std::string relative_to_arg(const std::string& arg, std::size_t n) {
        std::size_t seen = 0, i = 0;
        while (i < arg.size()) {
            while (i < arg.size() && arg[i] == '/') i++;
            const std::size_t end = arg.find('/', i);
            const std::string part = arg.substr(i, end == std::string::npos ? end : end - i);
            i = end == std::string::npos ? arg.size() : end;
            if (part.empty() || part == "." || part == "..") continue;
            // For "../a/b" and n = 1 the ".." is passed over without being counted, a is the first
            // component, and the result is "../a".
            if (++seen == n) return arg.substr(0, i);
        }
        return arg;
    }

    // Packs one opened source and, for a folder, all it holds, by recursion. parts are the
    // components of the name to store; path is what messages show. The sidecar has to be read
    // before the call, since add_entry takes it from sidecar_.
    void visit(const cv::Source& s, const std::vector<std::string>& parts,
               const std::string& path) {
        switch (s.kind()) {
            case cv::SourceKind::symlink:
                skip(path, "a symbolic link (not followed without -L)");
                return;
            case cv::SourceKind::other:
                skip(path, "a device, FIFO or socket, which a packed file cannot hold");
                return;
            case cv::SourceKind::file:
            case cv::SourceKind::directory:
                break;
        }
        // This is a warning and not a failure, so packing the folder that holds the archive still
        // ends with kDone.
        if (own_.count({s.status().st_dev, s.status().st_ino}) &&
            s.kind() == cv::SourceKind::file) {
            say_warning(path + ": the archive itself, left out");
            return;
        }
        // A folder reached again through a link (-L) inside itself would
        // never end: it is skipped before it becomes an entry.
        const std::pair<dev_t, ino_t> id{s.status().st_dev, s.status().st_ino};
        if (s.kind() == cv::SourceKind::directory && open_dirs_.count(id)) {
            skip(path, "a link back into a folder being packed");
            return;
        }
        // parts is empty for "." or "/": the folder itself gets no entry and its contents go to
        // the top level, so "." holding x stores x. When a folder's entry is refused its contents
        // are left out too, since they would have no parent in the archive.
        if (!parts.empty() && !add_entry(s, parts, path)) return;
        if (s.kind() != cv::SourceKind::directory) return;
        // Only the folders on the way down to the current one are held here, each removed again
        // when its listing is done. A folder reached twice by separate routes is therefore not
        // taken for a loop.
        open_dirs_.insert(id);
        std::vector<std::string> names;
        cv::Error why;
        if (!s.list(names, why)) {
            fail(path, "cannot list: " + why.reason);
        } else {
            // The set answers whether an entry and its sidecar lie side by side. A sidecar whose
            // owner is not in this folder is packed as an ordinary file.
            const std::set<std::string> here(names.begin(), names.end());
            for (const auto& name : names) {
                // Once the writer has failed nothing more can be stored, so the rest of the tree
                // is not read.
                if (writer_failed()) break;
                // A sidecar goes in with the entry it belongs to.
                if (const auto owner = cv::sidecar_owner(name); owner && here.count(*owner))
                    continue;
                const std::string child_path =
                    path + (path.empty() || path.back() == '/' ? "" : "/") + name;
                if (excluded(child_path)) continue;
                // A sibling may have been skipped before add_entry could use its sidecar; without
                // the reset its EAs would go to this entry.
                sidecar_.reset();
                if (here.count(cv::sidecar_name(name)))
                    if (const auto side = s.open_child(cv::sidecar_name(name), false, why))
                        read_sidecar(*side, cv::sidecar_name(child_path));
                const auto child = s.open_child(name, o_.follow_links, why);
                if (!child) {
                    fail(child_path, "cannot open: " + why.reason);
                    continue;
                }
                // Each child gets its own copy, so one name does not run on into the next
                // sibling's.
                std::vector<std::string> child_parts = parts;
                child_parts.push_back(name);
                visit(*child, child_parts, child_path);
            }
        }
        open_dirs_.erase(id);
    }

    std::string key(const std::vector<std::string>& parts) const {
        // Each component is folded and closed with "/", which no file name can contain. "Docs" and
        // "DOCS" give one key, while the parts ab, c and a, bc give different ones.
        std::string k;
        for (const auto& p : parts) k += cv::ascii_folded(p) + "/";
        return k;
    }

    // The EAs that the file system refused at extraction, from the sidecar
    // beside the entry about to be visited.
    void read_sidecar(const cv::Source& side, const std::string& path) {
        sidecar_.reset();
        if (side.kind() != cv::SourceKind::file) return;
        // One byte more than the limit is enough to tell a sidecar that is too long from one that
        // just fits, without reading the rest of it.
        std::vector<std::uint8_t> list(static_cast<std::size_t>(cv::MAX_EA_BLOCK_SIZE) + 1);
        std::size_t got = 0;
        cv::Error why;
        // A read may return fewer bytes than asked for, so it is repeated until the buffer is full
        // or nothing more comes.
        for (long n;
             got < list.size() && (n = side.read({list.data() + got, list.size() - got}, why)) > 0;)
            got += static_cast<std::size_t>(n);
        if (got > static_cast<std::size_t>(cv::MAX_EA_BLOCK_SIZE)) {
            fail(path, "left out: more than 1,000,000 bytes, which no EA block holds");
            return;
        }
        list.resize(got);
        sidecar_ = {std::move(list), path};
    }

    // The stored name, or "" (with the reason said) when it cannot be stored.
    // Its folders are named as they were stored (a folder unpacked under its
    // long name goes back under its stored one), and so is its last
    // component when `own` (kept at extraction) is a name that can be stored.
    std::string stored_name(const std::vector<std::string>& parts, const std::string& path,
                            const std::string& own) {
        std::string stored;
        std::size_t first = 0;
        // parts must not be empty, or the subtraction would wrap; both callers of add_entry see to
        // that. The deepest known folder wins: for a, b, c the key of a, b is tried before that of
        // a, and only the components after the match are converted.
        for (std::size_t n = parts.size() - 1; n > 0; n--)
            if (const auto it =
                    stored_dirs_.find(key({parts.begin(), parts.begin() + static_cast<long>(n)}));
                it != stored_dirs_.end()) {
                stored = it->second;
                first = n;
                break;
            }
        for (std::size_t i = first; i < parts.size(); i++) {
            const std::string& part = parts[i];
            if (i + 1 == parts.size() && !own.empty()) {
                // A separator, a colon or a NUL in the kept name would change the path it is
                // joined to. The length 4 is given because the NUL would otherwise end the string.
                // A usable name is joined as it is, without stored_component.
                if (own.find_first_of(std::string_view("\\/:\0", 4)) == std::string::npos) {
                    stored += (stored.empty() ? "" : "\\") + own;
                    break;
                }
                say_warning(path + ": the stored name kept for it cannot be stored; its own is");
            }
            std::string bytes;
            cv::Error why;
            if (!cv::stored_component(part, cp_, bytes, why)) {
                fail(path, why.reason);
                return "";
            }
            stored += (stored.empty() ? "" : "\\") + bytes;
        }
        // The joined name is tested as a whole, since each component passing on its own does not
        // settle that.
        if (cv::Error problem; !cv::storable_name(stored, problem)) {
            fail(path, "cannot be stored: " + problem.reason);
            return "";
        }
        return stored;
    }

    bool add_entry(const cv::Source& s, const std::vector<std::string>& parts,
                   const std::string& path) {
        const std::string k = key(parts);
        const bool dir = s.kind() == cv::SourceKind::directory;
        if (const auto it = added_.find(k); it != added_.end()) {
            // The same folder reached again (as a parent, say) merges; the
            // same file named twice goes in once.
            if (!(dir && it->second.second) && it->second.first != path)
                fail(path, "OS/2 would take it for " + cv::escape_for_display(it->second.first) +
                               " (names that differ only in case are one name there)");
            // True for a folder met again lets visit go on into it, so two arguments can add to
            // the same folder. A repeated file gives false: silently when the path is the same,
            // and with a failure when, say, README follows Readme.
            return dir && it->second.second;
        }
        cv::EntryMeta meta;
        cv::MetadataNotes md;
        cv::Error why;
        // The attributes are read before the name is settled, because the name kept at extraction
        // is among them.
        if (!cv::read_metadata(s.fd(), meta, md, why)) {
            fail(path, "cannot read its attributes: " + why.reason);
            return false;
        }
        const std::string stored = stored_name(parts, path, md.stored_name);
        if (stored.empty()) return false;
        // Recorded only once the name can be stored, so a refused name blocks no later entry. A
        // folder's stored name is kept as well, for stored_name to build the names of its contents
        // on.
        added_[k] = {path, dir};
        if (dir) stored_dirs_[k] = stored;
        if (sidecar_) {
            cv::Error fault;
            std::vector<std::string> taken;
            // Trouble with the sidecar is reported and sets the status, but the entry itself is
            // still packed.
            if (!cv::add_sidecar(meta.eas, sidecar_->first, fault, taken))
                fail(sidecar_->second, "left out: not a sound EA list: " + fault.reason);
            for (const auto& name : taken)
                fail(sidecar_->second, "its EA " + cv::escape_for_display(name) +
                                           " is left out: the name is taken by one of our "
                                           "records, which no reader could set");
            sidecar_.reset();
        }
        for (const auto& name : md.skipped)
            fail(path, "the extended attribute " + cv::escape_for_display(name) +
                           " cannot be stored (name or value too long for an EA)");
        if (md.time_clamped)
            say_warning(path + ": its time lies outside 1980 to 2107 and is stored as the nearest");
        meta.name = stored;
        // Measured after the sidecar's EAs have been merged in, since two lists that fit one by
        // one may be too large together. The list is built to learn its real size.
        if (!meta.eas.empty() &&
            cv::build_fea2list(meta.eas).size() > static_cast<std::size_t>(cv::MAX_EA_BLOCK_SIZE)) {
            fail(path, "its extended attributes take more than 1,000,000 bytes");
            return false;
        }
        if (o_.common.verbose) say_name(cv::display_name(stored, &cp_) + (dir ? "\\" : ""));
        // Returning only here lets the count leave out files that the checks above refuse, which
        // the real pass would not copy either.
        if (w_ == nullptr) {  // the first pass only counts
            if (!dir) bytes_ += static_cast<std::uint64_t>(s.status().st_size);
            return true;
        }
        // Only entries the writer accepted are counted; run_create uses the number to tell whether
        // anything was packed.
        if (!(dir ? w_->add_directory(meta) : add_file(s, meta, path))) return false;
        entries_++;
        return true;
    }

    bool add_file(const cv::Source& s, cv::EntryMeta& meta, const std::string& path) {
        const auto size = static_cast<std::uint64_t>(s.status().st_size);
        // The size is tested before it is narrowed to 32 bits, where 3,000,000,000 would not fit,
        // and before begin_file, so a refused file leaves nothing in the archive.
        if (size > static_cast<std::uint64_t>(INT32_MAX)) {
            fail(path, "larger than 2,147,483,647 bytes, which a packed file cannot hold");
            return false;
        }
        meta.fsize = static_cast<std::int32_t>(size);
        if (!w_->begin_file(meta)) return false;
        std::string problem;
        // A false result ends the entry at once. A problem text is reported against the path, but
        // the entry is still closed with end_file, because begin_file has already opened it.
        if (!cv::copy_contents(
                s, size, [this](std::span<const std::uint8_t> b) { return w_->write(b); }, problem,
                [this](std::uint64_t n) { progress_->add(n); }))
            return false;
        if (!problem.empty()) fail(path, problem);
        return w_->end_file();
    }

    // Names go to standard output, or to standard error where the archive is.
    void say_name(const std::string& line) {
        if (w_ == nullptr) return;
        progress_->clear();
        std::FILE* to = o_.archive == "-" ? stderr : stdout;
        std::fprintf(to, "%s\n", line.c_str());
        std::fflush(to);
    }
    void say_warning(const std::string& text) {
        // Warnings leave the status alone and are silenced by --quiet; fail does neither.
        if (w_ == nullptr || o_.common.quiet) return;
        progress_->clear();
        warn(cv::escape_for_display(text));
    }
    // The status is set even while counting, but the message is held back so that the second pass
    // says it once. Only path is escaped here: callers escape any name they put into why.
    void fail(const std::string& path, const std::string& why) {
        status_ = kEntryFailed;
        if (w_ == nullptr) return;
        progress_->clear();
        warn(cv::escape_for_display(path) + ": " + why);
    }
    void skip(const std::string& path, const std::string& why) { fail(path, "skipped: " + why); }

    const CreateOptions& o_;
    const cv::CodePage& cp_;
    cv::ArchiveWriter* w_;
    Progress* progress_;
    const cv::Source* base_;
    const std::vector<cv::NamePattern>& exclude_;
    // Folded names stored so far: the path they came from, and whether a folder.
    std::map<std::string, std::pair<std::string, bool>> added_;
    // Folded names of folders stored so far, and the name each was stored as.
    std::map<std::string, std::string> stored_dirs_;
    // The sidecar of the entry being visited: its list and its path.
    std::optional<std::pair<std::vector<std::uint8_t>, std::string>> sidecar_;
    // The inode number is paired with the device because it is unique only within one file system.
    std::set<std::pair<dev_t, ino_t>> own_, open_dirs_;
    // bytes_ grows only in the counting pass and entries_ only in the writing one.
    std::uint64_t bytes_ = 0, entries_ = 0;
    int status_ = kDone;
};

}  // namespace

// Patterns, the list of paths and the base folder are checked before the output is created, so an
// error in them makes no archive. Then come an optional counting pass, the packing, the writer's
// finish and the commit, in that order.
int run_create(const CreateOptions& o) {
    const auto cp = open_codepage(o.common.codepage);
    const bool to_stdout = o.archive == "-";
    // Compiled once and shared: both Packers hold a reference to this vector, so it has to outlive
    // them.
    std::vector<cv::NamePattern> exclude(o.exclude.size());
    for (std::size_t i = 0; i < o.exclude.size(); i++) {
        cv::Error bad;
        if (!exclude[i].compile(o.exclude[i], bad)) {
            warn(cv::escape_for_display(o.exclude[i]) + ": not a valid pattern: " + bad.reason);
            return kUsage;
        }
    }
    cv::Error why;
    std::vector<std::string> paths = o.paths;
    if (!o.files_from.empty()) {
        std::vector<std::string> listed;
        if (!cv::read_lines(o.files_from, listed, why)) {
            warn(cv::escape_for_display(o.files_from) + ": cannot read: " + why.reason);
            return kUsage;
        }
        paths.insert(paths.end(), listed.begin(), listed.end());
    }
    std::unique_ptr<cv::Source> base;
    if (!o.directory.empty()) {
        base = cv::Source::open(o.directory, true, why);
        // A source that opened but is no folder leaves no reason in why, so one is supplied for
        // the message below.
        if (base && base->kind() != cv::SourceKind::directory) why = cv::system_error(ENOTDIR);
        if (!base || base->kind() != cv::SourceKind::directory) {
            warn(cv::escape_for_display(o.directory) + ": cannot open the folder: " + why.reason);
            return kCannotOpen;
        }
    }
    std::unique_ptr<cv::PendingFile> out;
    if (!to_stdout) {
        out = cv::PendingFile::create(o.archive, why);
        if (!out) {
            warn(cv::escape_for_display(o.archive) + ": cannot create: " + why.reason);
            return kCannotOpen;
        }
    }

    // A first pass counts the bytes, for the progress line's time left.
    Progress none(stderr, true, 0);
    std::uint64_t total = 0;
    // The count reads the whole tree's attributes a second time, which pays only when someone
    // watches the progress line. When standard error is no terminal, or with --quiet, the total
    // stays 0.
    if (!o.common.quiet && isatty(2) == 1) {
        CreateOptions quiet = o;
        quiet.common.verbose = 0;
        Packer count(quiet, *cp, nullptr, &none, base.get(), exclude);
        for (const auto& p : paths) count.add_argument(p);
        total = count.bytes();
    }

    Progress progress(stderr, o.common.quiet, total);
    cv::WriterOptions wo;
    wo.chunk_size = o.chunk_size ? o.chunk_size : kDefaultChunkSize;
    // Level 0 turns compression off through compress; implode.level is then given 1 instead of the
    // 0.
    wo.compress = o.level > 0;
    wo.implode.level = o.level > 0 ? o.level : 1;
    wo.threads = std::max(1, o.common.jobs);
    cv::ByteSink sink = cv::sink_to_fd(to_stdout ? 1 : out->fd());
    if (out) {
        // The descriptor's sink is moved into the new one, which also tells the pending file how
        // many bytes went out, and only after a write that succeeded. The lambda holds a plain
        // pointer to that file; out is declared before the writer and so outlives it.
        sink = [to_fd = std::move(sink), file = out.get()](std::span<const std::uint8_t> bytes,
                                                           cv::Error& why) {
            if (!to_fd(bytes, why)) return false;
            file->wrote(bytes.size());
            return true;
        };
    }
    cv::ArchiveWriter writer(std::move(sink), wo);
    Packer packer(o, *cp, &writer, &progress, base.get(), exclude);
    if (out) {
        // The unfinished file may lie in a folder being packed, and reading it while it grows
        // would feed the archive into itself.
        packer.protect(out->status());
        // Nor the archive it replaces.
        if (const auto old = cv::Source::open(o.archive, true, why)) packer.protect(old->status());
    }
    for (const auto& p : paths) {
        if (packer.writer_failed()) break;
        packer.add_argument(p);
    }
    progress.clear();
    // Nothing could be read: no archive, as zip says "Nothing to do".
    if (packer.entries() == 0 && packer.status() != kDone) {
        warn(std::string("nothing to pack: none of the paths could be read") +
             (to_stdout ? "" : "; no archive was made"));
        return kCannotOpen;
    }
    // finish is called only on a writer without an error, and it has to succeed before the commit
    // below may put the file in place.
    const bool written = !packer.writer_failed() && writer.finish();
    if (!written) {
        warn(cv::escape_for_display(o.archive) + ": cannot write: " + writer.error().reason +
             (to_stdout ? "" : "; no archive was made"));
        return kCannotOpen;
    }
    if (out && !out->commit(why)) {
        warn(cv::escape_for_display(o.archive) + ": cannot write: " + why.reason +
             "; no archive was made");
        return kCannotOpen;
    }
    // Entries that failed do not hold back the archive: it is already in place, and the status
    // tells that something was left out.
    return packer.status();
}

}  // namespace cvpack
