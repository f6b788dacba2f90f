// The entry unpacker and the run around it.  The packed file is read strictly
// forward; every entry is finished (or refused) before the next header is
// read, and any inconsistency in the framing ends the run at once, keeping
// everything unpacked so far.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "compress/pkuncomp.h"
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

std::int64_t packoffset;  // bytes of the packed file read so far

// The chunk decoder's buffers, one set for the whole run.
std::uint8_t bigbuf[BIGBUF_SIZE];
std::uint8_t bigbuf2[BIGBUF_SIZE];
std::uint8_t tworkbuf[EXPLODE_WORK_SIZE];
PkContext pk{
    .bigbuf = bigbuf, .bigbuf2 = bigbuf2, .bigbuf2size = BIGBUF_SIZE, .tworkbuf = tworkbuf};

// One read from the packed file.  A read error (as opposed to its end) ends
// the run: nothing after it can be trusted to be in step.
std::size_t readpack(void* buf, std::size_t n) {
    const std::size_t got = std::fread(buf, 1, n, sendfile);
    packoffset += static_cast<std::int64_t>(got);
    if (got < n && std::ferror(sendfile)) {
        warn("%s: read error at offset %" PRId64 ": %s", xargv1, packoffset, std::strerror(errno));
        endrun(STATUS_DAMAGED);
    }
    return got;
}

[[noreturn]] void invalid_packed_file() {
    std::puts(msg_invalid);
    endrun(STATUS_DAMAGED);
}

// Reads an entry's EA block into bigbuf; the size was checked against the
// buffer when the header was read.
void read_ea_block(const PackHeader& h, const char* path) {
    const std::int64_t at = packoffset;
    const std::size_t got = readpack(bigbuf, static_cast<std::size_t>(h.feasize));
    if (got < static_cast<std::size_t>(h.feasize)) {
        warn("%s: packed file ends %zu bytes into the %" PRId32
             "-byte EA block of %s (offset %" PRId64 ")",
             xargv1, got, h.feasize, path, at);
        invalid_packed_file();
    }
}

// Decides whether an entry's path may be unpacked; warns about what was
// stripped from it and refuses what would leave the folder.
bool accept_entry_path(const char* path) {
    MappedPath mapped;
    if (const char* why = map_os2_path(path, mapped)) {
        complain("%s: refused: %s", path, why);
        entry_failed = true;
        return false;
    }
    if (mapped.stripped_drive || mapped.stripped_root)
        warn("%s: removed leading %s; unpacking as %s", path,
             mapped.stripped_drive ? "drive letter" : "separators", mapped.joined().c_str());
    return true;
}

// The header's path as every use of it takes it: trimmed of a line end.
void entry_path(const PackHeader& h, char* path) {
    std::memcpy(path, h.fname.data(), FNAME_SIZE);
    stripcr(path);
}

}  // namespace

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
    const PackHeader h = parse_header(packhdr);
    char path[FNAME_SIZE];
    entry_path(h, path);
    char msg[304];
    std::snprintf(msg, sizeof msg, "Creating Directory %s\n", path);
    plotnott(msg);
    const bool ok = accept_entry_path(path);
    if (ok) domkdir(path);
    if (h.feasize > 0) {
        read_ea_block(h, path);
        SetEAs(path, bigbuf);
    }
    os2_end_entry();
    return 0;
}

int dounpackit() {
    entry_failed = false;
    const std::int64_t at = packoffset;
    const std::size_t got = readpack(packhdr, PACKHDR_SIZE);
    if (got == 0) return 200;
    if (got < PACKHDR_SIZE) {
        warn("%s: packed file ends %zu bytes into the entry header at offset %" PRId64, xargv1, got,
             at);
        invalid_packed_file();
    }
    const PackHeader h = parse_header(packhdr);
    if (h.fmagic != PACK_MAGIC) {
        warn("%s: no entry signature at offset %" PRId64, xargv1, at);
        invalid_packed_file();
    }
    if (h.fflags & FLAG_NOT_PACKED) {
        std::puts(msg_nopacking);
        endrun(STATUS_DAMAGED);
    }
    if (std::memchr(h.fname.data(), '\0', FNAME_SIZE) == nullptr) {
        warn("%s: the name of the entry at offset %" PRId64 " has no end", xargv1, at);
        invalid_packed_file();
    }
    if (h.feasize > BIGBUF_SIZE) {
        warn("%s: the entry at offset %" PRId64 " has an EA block of %" PRId32
             " bytes, more than %" PRId32,
             xargv1, at, h.feasize, BIGBUF_SIZE);
        invalid_packed_file();
    }
    if (h.fflags & FLAG_DIRECTORY) return doupdirx();

    char path[FNAME_SIZE];
    entry_path(h, path);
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

    std::int64_t sum = 0;  // wide: the sizes come from outside and may be anything
    for (int chunk = 1; sum < h.fsize; chunk++) {
        const std::int64_t frameat = packoffset;
        std::uint8_t frame[CHUNK_FRAME_SIZE];
        const std::size_t framegot = readpack(frame, sizeof frame);
        if (framegot < sizeof frame) {
            warn("%s: packed file ends %s chunk %d of %s (offset %" PRId64 ")", xargv1,
                 framegot == 0 ? "before" : "inside the framing of", chunk, path, frameat);
            break;
        }
        const std::int32_t osize = pk.osize = static_cast<std::int32_t>(get_le32(frame));
        const std::int32_t csize = pk.csize = static_cast<std::int32_t>(get_le32(frame + 4));
        if (csize > h.fsize) {
            printf("unpackit: tsize > packhdr.fsize\n");
            printf("unpackit: tsize = %d\n", csize);
            printf("unpackit: csize = %d\n", csize);
            printf("unpackit: osize = %d\n", osize);
            if (csize > 100000) {
                warn("%s: chunk %d of %s stores %" PRId32 " bytes, more than the file's %" PRId32,
                     xargv1, chunk, path, csize, h.fsize);
                break;
            }
        }
        if (csize == 0) printf("unpackit: tsize == 0 error\n");
        if (osize < 0 || osize > BIGBUF_SIZE || csize < 0 || csize > BIGBUF_SIZE) {
            warn("%s: chunk %d of %s has sizes out of range (original %" PRId32 ", stored %" PRId32
                 ")",
                 xargv1, chunk, path, osize, csize);
            break;
        }
        if (csize == 0) {
            warn("%s: chunk %d of %s holds no data", xargv1, chunk, path);
            break;
        }
        const std::uint64_t chunkat = static_cast<std::uint64_t>(sum);  // where its bytes go
        const std::size_t datagot = readpack(bigbuf, static_cast<std::size_t>(csize));
        if (datagot < static_cast<std::size_t>(csize)) {
            warn("%s: packed file ends %zu bytes into the %" PRId32
                 "-byte data of chunk %d of %s (offset %" PRId64 ")",
                 xargv1, datagot, csize, chunk, path, frameat + CHUNK_FRAME_SIZE);
            break;
        }
        sum += osize;
        const int rc = pkuncomp(pk);
        if (rc == PK_OVERFLOW) {
            warn("%s: chunk %d of %s expands beyond %" PRId32 " bytes", xargv1, chunk, path,
                 BIGBUF_SIZE);
            invalid_packed_file();
        }
        if (rc == PK_BAD_SIZE) {
            mymsgbox("Bad decompress size");
            complain("%s: chunk %d decodes to %" PRIu32 " bytes instead of %" PRId32, path, chunk,
                     pk.bbcout, osize);
            // What the stream did not deliver is zeros, never an earlier chunk's bytes.
            if (pk.bbcout < static_cast<std::uint32_t>(osize))
                std::memset(bigbuf2 + pk.bbcout, 0, static_cast<std::size_t>(osize) - pk.bbcout);
        }
        DiskError why;
        if (outfile != nullptr &&
            !outfile->write_at(chunkat, {bigbuf2, static_cast<std::size_t>(osize)}, why)) {
            complain("%s: cannot write: %s", path, why.reason.c_str());
            outfile = nullptr;
            entry_failed = true;
        }
    }
    if (sum != h.fsize) {
        if (sum > h.fsize)
            warn("%s: the chunks of %s add up to %" PRId64 " bytes, more than its %" PRId32, xargv1,
                 path, sum, h.fsize);
        plotnott(msg_badpack);
        endrun(STATUS_DAMAGED);
    }
    if (h.feasize > 0) read_ea_block(h, path);
    // The file stays open until its EAs, date and attributes are set through
    // it: its path is never looked up again.
    if (h.feasize > 0) SetEAs(path, bigbuf);
    updlocdate(path);
    const bool written = outfile != nullptr;
    outfile = nullptr;
    if (!os2_end_entry() && written) complain("%s: cannot write: %s", path, os2_last_reason());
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
    while (dounpackit() != 200) {
    }
    static char done[] = "Corvane Unpacker Done\n";
    plotnott(done);
    endrun(runstatus());
}

}  // namespace

int run_unpacker(int argc, char** argv) {
    // Line by line, so that standard output and standard error interleave in
    // the order things happened.
    static const bool line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;
    (void)line_buffered;
    reset_runstatus();
    packoffset = 0;
    int status = STATUS_OK;
    try {
        unpack_all(argc, argv);
    } catch (const RunEnded& end) {
        status = end.status;
    }
    // A file the run ended in keeps what was written to it.
    outfile = nullptr;
    os2_end_entry();
    os2_close_root();
    if (sendfile != nullptr) std::fclose(sendfile);
    sendfile = nullptr;
    std::fflush(nullptr);
    return status;
}

}  // namespace cv
