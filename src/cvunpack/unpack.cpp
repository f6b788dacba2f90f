// The entry unpacker and the run around it.  The packed file is read strictly
// forward; every entry is finished (or refused) before the next header is
// read, and any inconsistency in the framing ends the run at once, keeping
// everything unpacked so far.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "archive/jobthreads.h"
#include "cv/names.h"
#include "cvunpack/cvunpack.h"

namespace cv {

std::FILE* sendfile;
thread_local EntryHandle* outfile;
char xargv1[4096];
thread_local std::uint8_t packhdr[PACKHDR_SIZE];
thread_local bool entry_failed;

namespace {

char msg_invalid[] = "Invalid packed file; exiting";
char msg_nopacking[] = "No packing in packed file; exiting";
char msg_badpack[] = "unpackit: bad pack size\n";

// The packed file's framing, checked once, in the core: the run only maps
// what it hands out onto the program's lines.  One reader, with its chunk
// buffers, serves the whole run; chunks are decoded on other threads while
// this one writes what came before them (the events and their order are
// those of one thread).
std::unique_ptr<ParallelReader> reader;

// Threads for a packed file that is a file of a few chunks at least (a
// small one is done before threads would start), and read-ahead kept small,
// for the program's bound on memory.
ParallelOptions parallel_options(int fd) {
    constexpr off_t kFewChunks = 4 * 262144;
    constexpr int kMostThreads = 4;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kFewChunks) return {};
    return {.threads = std::min(usable_cpus(), kMostThreads), .memory = 1u << 20};
}

// The diagnostics the original program gave a chunk that stores more than its
// file holds; printf shows none of them.
void oversized_chunk_diagnostics(std::int32_t osize, std::int32_t csize) {
    printf("unpackit: tsize > packhdr.fsize\n");
    printf("unpackit: tsize = %d\n", csize);
    printf("unpackit: csize = %d\n", csize);
    printf("unpackit: osize = %d\n", osize);
}

// An entry's events read ahead, with copies of what they point to, for
// dounpackit to take as it takes them from the reader: a small file
// unpacked on another thread, its lines held (see Entries below), or the
// start of an entry the reading goes on in here.
struct HeldEntry final : JobThreads::Job {
    std::deque<EntryInfo> infos;
    std::deque<ChunkInfo> chunks;
    std::vector<std::uint8_t> store;              // reserved for the whole entry
    std::deque<std::vector<std::uint8_t>> blobs;  // what did not fit
    std::vector<Event> events;
    std::size_t next = 0;
    bool then_reader = false;  // after these, the reader's (on the run's own thread)
    std::size_t bytes = 0;
    std::string key;  // its path as OS/2 names it: folded
    MadeAhead made;   // its file, made by the run's thread
    HeldLines lines;

    // Room for all the entry's bytes at once, so that none of them moves.
    void reserve(const EntryMeta& m) {
        store.reserve(static_cast<std::size_t>(std::max(m.fsize, 0) + std::max(m.feasize, 0)));
    }

    void add(const Event& e) {
        Event copy = e;
        if (e.entry != nullptr) {
            if (infos.empty() || e.kind != EventKind::chunk) infos.push_back(*e.entry);
            copy.entry = &infos.back();
        }
        if (e.chunk != nullptr) {
            ChunkInfo& c = chunks.emplace_back(*e.chunk);
            c.stored_bytes = {};
            c.data = keep(e.chunk->data);
            copy.chunk = &c;
        }
        copy.ea_block = keep(e.ea_block);
        events.push_back(copy);
    }
    std::span<const std::uint8_t> keep(std::span<const std::uint8_t> b) {
        if (b.empty()) return {};
        bytes += b.size();
        if (store.capacity() - store.size() < b.size())
            return blobs.emplace_back(b.begin(), b.end());
        // Within what was reserved: nothing kept so far moves.
        store.insert(store.end(), b.begin(), b.end());
        return std::span(store).last(b.size());
    }
    void run() override;
};

// The events dounpackit takes on this thread before the reader's, if any.
thread_local HeldEntry* replay = nullptr;

class Entries;
Entries* entries_in_flight = nullptr;
void say_entries_in_flight();

// The packed file is damaged: the reason on standard error, the original
// program's line on standard output, and the run ends.
[[noreturn]] void end_damaged(const Event& e) {
    const ArchiveError& error = *e.error;
    if (e.entry != nullptr && error.chunk > 0) {
        if (error.csize > e.entry->meta.fsize)
            oversized_chunk_diagnostics(error.osize, error.csize);
        if (error.kind == ArchiveErrorKind::chunk_empty) printf("unpackit: tsize == 0 error\n");
    }
    // A flagged entry was always refused without a reason of its own.
    if (error.kind != ArchiveErrorKind::not_packed) warn("%s: %s", xargv1, error.text.c_str());
    switch (fault_of(error.kind)) {
        case ArchiveFault::invalid_packed_file:
            std::puts(msg_invalid);
            break;
        case ArchiveFault::no_packing:
            std::puts(msg_nopacking);
            break;
        case ArchiveFault::bad_pack_size:
            plotnott(msg_badpack);
            break;
        case ArchiveFault::read_error:
            break;
    }
    endrun(STATUS_DAMAGED);
}

// The next event of the packed file; damage ends the run here.
Event next_event() {
    if (replay != nullptr && replay->next < replay->events.size())
        return replay->events[replay->next++];
    // Another thread never reads past the end of the entry it was given.
    if (replay != nullptr && !replay->then_reader) return Event{.kind = EventKind::end};
    const Event e = reader->next();
    if (e.kind == EventKind::error) {
        // Everything before the damage is said before it.
        say_entries_in_flight();
        end_damaged(e);
    }
    return e;
}

// Decides whether an entry's path may be unpacked; warns about what was
// stripped from it and refuses what would leave the folder.
bool accept_entry_path(const char* path) {
    MappedPath mapped;
    if (Error why; !map_os2_path(path, mapped, why)) {
        complain("%s: refused: %s", path, why.reason.c_str());
        entry_failed = true;
        return false;
    }
    if (mapped.stripped_drive || mapped.stripped_root)
        warn("%s: removed leading %s; unpacking as %s", path,
             mapped.stripped_drive ? "drive letter" : "separators", mapped.joined().c_str());
    return true;
}

// The header's path as every use of it takes it: trimmed of a line end.
void entry_path(char* path) {
    std::memcpy(path, packhdr + OFF_FNAME, FNAME_SIZE);
    stripcr(path);
}

// Reads the entry's remaining events up to its end, applying its EA block.
void finish_entry(const char* path) {
    for (;;) {
        const Event e = next_event();
        if (e.kind == EventKind::entry_end) return;
        if (e.kind == EventKind::ea_block) SetEAs(path, e.ea_block.data());
    }
}

}  // namespace

ArchiveFault fault_of(ArchiveErrorKind kind) {
    switch (kind) {
        case ArchiveErrorKind::not_packed:
            return ArchiveFault::no_packing;
        case ArchiveErrorKind::chunk_frame_truncated:
        case ArchiveErrorKind::chunk_too_large:
        case ArchiveErrorKind::chunk_size_out_of_range:
        case ArchiveErrorKind::chunk_empty:
        case ArchiveErrorKind::chunk_data_truncated:
        case ArchiveErrorKind::chunk_sum_exceeded:
            return ArchiveFault::bad_pack_size;
        case ArchiveErrorKind::read_failed:
            return ArchiveFault::read_error;
        case ArchiveErrorKind::header_truncated:
        case ArchiveErrorKind::bad_signature:
        case ArchiveErrorKind::name_unterminated:
        case ArchiveErrorKind::ea_block_too_large:
        case ArchiveErrorKind::chunk_overflow:
        case ArchiveErrorKind::ea_block_truncated:
            break;
    }
    return ArchiveFault::invalid_packed_file;
}

void mymsgbox(const char* message) {
    (void)message;
}

int domkdir(const char* path) {
    const APIRET rc = DosCreateDir(path, nullptr);
    if (rc == NO_ERROR) return 0;
    // A directory that is there already is what the entry asks for.
    if (rc != ERROR_ALREADY_EXISTS) {
        complain("%s: cannot make directory: %s", path, os2_last_reason());
        entry_failed = true;
    }
    return 1;
}

int doupdirx() {
    char path[FNAME_SIZE];
    entry_path(path);
    char msg[304];
    std::snprintf(msg, sizeof msg, "Creating Directory %s\n", path);
    plotnott(msg);
    if (accept_entry_path(path)) domkdir(path);
    finish_entry(path);
    os2_end_entry();
    return 0;
}

int dounpackit() {
    entry_failed = false;
    const Event first = next_event();
    if (first.kind == EventKind::end) return 200;
    std::memcpy(packhdr, first.entry->raw.data(), PACKHDR_SIZE);
    const EntryMeta& h = first.entry->meta;
    if (h.directory()) return doupdirx();

    char path[FNAME_SIZE];
    entry_path(path);
    // The line comes first, so that what goes wrong with the entry is said
    // after its name.
    char msg[304];
    std::snprintf(msg, sizeof msg, "Unpacking file %s\n", path);
    plotnott(msg);
    if (accept_entry_path(path)) {
        outfile = create_output_file(path);
        if (outfile == nullptr) {
            complain("%s: cannot create: %s", path, os2_last_reason());
            entry_failed = true;
        }
    }

    // A chunk that decodes short leaves the rest of its bytes unwritten (a
    // hole, reading as zeros); the chunks after it keep their offsets.
    bool damaged = false;
    Event e = next_event();
    for (; e.kind == EventKind::chunk; e = next_event()) {
        const ChunkInfo& c = *e.chunk;
        if (c.csize > h.fsize) oversized_chunk_diagnostics(c.osize, c.csize);
        if (!c.sound()) {
            mymsgbox("Bad decompress size");
            complain("%s: chunk %d decodes to %" PRIu64 " bytes instead of %" PRId32, path, c.index,
                     c.decode.delivered, c.osize);
            damaged = true;
        }
        Error why;
        // A stored chunk the reader passed over goes from the packed file to
        // the output in the kernel: the same bytes, never copied through us.
        const bool written =
            outfile == nullptr ||
            (c.by_position ? outfile->copy_from(c.file_offset, fileno(sendfile), c.position,
                                                static_cast<std::uint64_t>(c.osize), why)
                           : outfile->write_at(c.file_offset, c.data, why));
        if (!written) {
            // What could not be written whole is not left half made.
            complain("%s: cannot write: %s", path, why.reason.c_str());
            outfile->discard();
            outfile = nullptr;
            entry_failed = true;
        }
    }
    Error why;
    if (damaged && outfile != nullptr &&
        !outfile->set_size(static_cast<std::uint64_t>(h.fsize), why)) {
        complain("%s: cannot write: %s", path, why.reason.c_str());
        outfile->discard();
        outfile = nullptr;
        entry_failed = true;
    }
    // The file stays open until its EAs, date and attributes are set through
    // it: its path is never looked up again.
    if (e.kind == EventKind::ea_block) SetEAs(path, e.ea_block.data());
    if (e.kind != EventKind::entry_end) finish_entry(path);
    // A file that did not decode whole does not get the stamp of a sound one,
    // and never takes the place of a file that stood there.
    const bool written = outfile != nullptr;
    if (damaged && written && outfile->replaces()) {
        warn("%s: damaged; the file it would have replaced is kept as it was", path);
        outfile = nullptr;
        os2_abandon_entry();
    } else {
        if (damaged)
            warn("%s: damaged; it keeps the time it was written and gets no attributes", path);
        else
            updlocdate(path);
        outfile = nullptr;
        if (!os2_end_entry() && written) complain("%s: cannot write: %s", path, os2_last_reason());
    }
    printf("Done\n");
    return 0;
}

namespace {

void HeldEntry::run() {
    hold_lines(&lines);
    replay = this;
    os2_take_made_ahead(&made);
    dounpackit();
    os2_take_made_ahead(nullptr);
    replay = nullptr;
    hold_lines(nullptr);
}

// Small files are unpacked on threads of their own while this thread reads
// on; their lines are held and said in entry order, so that the run shows
// what it shows on one thread.  An entry that could meet one in flight on
// disk (of the same name ignoring case, or beneath one) waits for those in
// flight; a folder, a large file and the entry the damage is in wait for
// all of them, and are unpacked on this thread.
class Entries {
  public:
    explicit Entries(unsigned threads) : threads_(threads) {}

    // Before an entry of this key is made.
    void make_way(const std::string& key) {
        if (meets(key)) say_all();
    }

    void add(std::unique_ptr<HeldEntry> entry) {
        if (!entry->key.empty()) keys_[entry->key]++;
        bytes_ += entry->bytes;
        threads_.add(entry.get(), entry->bytes);
        pending_.push_back(std::move(entry));
        keep_within_bounds();
    }

    // An entry unpacked on this thread, its lines held behind those in
    // flight, until done().
    void begin_here(HeldEntry& entry) {
        here_ = &entry;
        hold_lines(&entry.lines);
    }
    void done_here(std::unique_ptr<HeldEntry> entry) {
        hold_lines(nullptr);
        here_ = nullptr;
        entry->done = true;
        pending_.push_back(std::move(entry));
        keep_within_bounds();
    }

    // Everything before the damage is said, then what the entry it is in
    // said so far; the rest of the run is said as it happens.
    void say_before_damage() {
        if (here_ != nullptr) hold_lines(nullptr);
        say_all();
        if (here_ != nullptr) say_lines(here_->lines);
        here_ = nullptr;
    }

  private:
    void keep_within_bounds() {
        say_ready();
        // Over the bound, half of those in flight are waited for: one wait
        // then serves many entries.
        if (pending_.size() > kMostEntries || bytes_ > kMostBytes) {
            threads_.wait_for(*pending_[pending_.size() / 2]);
            say_ready();
        }
    }

  public:
    // One wait for the last entry still in a thread's hands, not one for
    // each entry.
    void say_all() {
        while (!pending_.empty()) {
            for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
                if (!(*it)->done.load()) {
                    threads_.wait_for(**it);
                    break;
                }
            say_ready();
        }
    }

  private:
    // In flight at once: within the program's bound on memory, and within
    // the table of new files that a signal removes.
    static constexpr std::size_t kMostEntries = 32, kMostBytes = 512 * 1024;

    // The key or a folder above it is one in flight.
    bool meets(const std::string& key) const {
        if (keys_.empty()) return false;
        for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
            if (keys_.contains(key.substr(0, at + 1))) return true;
        return false;
    }

    void say_ready() {
        while (!pending_.empty() && pending_.front()->done.load(std::memory_order_acquire)) {
            HeldEntry& e = *pending_.front();
            say_lines(e.lines);

            if (const auto it = keys_.find(e.key); it != keys_.end() && --it->second == 0)
                keys_.erase(it);
            bytes_ -= e.bytes;
            pending_.pop_front();
        }
    }

    std::deque<std::unique_ptr<HeldEntry>> pending_;
    std::unordered_map<std::string, std::size_t> keys_;
    std::size_t bytes_ = 0;
    HeldEntry* here_ = nullptr;
    JobThreads threads_;  // last: done with every entry before they go
};

void say_entries_in_flight() {
    if (entries_in_flight != nullptr) entries_in_flight->say_before_damage();
}

// The path as OS/2 names it, folded; empty for one that is refused.
std::string folded_key(const char* path) {
    MappedPath mapped;
    Error why;
    if (!map_os2_path(path, mapped, why)) return {};
    std::string key;
    for (const std::string& part : mapped.parts) key += ascii_folded(part) + '/';
    return key;
}

// The entries, read one after another; with `threads`, small files are
// unpacked on them (see Entries).
void unpack_entries(unsigned threads) {
    if (threads == 0) {
        while (dounpackit() != 200) {
        }
        return;
    }
    constexpr std::int32_t kSmallFile = 64 * 1024;
    Entries entries(threads);
    entries_in_flight = &entries;
    struct Forget {
        ~Forget() {
            entries_in_flight = nullptr;
            replay = nullptr;
        }
    } forget;
    for (;;) {
        auto held = std::make_unique<HeldEntry>();
        const Event first = next_event();
        if (first.kind == EventKind::end) break;
        held->add(first);
        const EntryMeta& m = first.entry->meta;
        bool small = !m.directory() && m.fsize >= 0 && m.fsize <= kSmallFile;
        if (small) held->reserve(m);
        while (small) {
            const Event e = reader->next();
            // Damage: the entry is unpacked here as far as it goes.
            if (e.kind == EventKind::error) small = false;
            if (!small) break;
            held->add(e);
            if (e.kind == EventKind::entry_end) break;
        }
        char path[FNAME_SIZE];
        std::memcpy(path, held->infos.front().raw.data() + OFF_FNAME, FNAME_SIZE);
        stripcr(path);
        held->key = folded_key(path);
        entries.make_way(held->key);
        if (small) {
            // Every entry is made on this thread, in order, so that what
            // stands in the folder when each is made is what one thread
            // finds; a writer does the rest of a small file.
            if (!held->key.empty()) held->made = make_output_file_ahead(path);
            entries.add(std::move(held));
            continue;
        }
        // A folder, a large file, or the entry the damage is in.
        held->then_reader = true;
        replay = held.get();
        entries.begin_here(*held);
        dounpackit();
        replay = nullptr;
        entries.done_here(std::move(held));
    }
    entries.say_all();
}

[[noreturn]] void unpack_all(int argc, char** argv) {
    DosError(FERR_DISABLEHARDERR | FERR_DISABLEEXCEPTION);
    bool too_long = false;
    if (argc > 1) {
        too_long = std::strlen(argv[1]) >= sizeof xargv1;
        std::snprintf(xargv1, sizeof xargv1, "%s", argv[1]);
    }
    dotitle();
    if (argc < 2) {
        dousage();
        endrun(STATUS_USAGE);
    }
    struct stat st;
    sendfile = too_long ? nullptr : std::fopen(xargv1, "rb");
    const bool known = sendfile != nullptr && fstat(fileno(sendfile), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        std::fclose(sendfile);
        sendfile = nullptr;
        errno = EISDIR;
    }
    if (sendfile == nullptr) {
        const int err = too_long ? ENAMETOOLONG : errno;
        dousage();
        printf("\n\nbad filename found\n");
        warn("%s: cannot open: %s", argv[1], std::strerror(err));
        endrun(STATUS_OPEN_FAILED);
    }
    // Everything is unpacked beneath the current folder, and no entry may
    // replace the packed file while it is read.
    if (known) os2_protect(st.st_dev, st.st_ino);
    os2_open_root(".");
    const ParallelOptions parallel = parallel_options(fileno(sendfile));
    reader = std::make_unique<ParallelReader>(fileno(sendfile),
                                              ReaderOptions{.stored_by_position = true}, parallel);
    // Two threads make small files while this one reads (more only contend
    // in the kernel).
    unpack_entries(parallel.threads > 1 ? std::min(parallel.threads - 1, 2) : 0);
    static char done[] = "Corvane Unpacker Done\n";
    plotnott(done);
    endrun(runstatus());
}

}  // namespace

int run_unpacker(int argc, char** argv) {
    // Line by line on a terminal, so that each line shows as it happens.
    // Elsewhere (a file, a pipe) in blocks, which saves a write per entry;
    // every line on standard error first flushes standard output (see
    // console.cpp), so where both go to one file they still interleave in
    // the order things happened.
    // (The C library takes a size only with a buffer.)
    static char block[65536];
    static const bool buffered =
        std::setvbuf(stdout, block, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof block) == 0;
    (void)buffered;
    reset_runstatus();
    int status = STATUS_OK;
    try {
        unpack_all(argc, argv);
    } catch (const RunEnded& end) {
        status = end.status;
    }
    // A file the run ended in keeps what was written to it, unless it was to
    // replace another, which then stays as it was.
    reader.reset();
    outfile = nullptr;
    os2_abandon_entry();
    os2_close_root();
    if (sendfile != nullptr) std::fclose(sendfile);
    sendfile = nullptr;
    std::fflush(nullptr);
    return status;
}

}  // namespace cv
