// Unpacking entries end to end: what lands on disk, the lines shown, the exit
// status, and that a damaged packed file ends the run without losing what was
// unpacked before the damage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testutil.h"

using cvtest::Bytes;
using cvtest::concat;
using cvtest::file_with_chunks;
using cvtest::PackEntry;
using cvtest::TempDir;
using cvtest::with_title;
using Lines = std::vector<std::string>;

namespace {

// Mixing in i >> 5 keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 and byte 256
// is 7 ^ 8 = 15. A chunk written at the wrong place therefore shows up as a difference, and
// another seed gives another sequence.
Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) ^ (i >> 5));
    return b;
}

// A complete packed file with one good entry. The damage tests append their bad entry to it, which
// works because entries simply follow one another; what it unpacks to is the part that has to
// survive.
const Bytes kFirst =
    cvtest::build_packed_file({{.meta = {.name = "FIRST.TXT"}, .data = cvtest::to_bytes("kept")}});

void expect_first_kept(const TempDir& cwd) {
    EXPECT_EQ(cvtest::read_file(cwd / "FIRST.TXT"), cvtest::to_bytes("kept"));
}

}  // namespace

TEST(Unpack, DirectoriesAndFilesOfEverySizeLandAsPacked) {
    TempDir cwd;
    const Bytes big = pattern(10000), exact = pattern(4096, 2);
    // Ten chunks of 1000 bytes make up the 10000-byte file exactly, while 4096 bytes leave a last
    // chunk of 96, so both a full and a partial final chunk are read.
    cvtest::PackOptions opt{.chunk_size = 1000, .compress = false};
    const auto packed = cvtest::build_packed_file(
        {{.meta = {.name = "TOP", .is_directory = true}},
         {.meta = {.name = "TOP\\SUB/", .is_directory = true}},
         {.meta = {.name = "TOP\\SUB\\BIG.BIN"}, .data = big},
         {.meta = {.name = "TOP\\EXACT.BIN"}, .data = exact},
         {.meta = {.name = "EMPTY.DAT"}},
         {.meta = {.name = "CRLF.TXT\r\n"}, .data = cvtest::to_bytes("x")}},
        opt);
    // An entry of size 0 has no chunk that would overwrite anything, so the old contents vanish
    // only if making the file empties it. The check at the end of the test relies on this.
    cvtest::write_file(cwd / "EMPTY.DAT", cvtest::to_bytes("old contents"));
    const auto r = cvtest::unpack_bytes(packed, cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Names are shown as packed, with backslashes and a trailing slash kept, but without the CR LF
    // that ends the last name.
    EXPECT_EQ(r.out_lines(),
              with_title({"Creating Directory TOP", "Creating Directory TOP\\SUB/",
                          "Unpacking file TOP\\SUB\\BIG.BIN", "Unpacking file TOP\\EXACT.BIN",
                          "Unpacking file EMPTY.DAT", "Unpacking file CRLF.TXT",
                          "Corvane Unpacker Done"}));
    // The whole tree is compared, so a stray file, such as one whose name still carries CR LF or a
    // backslash, fails the test as much as a missing one does.
    EXPECT_EQ(
        cvtest::list_tree(cwd.path()),
        (Lines{"CRLF.TXT", "EMPTY.DAT", "TOP/", "TOP/EXACT.BIN", "TOP/SUB/", "TOP/SUB/BIG.BIN"}));
    EXPECT_EQ(cvtest::read_file(cwd / "TOP/SUB/BIG.BIN"), big);
    EXPECT_EQ(cvtest::read_file(cwd / "TOP/EXACT.BIN"), exact);
    EXPECT_TRUE(cvtest::read_file(cwd / "EMPTY.DAT").empty());
}

TEST(Unpack, DirectoryEntryReadsNoChunksWhateverItsSize) {
    TempDir cwd;
    Bytes out;
    cvtest::Header h = cvtest::make_header({.meta = {.name = "D", .is_directory = true}});
    // The header claims 5000 bytes, yet the next header follows at once. Reading chunks for the
    // directory would take AFTER.TXT's header for chunk framing and lose that file.
    cvtest::set_word(h, cv::OFF_FSIZE, 5000);
    cvtest::append_header(out, h);
    out = concat(out, cvtest::build_packed_file(
                          {{.meta = {.name = "AFTER.TXT"}, .data = cvtest::to_bytes("a")}}));
    const auto r = cvtest::unpack_bytes(out, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cvtest::read_file(cwd / "AFTER.TXT"), cvtest::to_bytes("a"));
}

TEST(Unpack, ExistingDirectoryIsNoFailure) {
    TempDir cwd;
    // The folder stands before the run, so making it fails as already existing. That must count as
    // success: status 0 and nothing on the error stream, unlike a plain file of the same name,
    // which gives status 4.
    mkdir((cwd / "D").c_str(), 0755);
    const auto r = cvtest::unpack_bytes(
        cvtest::build_packed_file({{.meta = {.name = "D", .is_directory = true}}}), cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Entries that cannot be made are reported, skipped in step, and make the run
// end with status 4; later entries still unpack.
TEST(Unpack, EntryThatCannotBeMadeIsReportedAndTheRunGoesOn) {
    struct Case {
        const char* what;
        PackEntry entry;
        const char* err;
    } cases[] = {
        {"file in missing folder",
         {.meta = {.name = "NOPE\\F.TXT"}, .data = pattern(3000)},
         "cannot create"},
        {"folder in missing folder",
         {.meta = {.name = "NOPE\\SUB", .is_directory = true}},
         "cannot make directory"},
        {"file where a folder is",
         {.meta = {.name = "ADIR"}, .data = pattern(10)},
         "cannot create"},
        {"folder where a file is",
         {.meta = {.name = "AFILE", .is_directory = true}},
         "cannot make directory"},
    };
    // Each case starts in a fresh folder holding a directory ADIR and a file AFILE, the two things
    // that the kind-mismatch entries collide with.
    for (const auto& c : cases) {
        TempDir cwd;
        mkdir((cwd / "ADIR").c_str(), 0755);
        cvtest::write_file(cwd / "AFILE", cvtest::to_bytes("file"));
        // With 1000 bytes a chunk, the 3000-byte file that cannot be created still has three
        // chunks to be read past. LATER.TXT comes out whole only if the reader ends up exactly at
        // the next header.
        cvtest::PackOptions opt{.chunk_size = 1000};
        const auto packed = cvtest::build_packed_file(
            {c.entry, {.meta = {.name = "LATER.TXT"}, .data = cvtest::to_bytes("later")}}, opt);
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 4) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out_lines().back(), "Corvane Unpacker Done") << c.what;
        EXPECT_EQ(cvtest::read_file(cwd / "LATER.TXT"), cvtest::to_bytes("later")) << c.what;
        // A folder entry of the same name must not remove or empty the file that is in its way.
        EXPECT_EQ(cvtest::read_file(cwd / "AFILE"), cvtest::to_bytes("file")) << c.what;
    }
}

TEST(Unpack, StopsAtBadSignatureOrNotPackedFlag) {
    struct Case {
        const char* what;
        std::uint32_t magic, flags;
        const char* last;
    } cases[] = {
        {"bad signature", 0xA6, 0, "Invalid packed file; exiting"},
        {"signature in the wrong byte", 0xA500, 0, "Invalid packed file; exiting"},
        {"file not packed", 0xA5, 0x8000, "No packing in packed file; exiting"},
        {"folder not packed", 0xA5, 0x8001, "No packing in packed file; exiting"},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        // The header is otherwise sound, so the stop can come only from the signature or flags
        // word set below. 0xA500 holds the right value one byte too high, and 0x8001 shows that a
        // folder entry is held to the same flag check as a file.
        cvtest::Header h = cvtest::make_header({.meta = {.name = "SECOND"}});
        cvtest::set_word(h, cv::OFF_FMAGIC, c.magic);
        cvtest::set_word(h, cv::OFF_FFLAGS, c.flags);
        Bytes packed = kFirst;
        cvtest::append_header(packed, h);
        packed = concat(packed, cvtest::build_packed_file(
                                    {{.meta = {.name = "THIRD"}, .data = cvtest::to_bytes("3")}}));
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3) << c.what;
        // SECOND is never announced: both words are checked before the entry's own line is shown,
        // and the message about the stop takes its place.
        EXPECT_EQ(r.out_lines(), with_title({"Unpacking file FIRST.TXT", c.last})) << c.what;
        expect_first_kept(cwd);
        // Neither SECOND nor the sound entry THIRD may appear, since the run ends at the bad
        // header and does not look for a later good one.
        EXPECT_EQ(cvtest::list_tree(cwd.path()), Lines{"FIRST.TXT"}) << c.what;
    }
}

TEST(Unpack, HeaderCutShortIsAnInvalidPackedFile) {
    // A whole header takes 308 bytes, so 307 is the longest cut and 1 the shortest. A cut of 0 is
    // left out because a packed file ending right after an entry is the normal end.
    for (std::size_t n : {1u, 100u, 284u, 307u}) {
        TempDir cwd;
        Bytes packed = kFirst;
        const auto full = cvtest::build_packed_file(
            {{.meta = {.name = "SECOND"}, .data = cvtest::to_bytes("2")}});
        packed.insert(packed.end(), full.begin(), full.begin() + static_cast<long>(n));
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3) << n;
        EXPECT_EQ(r.out_lines(),
                  with_title({"Unpacking file FIRST.TXT", "Invalid packed file; exiting"}));
        EXPECT_NE(r.err.find("ends " + std::to_string(n) + " bytes into the entry header"),
                  std::string::npos)
            << r.err;
        expect_first_kept(cwd);
    }
}

TEST(Unpack, HeaderFieldsBeyondTheBuffersAreAnInvalidPackedFile) {
    struct Case {
        const char* what;
        // Changes one sound header so that a single rule is broken; the lambdas capture nothing,
        // which lets them convert to a plain function pointer.
        void (*spoil)(cvtest::Header&);
    } cases[] = {
        {"EA block over 1,000,000",
         [](cvtest::Header& h) { cvtest::set_word(h, cv::OFF_FEASIZE, 1000001); }},
        {"folder EA block over 1,000,000",
         [](cvtest::Header& h) {
             // The size is one above the limit, and the directory flag shows that the limit also
             // holds for entries without file data.
             cvtest::set_word(h, cv::OFF_FEASIZE, 1000001),
                 cvtest::set_word(h, cv::OFF_FFLAGS, cv::FLAG_DIRECTORY);
         }},
        {"name without NUL",
         [](cvtest::Header& h) { std::fill(h.begin(), h.begin() + cv::FNAME_SIZE, 'a'); }},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        cvtest::Header h = cvtest::make_header({.meta = {.name = "SECOND"}});
        c.spoil(h);
        Bytes packed = kFirst;
        cvtest::append_header(packed, h);
        // Two million bytes follow the header, more than the 1,000,001 the EA size asks for. The
        // refusal must therefore come from the field itself and not from the packed file running
        // out.
        packed.resize(packed.size() + 2000000);
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3) << c.what;
        EXPECT_EQ(r.out_lines(),
                  with_title({"Unpacking file FIRST.TXT", "Invalid packed file; exiting"}))
            << c.what;
        EXPECT_EQ(cvtest::list_tree(cwd.path()), Lines{"FIRST.TXT"}) << c.what;
    }
}

// Chunk framing that does not add up ends the run with "unpackit: bad pack
// size"; chunks completed before it stay written.
TEST(Unpack, ChunkSizesThatDoNotAddUpEndTheRun) {
    // The two seeds give different bytes, so the contents on disk tell which chunks were written
    // and in what order.
    const Bytes ten = pattern(10), five = pattern(5, 3);
    struct Case {
        const char* what;
        Bytes entry;
        // SIZE_MAX keeps the whole entry and has a sound entry put after it. Otherwise the count
        // is header, then 8 bytes of framing plus data per chunk: 308 + 13 + 8 + 4 keeps the
        // header, a 5-byte chunk, the second framing and 4 of its 10 data bytes.
        std::size_t keep;  // bytes of the entry kept before the packed file ends
        // Only whole chunks are written, so a cut inside the second leaves the first five bytes.
        // The total is compared after writing: with a size of 8, chunks of 5 and 10 leave all 15
        // bytes on disk.
        Bytes on_disk;     // what the file holds afterwards
        const char* err;
    } cases[] = {
        {"ends before the first chunk",
         file_with_chunks("F", 10, {}),
         308,
         {},
         "ends before chunk 1"},
        {"ends inside the framing",
         file_with_chunks("F", 10, {{10, ten}}),
         308 + 5,
         {},
         "inside the framing of chunk 1"},
        {"ends inside the last chunk's data", file_with_chunks("F", 15, {{5, five}, {10, ten}}),
         308 + 13 + 8 + 4, five, "4 bytes into the 10-byte data of chunk 2"},
        {"ends before the second chunk", file_with_chunks("F", 15, {{5, five}}), 308 + 13, five,
         "ends before chunk 2"},
        {"chunk without data",
         file_with_chunks("F", 10, {{10, {}}}),
         SIZE_MAX,
         {},
         "holds no data"},
        {"last chunk past the size", file_with_chunks("F", 8, {{5, five}, {10, ten}}), SIZE_MAX,
         concat(five, ten), "add up to 15 bytes, more than its 8"},
        {"negative original size",
         file_with_chunks("F", 10, {{-1, ten}}),
         SIZE_MAX,
         {},
         "out of range"},
        {"original size over 1,000,000",
         file_with_chunks("F", 2000000, {{1000001, ten}}),
         SIZE_MAX,
         {},
         "out of range"},
        {"negative file size", file_with_chunks("F", -5, {}), SIZE_MAX, {}, ""},
    };
    for (const auto& c : cases) {
        TempDir cwd;
        Bytes entry = c.entry;
        if (c.keep != SIZE_MAX) entry.resize(c.keep);
        const Bytes after =
            cvtest::build_packed_file({{.meta = {.name = "NEVER"}, .data = cvtest::to_bytes("n")}});
        // The trailing entry is added only to an uncut entry; after a cut one its bytes would be
        // read as the missing part, and the packed file would no longer end where the case says.
        const Bytes packed =
            c.keep == SIZE_MAX ? concat(concat(kFirst, entry), after) : concat(kFirst, entry);
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3) << c.what;
        EXPECT_EQ(r.out_lines(), with_title({"Unpacking file FIRST.TXT", "Unpacking file F",
                                             "unpackit: bad pack size"}))
            << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        expect_first_kept(cwd);
        EXPECT_EQ(cvtest::read_file(cwd / "F"), c.on_disk) << c.what;
        EXPECT_FALSE(cvtest::exists(cwd / "NEVER")) << c.what;
    }
}

TEST(Unpack, StoredSizeAboveFileSizeStopsOnlyPast100000) {
    for (std::int32_t stored : {100001, 2000000}) {
        TempDir cwd;
        Bytes packed = kFirst;
        cvtest::Header h = cvtest::make_header({.meta = {.name = "F"}});
        cvtest::set_word(h, cv::OFF_FSIZE, 10);
        cvtest::append_header(packed, h);
        // The framing promises 10 original bytes, which agrees with the file size, so only the
        // stored size is out of line. 100001 is the first value past the limit.
        cvtest::append_chunk(packed, 10, stored, {});
        packed.resize(packed.size() + 100);
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3) << stored;
        EXPECT_EQ(r.out_lines(), with_title({"Unpacking file FIRST.TXT", "Unpacking file F",
                                             "unpackit: bad pack size"}));
    }
}

TEST(Unpack, ShortEaBlockIsAnInvalidPackedFile) {
    for (bool directory : {false, true}) {
        TempDir cwd;
        const Bytes eas(100, 0);
        Bytes packed = concat(
            kFirst, cvtest::build_packed_file({{.meta = {.name = "E", .is_directory = directory},
                                                .data = cvtest::to_bytes("data"),
                                                .raw_eas = eas}}));
        // The EA block is the last part of an entry, after the chunks, so dropping one byte leaves
        // 99 of its 100.
        packed.resize(packed.size() - 1);
        const auto r = cvtest::unpack_bytes(packed, cwd.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out_lines().back(), "Invalid packed file; exiting");
        EXPECT_NE(r.err.find("99 bytes into the 100-byte EA block"), std::string::npos) << r.err;
        expect_first_kept(cwd);
        // The data precede the EA block and are already written when the block turns out short, so
        // the file stays complete although the run fails.
        if (!directory) {
            EXPECT_EQ(cvtest::read_file(cwd / "E"), cvtest::to_bytes("data"));
        }
    }
}
