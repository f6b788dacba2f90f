// The extractor: reader events in, entries on disk through the disk layer,
// a report per entry out.  The order of the work on each entry, and what the
// policy's choices mean, are extractor.h's; this file does exactly that.
#include "cv/extractor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <unordered_map>

#include "archive/jobthreads.h"
#include "cv/eameta.h"
#include "cv/fea2list.h"
#include "cv/packdisk.h"

namespace cv {

bool EntryReport::failed() const {
    if (outcome == Outcome::refused || outcome == Outcome::damaged || outcome == Outcome::failed ||
        outcome == Outcome::lost)
        return true;
    for (const ExtractNote& n : notes)
        if (n.level == ExtractNote::Level::failure) return true;
    return false;
}

namespace {

using Level = ExtractNote::Level;

void add_note(EntryReport& report, Level level, std::string text, Error error = {}) {
    report.notes.push_back({level, std::move(text), std::move(error)});
}

void fail_file(EntryHandle& handle, EntryReport& report, std::string text, const Error& why) {
    report.outcome = Outcome::failed;
    add_note(report, Level::failure, std::move(text), why);
    handle.discard();
}

// EAs the file system refused and no sidecar kept, for the totals.
struct EaTally {
    std::uint64_t refused = 0, entries = 0, too_large = 0;
};

// EAs set through an entry's handle, and the ones refused: every one when
// the entry takes none at all, or with EaNamespace::none.
struct EasSet {
    EaOutcome out;
    bool whole = false;
    std::vector<std::size_t> refused;
};

EasSet set_eas_of(EntryHandle& handle, std::span<const Fea2View> views,
                  const ExtractPolicy& policy) {
    EasSet set;
    set.out = handle.set_eas(views);
    set.whole = set.out.whole.err != 0 || !set.out.whole.reason.empty();
    for (const EaRefusal& r : set.out.refused) set.refused.push_back(r.index);
    if (set.whole || policy.eas == EaNamespace::none) {
        set.refused.clear();
        for (std::size_t i = 0; i < views.size(); i++) set.refused.push_back(i);
    }
    return set;
}

// The refused EAs said, each with its reason, and counted.
void say_refused(const EasSet& set, const ExtractPolicy& policy, EntryReport& report,
                 EaTally& tally) {
    std::uint64_t too_large = 0;
    for (const EaRefusal& r : set.out.refused) {
        add_note(report, Level::failure,
                 "EA " + escape_for_display(r.name) + " not kept: " + r.why.reason, r.why);
        if (r.why.err == ENOSPC || r.why.err == E2BIG) too_large++;
    }
    if (set.whole)
        add_note(report, Level::failure, "EAs not kept: " + set.out.whole.reason, set.out.whole);
    if (policy.eas != EaNamespace::none && !set.refused.empty()) {
        tally.refused += set.refused.size();
        tally.entries++;
        tally.too_large += too_large;
    }
}

// A share serves every EA with flag byte 0: the flags of those it holds
// are gone.  `refused` is sorted.
void say_flags_lost(std::span<const Fea2View> views, const std::vector<std::size_t>& refused,
                    EntryReport& report) {
    for (std::size_t i = 0, r = 0; i < views.size(); i++) {
        while (r < refused.size() && refused[r] < i) r++;
        if (views[i].flags == 0 || views[i].value.empty() ||
            (r < refused.size() && refused[r] == i))
            continue;
        char flags[8];
        std::snprintf(flags, sizeof flags, "0x%02X", views[i].flags);
        add_note(report, Level::warning,
                 std::string("the flag byte ") + flags + " of EA " +
                     escape_for_display(views[i].name) +
                     " is not kept: a share serves every EA with flag byte 0");
    }
}

// The end of every file made: its stamp and attribute word (a damaged one
// gets neither), then it is closed, and so put in place.
void stamp_and_close(EntryHandle& handle, const EntryMeta& m, bool damaged,
                     const ExtractPolicy& policy, EntryReport& report) {
    Error why;
    if (!damaged) {
        if (policy.dates && !handle.set_last_write(m.fdate_word(), m.ftime_word(), why))
            add_note(report, why.err == EINVAL ? Level::warning : Level::failure,
                     "date not set: " + why.reason, why);
        if (policy.attributes && !handle.set_attributes(m.fattr, why))
            add_note(report, Level::failure, "attributes not set: " + why.reason, why);
    }
    if (!handle.close(why)) {
        if (!policy.replace_existing && why.err == EEXIST) {
            report.outcome = Outcome::kept;
            report.notes.clear();
            add_note(report, Level::detail, "exists, kept");
        } else {
            fail_file(handle, report, "cannot write: " + why.reason, why);
        }
    }
}

// A small new file whose making is left to a writer thread: what its
// chunks brought, held back until its end, and all the rest of it needs.
struct FileJob : JobThreads::Job {
    struct Piece {
        std::uint64_t file_offset = 0;
        std::uint64_t size = 0;
        std::size_t begin = 0;  // in `bytes`, or
        bool by_position = false;
        std::uint64_t position = 0;  // in the packed file
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Piece> pieces;
    std::uint64_t reached = 0;
    // Set when it is handed over:
    std::unique_ptr<EntryHandle> handle;
    int archive = -1;
    EntryInfo entry;
    EntryReport report;
    std::string disk_path;
    const ExtractPolicy* policy = nullptr;
    EaTally tally;
    std::uint64_t unwritten = 0;
    void run() override;
};

// False at the first piece that cannot be written; `unwritten` then counts
// the bytes of those after it, which a file written as its chunks came would
// not have counted as written.
bool write_pieces(EntryHandle& handle, const FileJob& job, std::uint64_t& unwritten, Error& why) {
    for (std::size_t i = 0; i < job.pieces.size(); i++) {
        const FileJob::Piece& p = job.pieces[i];
        const bool ok = p.by_position
                            ? handle.copy_from(p.file_offset, job.archive, p.position, p.size, why)
                            : handle.write_at(p.file_offset,
                                              std::span(job.bytes).subspan(p.begin, p.size), why);
        if (!ok) {
            for (std::size_t k = i + 1; k < job.pieces.size(); k++) unwritten += job.pieces[k].size;
            return false;
        }
    }
    return true;
}

// What the caller's thread does for a sound file that is not to be
// renamed, a sidecar or desktop attributes aside, in the same order.
void FileJob::run() {
    EntryHandle& h = *handle;
    const EntryMeta& m = entry.meta;
    Error why;
    if (!write_pieces(h, *this, unwritten, why)) {
        fail_file(h, report, "cannot write: " + why.reason, why);
        return;
    }
    const auto fsize = static_cast<std::uint64_t>(std::max(m.fsize, 0));
    if (reached != fsize && !h.set_size(fsize, why)) {
        fail_file(h, report, "cannot write: " + why.reason, why);
        return;
    }
    if (!entry.ea_fault.empty()) add_note(report, Level::failure, "EA block: " + entry.ea_fault);
    if (!m.eas.empty()) {
        const std::vector<Fea2View> views = fea2_views(m.eas);
        const EasSet set = set_eas_of(h, views, *policy);
        say_refused(set, *policy, report, tally);
        if (policy->for_share && policy->eas != EaNamespace::none)
            say_flags_lost(views, set.refused, report);
    }
    stamp_and_close(h, m, false, *policy, report);
}

// An entry whose report waits for the ones before it: a file a writer
// makes, or any entry after one.
struct Pending {
    std::unique_ptr<FileJob> job;
    EntryReport report;  // without a job
    EntryInfo entry;
};

std::string folded_key(const std::vector<std::string>& parts, std::size_t n) {
    std::string k;
    for (std::size_t i = 0; i < n; i++) {
        k += ascii_folded(parts[i]);
        k += '/';
    }
    return k;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string k;
    for (std::size_t i = 0; i < n; i++) {
        if (i > 0) k += '/';
        k += parts[i];
    }
    return k;
}

// A folder made (or taken) in this run, to be dated once everything in it is.
struct FolderStamp {
    MappedPath path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint16_t fdate = 0, ftime = 0;
    EntryInfo entry;  // for the report of a folder that could not be dated
};

}  // namespace

struct CV_LOCAL Extractor::State {
    ExtractPolicy policy;
    std::unique_ptr<ExtractRoot> root;  // null when writing to a sink
    ByteSink sink;
    int archive = -1;
    ExtractTotals totals;
    std::vector<FolderStamp> folders;

    // Names made in this run, when a name can differ from the stored one:
    // what each on-disk path was made from (its stored path, folded), the
    // next number to try for each name that was taken, and how each folder
    // renamed by a long name is called on disk.
    std::unordered_map<std::string, std::string> made;
    std::unordered_map<std::string, std::size_t> next_number;
    std::map<std::string, std::vector<std::string>> renamed;

    // The entry in hand, from its entry event to its end.
    bool in_entry = false;
    bool selected = false;
    EntryInfo entry;  // a copy: the reader's is gone by the next event
    EntryReport report;
    std::string name;        // decoded
    std::string stored_key;  // the stored path taken apart and folded
    MappedPath place;        // where it goes
    std::unique_ptr<EntryHandle> handle;
    bool damaged = false;
    bool broken = false;  // salvage: its framing broke; the rest of it is lost
    EntryRecovery recovery;
    SalvageReport salvage{nullptr};
    bool cut = false;           // the output limit fell in it
    std::uint64_t reached = 0;  // the end of the contents written
    std::vector<std::uint8_t> buffer;
    // The file in hand is left to a writer (write_threads): its chunks are
    // held back until its end.
    std::unique_ptr<FileJob> held;

    // Reports that wait for those before them, in entry order, and the
    // files a writer has among them.  The writers come last, so that they
    // finish every job before anything a job uses goes.
    std::deque<Pending> pending;
    std::size_t jobs_in_flight = 0, bytes_in_flight = 0;
    std::unique_ptr<JobThreads> writers;
    // Within these, a file's reports wait; the new files in flight also stay
    // within the table of pending files that a signal removes.
    static constexpr std::size_t kHeldFileMax = 1u << 20, kMaxJobs = 32,
                                 kMaxBytesInFlight = 8u << 20, kMaxPending = 1024;

    bool renames() const { return policy.long_names || policy.junk_paths; }
    bool on_disk() const { return root != nullptr; }

    void note(Level level, std::string text, Error error = {}) {
        add_note(report, level, std::move(text), std::move(error));
    }

    std::string to_utf8(std::string_view text) const {
        return policy.codepage ? policy.codepage->decode(text, false) : std::string(text);
    }

    // --- the entry's name -----------------------------------------------------

    bool select(const std::string& decoded) {
        bool take = policy.include.empty();
        for (std::size_t i = 0; i < policy.include.size(); i++)
            if (policy.include[i].matches(decoded)) take = true, totals.matched[i] = true;
        for (const NamePattern& p : policy.exclude)
            if (p.matches(decoded)) take = false;
        return take;
    }

    // Folders renamed by long names stay renamed for what is in them,
    // whatever case the entries name them in.
    void apply_folder_renames(MappedPath& path) const {
        const std::size_t n = path.parts.size();
        for (std::size_t k = n - 1; k > 0; k--)
            if (const auto it = renamed.find(folded_key(path.parts, k)); it != renamed.end()) {
                std::vector<std::string> parts = it->second;
                parts.insert(parts.end(), path.parts.begin() + static_cast<long>(k),
                             path.parts.end());
                path.parts = std::move(parts);
                return;
            }
    }

    // The last component the entry takes: `wanted`, unless another stored
    // name took that name in this run; then the first free "STEM (n).EXT".
    std::string claim(const std::string& wanted) {
        if (!renames()) return wanted;
        const std::string folder = joined(place.parts, place.parts.size() - 1) + '/';
        const auto taken = [&](const std::string& n) {
            const auto it = made.find(folder + n);
            return it != made.end() && it->second != stored_key;
        };
        std::size_t& next = next_number.try_emplace(folder + wanted, 2).first->second;
        std::string got = unused_name(wanted, taken, next);
        made[folder + got] = stored_key;
        if (got != wanted)
            note(Level::warning,
                 "unpacked as " + got + ": another entry of this run took the name " + wanted);
        return got;
    }

    // The long name the entry's EAs give, where it differs from its own.
    std::optional<std::string> long_name_of(const std::vector<Fea2Item>& eas) const {
        if (!policy.long_names || eas.empty()) return {};
        const std::vector<Fea2View> views = fea2_views(eas);
        auto got = long_name(views, [this](std::string_view text) { return to_utf8(text); });
        if (got && *got == place.parts.back()) return {};
        return got;
    }

    // --- an entry, event by event ------------------------------------------------

    void begin(const EntryInfo& en) {
        in_entry = true;
        entry = en;
        report = EntryReport{};
        write_held();
        handle.reset();
        damaged = cut = broken = false;
        recovery.begin(en);
        reached = 0;
        totals.entries++;
        name = to_utf8(en.path);
        selected = select(name) && !totals.limit_reached;
        if (!selected) return;
        if (!on_disk()) {
            if (en.directory()) selected = false;
            if (selected) on_begin(en);
            return;
        }
        if (policy.junk_paths && en.directory()) {
            selected = false;  // no folders with junk_paths
            return;
        }
        // The rule every front end writes names by: the stored bytes and the
        // name they decode to must both stay beneath the folder.
        const auto utf8 = [this](std::string_view text) { return to_utf8(text); };
        if (Error refused; !map_entry_path(en.path, utf8, place, refused)) {
            report.outcome = Outcome::refused;
            note(Level::failure, "refused: " + refused.reason, refused);
            selected = false;
            return;
        }
        if (place.stripped_drive || place.stripped_root)
            note(Level::warning, std::string("removed leading ") +
                                     (place.stripped_drive ? "drive letter" : "separators") +
                                     "; unpacking as " + place.joined());
        stored_key = folded_key(place.parts, place.parts.size());
        if (policy.junk_paths) place.parts = {place.parts.back()};
        apply_folder_renames(place);
        on_begin(en);
        // A folder is made at its end, once its EAs (and long name) are known:
        // nothing else of it comes between.
        if (en.directory()) return;
        if (!policy.long_names) place.parts.back() = claim(place.parts.back());
        Error why;
        handle = root->create_file(place, why, policy.long_names);
        if (!handle) {
            cannot_create(why);
            return;
        }
        // A new small file that takes its name at once can be finished on
        // another thread: nothing of it is decided by what comes after it.
        if (writers && !policy.long_names && en.meta.fsize >= 0 &&
            static_cast<std::uint64_t>(en.meta.fsize) <= kHeldFileMax && !handle->replaces()) {
            held = std::make_unique<FileJob>();
            held->bytes.reserve(static_cast<std::size_t>(en.meta.fsize));
        }
    }

    // The file in hand is finished here after all: what its chunks brought
    // so far is written now.  False when that failed (the entry has then
    // failed, as a chunk that cannot be written fails it).
    bool write_held() {
        const std::unique_ptr<FileJob> job = std::move(held);
        if (!job) return true;
        Error why;
        std::uint64_t unwritten = 0;
        if (write_pieces(*handle, *job, unwritten, why)) return true;
        totals.bytes -= unwritten;
        fail_write(why);
        return false;
    }

    void fail_write(const Error& why) {
        report.outcome = Outcome::failed;
        note(Level::failure, (on_disk() ? "cannot write: " : "cannot write out: ") + why.reason,
             why);
        if (handle) handle->discard();  // nothing half made stays
        handle.reset();
        selected = false;
    }

    void hold(const ChunkInfo& c, std::span<const std::uint8_t> data) {
        FileJob::Piece piece{.file_offset = c.file_offset};
        if (c.by_position) {
            piece.by_position = true;
            piece.position = c.position;
            piece.size = static_cast<std::uint64_t>(c.osize);
        } else {
            piece.begin = held->bytes.size();
            piece.size = data.size();
            held->bytes.insert(held->bytes.end(), data.begin(), data.end());
        }
        held->pieces.push_back(piece);
    }

    // A writer can take the file at its end unless its EAs need this
    // thread: a sidecar is made through the root, and desktop attributes
    // decode names through the code page.
    bool job_can_end(const EntryInfo& en) const {
        return en.meta.eas.empty() ||
               (!policy.ea_sidecar && !(policy.desktop_attributes && !policy.for_share));
    }

    void hand_to_writer() {
        std::unique_ptr<FileJob> job = std::move(held);
        job->reached = reached;
        job->handle = std::move(handle);
        job->archive = archive;
        job->entry = std::move(entry);
        job->report = std::move(report);
        job->disk_path = place.joined();
        job->policy = &policy;
        jobs_in_flight++;
        bytes_in_flight += job->bytes.size();
        writers->add(job.get(), job->bytes.size());
        pending.push_back({.job = std::move(job)});
        keep_within_bounds();
    }

    void cannot_create(const Error& why) {
        if (!policy.replace_existing && why.err == EEXIST && !entry.directory()) {
            report.outcome = Outcome::kept;
            note(Level::detail, "exists, kept");
        } else {
            report.outcome = Outcome::failed;
            note(Level::failure, "cannot create: " + why.reason);
        }
        selected = false;
    }

    bool chunk(const ChunkInfo& c) {
        recovery.chunk(c);
        if (!selected) return true;
        if (held) {
            // Damage, or the output limit, is handled on this thread.
            const std::uint64_t size =
                c.by_position ? static_cast<std::uint64_t>(c.osize) : c.data.size();
            if ((!c.sound() || (policy.max_bytes && totals.bytes + size > *policy.max_bytes)) &&
                !write_held())
                return true;
        }
        if (!c.sound() && !damaged) {
            note(Level::failure, "chunk " + std::to_string(c.index) + " decodes to " +
                                     std::to_string(c.decode.delivered) + " bytes instead of " +
                                     std::to_string(c.osize) + "; the rest of it is zeros");
            damaged = true;
        }
        std::span<const std::uint8_t> data = c.data;
        std::uint64_t size = c.by_position ? static_cast<std::uint64_t>(c.osize) : data.size();
        // Written to a sink, a short chunk is filled out with zeros to its
        // size, as it reads on disk.
        std::uint64_t zeros =
            !on_disk() && !c.by_position ? static_cast<std::uint64_t>(c.osize) - size : 0;
        if (policy.max_bytes && totals.bytes + size + zeros > *policy.max_bytes) {
            const std::uint64_t room = *policy.max_bytes - totals.bytes;
            zeros = room > size ? room - size : 0;
            size = std::min(size, room);
            data = data.first(std::min<std::size_t>(data.size(), size));
            cut = true;
        }
        Error why;
        bool ok = true;
        if (!on_disk()) {
            ok = write_to_sink(c, data, size, zeros, why);
        } else if (held) {
            hold(c, data);
        } else if (c.by_position) {
            ok = handle->copy_from(c.file_offset, archive, c.position, size, why);
        } else {
            ok = handle->write_at(c.file_offset, data, why);
        }
        totals.bytes += size + zeros;
        reached = std::max(reached, c.file_offset + size);
        if (!ok) {
            fail_write(why);
            if (!on_disk()) return false;
        }
        if (cut) limit_reached();
        return true;
    }

    bool write_to_sink(const ChunkInfo& c, std::span<const std::uint8_t> data, std::uint64_t size,
                       std::uint64_t zeros, Error& why) {
        if (c.by_position) {
            buffer.resize(static_cast<std::size_t>(size));
            const ssize_t n =
                pread(archive, buffer.data(), buffer.size(), static_cast<off_t>(c.position));
            if (n != static_cast<ssize_t>(buffer.size())) {
                why = n < 0 ? system_error(errno) : refusal(EIO, "the packed file ends early");
                return false;
            }
            data = buffer;
        }
        if (!sink(data, why)) return false;
        if (zeros > 0) {
            buffer.assign(static_cast<std::size_t>(zeros), 0);
            if (!sink(buffer, why)) return false;
        }
        return true;
    }

    void limit_reached() {
        totals.limit_reached = true;
        selected = false;
        if (!on_disk()) {
            note(Level::failure, "the output limit of " + std::to_string(*policy.max_bytes) +
                                     " bytes is reached; nothing further is written");
            return;
        }
        if (handle && handle->replaces()) {
            handle->discard();
            report.outcome = Outcome::failed;
            note(Level::failure, "the output limit of " + std::to_string(*policy.max_bytes) +
                                     " bytes is reached in it; the file it would have replaced "
                                     "is kept, and nothing further is written");
        } else {
            Error why;
            if (handle) handle->set_size(reached, why);
            if (handle) handle->close(why);
            report.outcome = Outcome::failed;
            note(Level::failure, "the output limit of " + std::to_string(*policy.max_bytes) +
                                     " bytes is reached; the file is cut off and nothing "
                                     "further is written");
        }
        handle.reset();
    }

    void end(const EntryInfo& en) {
        in_entry = false;
        entry = en;
        if (held) {
            if (job_can_end(en)) {
                hand_to_writer();
                return;
            }
            write_held();
        }
        if (selected && on_disk()) {
            if (en.directory())
                finish_directory(en);
            else
                finish_file(en);
        }
        if (!selected && report.outcome == Outcome::made && report.notes.empty())
            report.outcome = Outcome::skipped;
        if (selected && report.outcome == Outcome::made && damaged)
            report.outcome = Outcome::damaged;
        if (selected && (damaged || broken) && report.outcome != Outcome::lost)
            report.lost = recovery.lost_ranges();
        publish(en);
    }

    void publish(const EntryInfo& en) {
        if (report.outcome == Outcome::made && on_disk()) report.disk_path = place.joined();
        handle.reset();
        if (pending.empty()) {
            say(report, en);
        } else {
            pending.push_back({.report = std::move(report), .entry = en});
            keep_within_bounds();
        }
    }

    // Each report in entry order: those ready, and then, while too much
    // waits, those up to the middle once their writers are done with them:
    // one wait then serves many files.
    void keep_within_bounds() {
        deliver_ready();
        while (!pending.empty() &&
               (jobs_in_flight > kMaxJobs || bytes_in_flight > kMaxBytesInFlight ||
                pending.size() > kMaxPending)) {
            auto it = pending.begin() + static_cast<long>(pending.size() / 2);
            while (!it->job) --it;  // the first one waits for a writer
            writers->wait_for(*it->job);
            deliver_ready();
        }
    }

    void deliver_ready() {
        while (!pending.empty()) {
            Pending& p = pending.front();
            if (p.job) {
                FileJob& job = *p.job;
                if (!job.done.load(std::memory_order_acquire)) return;
                jobs_in_flight--;
                bytes_in_flight -= job.bytes.size();
                totals.eas_refused += job.tally.refused;
                totals.entries_with_eas_refused += job.tally.entries;
                totals.eas_too_large += job.tally.too_large;
                totals.bytes -= job.unwritten;
                if (job.report.outcome == Outcome::made) job.report.disk_path = job.disk_path;
                say(job.report, job.entry);
            } else {
                say(p.report, p.entry);
            }
            pending.pop_front();
        }
    }

    // One wait for the last file still in a writer's hands, not one for
    // each file.
    void deliver_all() {
        while (!pending.empty()) {
            for (auto it = pending.rbegin(); it != pending.rend(); ++it)
                if (it->job && !it->job->done.load()) {
                    writers->wait_for(*it->job);
                    break;
                }
            deliver_ready();
        }
    }

    void say(EntryReport& r, const EntryInfo& en) {
        switch (r.outcome) {
            case Outcome::made:
                totals.made++;
                break;
            case Outcome::kept:
                totals.kept++;
                break;
            case Outcome::skipped:
                totals.skipped++;
                break;
            case Outcome::refused:
                totals.refused++;
                break;
            case Outcome::damaged:
                totals.damaged++;
                break;
            case Outcome::failed:
                totals.failed++;
                break;
            case Outcome::lost:
                totals.lost++;
                break;
        }
        r.entry = &en;
        on_report(r);
    }

    void finish_file(const EntryInfo& en) {
        const EntryMeta& m = en.meta;
        Error why;
        const auto fsize = static_cast<std::uint64_t>(std::max(m.fsize, 0));
        // Holes at the end (a short last chunk) still count.
        if (reached != fsize && !handle->set_size(fsize, why)) {
            fail_file(*handle, report, "cannot write: " + why.reason, why);
            return;
        }
        if (broken) {
            damaged = true;
            if (recovery.recovery() == Recovery::lost) {
                // Not one chunk of it came: there is nothing to make.
                handle->discard();
                report.outcome = Outcome::lost;
                note(Level::failure, "lost: its framing broke before any of its contents");
                return;
            }
            note(Level::failure, "recovered in part: " + lost_text());
        }
        if (damaged && handle->replaces()) {
            handle->discard();
            report.outcome = Outcome::damaged;
            note(Level::failure, "damaged; the file it would have replaced is kept as it was");
            return;
        }
        apply_eas(m.eas, en.ea_fault);
        if (const auto long_name = long_name_of(m.eas)) {
            MappedPath raw;
            std::string stored_last = map_os2_path(en.path, raw, why) ? raw.parts.back() : "";
            place.parts.back() = claim(*long_name);
            handle->rename_on_close(place.parts.back());
            if (!stored_last.empty() && !policy.for_share &&
                !handle->set_stored_name(stored_last, why))
                note(Level::failure, "its stored name was not kept: " + why.reason, why);
        } else if (policy.long_names) {
            place.parts.back() = claim(place.parts.back());
            handle->rename_on_close(place.parts.back());
        }
        stamp_and_close(*handle, m, damaged, policy, report);
    }

    std::string lost_text() const {
        std::string what;
        for (const ByteRange& r : recovery.lost_ranges())
            what += (what.empty() ? "" : ", ") + range_text(r);
        if (recovery.ea_lost()) what += std::string(what.empty() ? "" : ", and ") + "its EA block";
        return (what.empty() ? "nothing" : what) + " lost";
    }

    void finish_directory(const EntryInfo& en) {
        if (const auto long_name = long_name_of(en.meta.eas))
            place.parts.back() = claim(*long_name);
        else
            place.parts.back() = claim(place.parts.back());
        bool existed = false;
        Error why;
        handle = root->make_directory(place, existed, why);
        if (!handle) {
            cannot_create(why);
            return;
        }
        if (place.parts.back() != entry_last_component()) {
            renamed[stored_key] = place.parts;
            MappedPath raw;
            if (!policy.for_share && map_os2_path(en.path, raw, why) &&
                !handle->set_stored_name(raw.parts.back(), why))
                note(Level::failure, "its stored name was not kept: " + why.reason, why);
        }
        apply_eas(en.meta.eas, en.ea_fault);
        if (broken) {
            report.outcome = Outcome::damaged;
            note(Level::failure, "recovered in part: " + lost_text());
        }
        folders.push_back({place, handle->device(), handle->inode(), en.meta.fdate_word(),
                           en.meta.ftime_word(), en});
        if (!handle->close(why)) note(Level::failure, "cannot write: " + why.reason, why);
    }

    std::string entry_last_component() const {
        MappedPath raw;
        Error why;
        return map_os2_path(name, raw, why) ? raw.parts.back() : "";
    }

    void apply_eas(const std::vector<Fea2Item>& eas, const std::string& fault) {
        if (!fault.empty()) note(Level::failure, "EA block: " + fault);
        if (eas.empty()) return;
        const std::vector<Fea2View> views = fea2_views(eas);
        const EasSet set = set_eas_of(*handle, views, policy);
        if (policy.ea_sidecar && !set.refused.empty()) {
            keep_in_sidecar(sidecar_list(views, set.refused));
        } else {
            EaTally tally;
            say_refused(set, policy, report, tally);
            totals.eas_refused += tally.refused;
            totals.entries_with_eas_refused += tally.entries;
            totals.eas_too_large += tally.too_large;
        }
        if (policy.for_share && policy.eas != EaNamespace::none)
            say_flags_lost(views, set.refused, report);
        if (policy.desktop_attributes && !policy.for_share) {
            const auto utf8 = [this](std::string_view text) { return to_utf8(text); };
            for (const auto& [xname, value] : desktop_attributes(views, utf8))
                if (Error why; !handle->set_desktop_attribute(xname, value, why))
                    note(Level::failure, xname + " not set: " + why.reason, why);
        }
    }

    // The EAs the file system refused, beside the entry as NAME:EAS, in the
    // same safe way as any file.
    void keep_in_sidecar(const std::vector<std::uint8_t>& list) {
        MappedPath side = place;
        side.parts.back() = sidecar_name(side.parts.back());
        const std::string shown = escape_for_display(side.parts.back());
        Error why;
        auto h = root->create_file(side, why);
        if (!h || !h->write_at(0, list, why) || !h->close(why)) {
            if (h) h->discard();
            note(Level::failure,
                 "the EAs the file system refused were not kept in " + shown + ": " + why.reason,
                 why);
            return;
        }
        note(Level::detail, "EAs the file system refused kept in " + shown);
    }

    // An entry the reading ended in: a file keeps what it has (unless it was
    // to replace another, which then stays); a folder is made without its
    // EAs.
    void cut_short() {
        if (!in_entry) return;
        in_entry = false;
        write_held();
        if (selected && on_disk()) {
            if (entry.directory()) {
                bool existed = false;
                Error why;
                if (auto h = root->make_directory(place, existed, why)) h->close(why);
            } else if (handle) {
                if (handle->replaces()) {
                    handle->discard();
                    note(Level::failure, "cut short; the file it would have replaced is kept");
                } else {
                    Error why;
                    handle->close(why);
                }
            }
        }
        if (selected) report.outcome = Outcome::damaged;
        if (!selected && report.outcome == Outcome::made) report.outcome = Outcome::skipped;
        publish(entry);
    }

    // Deepest last made first, so that dating a folder comes after dating
    // what is in it.
    void date_folders() {
        if (!policy.dates) return;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            Error why;
            auto h = root->open_directory(it->path, why);
            if (h && h->device() == it->dev && h->inode() == it->ino) {
                if (!h->set_last_write(it->fdate, it->ftime, why) && why.err != EINVAL) {
                    EntryReport r{.entry = &it->entry,
                                  .outcome = Outcome::made,
                                  .disk_path = it->path.joined()};
                    r.notes.push_back({Level::failure, "date not set: " + why.reason, why});
                    on_report(r);
                }
                h->close(why);
                continue;
            }
            // Replaced by something else since it was made: whatever stands
            // there now is not ours to date.
            EntryReport r{
                .entry = &it->entry, .outcome = Outcome::made, .disk_path = it->path.joined()};
            r.notes.push_back(
                {Level::warning, "date not set: the folder was replaced during the run"});
            on_report(r);
        }
    }

    // The Extractor's callbacks.
    const std::function<void(const EntryInfo&)>* begin_callback = nullptr;
    const std::function<void(const EntryReport&)>* report_callback = nullptr;
    void on_begin(const EntryInfo& en) const {
        if (*begin_callback) (*begin_callback)(en);
    }
    void on_report(const EntryReport& r) const {
        if (*report_callback) (*report_callback)(r);
    }
};

Extractor::Extractor(std::unique_ptr<State> s) : s_(std::move(s)) {
    s_->totals.matched.assign(s_->policy.include.size(), false);
    s_->salvage = SalvageReport(s_->policy.codepage);
    s_->begin_callback = &on_begin;
    s_->report_callback = &on_report;
}

Extractor::~Extractor() = default;

std::unique_ptr<Extractor> Extractor::open(const std::string& folder, ExtractPolicy policy,
                                           Error& why) {
    if (!make_folders(folder, why)) return nullptr;
    auto s = std::make_unique<State>();
    s->root = ExtractRoot::open(folder,
                                {.match_case_insensitively = policy.match_case_insensitively,
                                 .make_parents = true,
                                 .replace_existing = policy.replace_existing,
                                 .ea_namespace = policy.eas,
                                 .flag_record = !policy.for_share},
                                why);
    if (!s->root) return nullptr;
    s->policy = std::move(policy);
    if (s->policy.write_threads > 0)
        s->writers = std::make_unique<JobThreads>(s->policy.write_threads);
    return std::unique_ptr<Extractor>(new Extractor(std::move(s)));
}

std::unique_ptr<Extractor> Extractor::to_sink(ByteSink sink, ExtractPolicy policy) {
    auto s = std::make_unique<State>();
    s->sink = std::move(sink);
    s->policy = std::move(policy);
    return std::unique_ptr<Extractor>(new Extractor(std::move(s)));
}

void Extractor::protect(dev_t dev, ino_t ino) {
    if (s_->root) s_->root->protect(dev, ino);
}

void Extractor::set_archive(int fd) {
    s_->archive = fd;
}

bool Extractor::feed(const Event& e) {
    State& s = *s_;
    s.salvage.feed(e);
    switch (e.kind) {
        case EventKind::entry:
            s.begin(*e.entry);
            return true;
        case EventKind::chunk:
            return s.chunk(*e.chunk);
        case EventKind::ea_block:
            s.recovery.ea_block();
            return true;
        case EventKind::lost:
            // The rest of the entry in hand is lost; it ends with what came.
            if (e.entry != nullptr && s.in_entry) {
                s.write_held();
                s.broken = true;
                s.recovery.broken();
            }
            return true;
        case EventKind::entry_end:
            s.end(*e.entry);
            return true;
        default:
            return true;
    }
}

void Extractor::finish() {
    State& s = *s_;
    s.cut_short();
    s.deliver_all();
    if (s.root) s.date_folders();
}

const ExtractTotals& Extractor::totals() const {
    return s_->totals;
}

const SalvageReport& Extractor::salvage_report() const {
    return s_->salvage;
}

const ExtractPolicy& Extractor::policy() const {
    return s_->policy;
}

std::optional<ArchiveError> extract_archive(int fd, Extractor& extractor) {
    extractor.set_archive(fd);
    ArchiveReader reader(fd, {.stored_by_position = true, .salvage = extractor.policy().salvage});
    std::optional<ArchiveError> damage;
    for (;;) {
        const Event e = reader.next();
        if (e.kind == EventKind::end) break;
        if (e.kind == EventKind::error) {
            damage = *e.error;
            break;
        }
        if (!extractor.feed(e)) break;
    }
    extractor.finish();
    return damage;
}

}  // namespace cv
