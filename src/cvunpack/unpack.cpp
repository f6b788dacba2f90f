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
#include <memory>
#include <string>

#include "cvunpack/cvunpack.h"

namespace cv {

std::FILE* sendfile;
EntryHandle* outfile;
char xargv1[4096];
std::uint8_t packhdr[PACKHDR_SIZE];
bool entry_failed;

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
    const Event e = reader->next();
    if (e.kind == EventKind::error) end_damaged(e);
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
    reader = std::make_unique<ParallelReader>(fileno(sendfile),
                                              ReaderOptions{.stored_by_position = true},
                                              parallel_options(fileno(sendfile)));
    while (dounpackit() != 200) {
    }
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
