// The packed-file reader and writer: the events a packed file gives, sound or
// damaged, with the driver's own words for each damage; the same events for
// every way the bytes arrive; the chunk decoder's output rules; reading from
// pipes and files, seeking over data; and the writer's output read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "checks/checks.h"
#include "cv/explode.h"
#include "cvunpack/cvunpack.h"
#include "support/archive_checks.h"
#include "support/testutil.h"

using cv::ArchiveErrorKind;
using cv::EventKind;
using cv::archivecheck::EventRecord;
using cv::archivecheck::first_difference;
using cv::archivecheck::push_events;
using cvtest::Bytes;
using cvtest::concat;
using cvtest::file_with_chunks;

namespace {

// A reading in short: E entry, C chunk, A EA block, X entry_end, . end, ! error.
std::string kinds(const std::vector<EventRecord>& events) {
    std::string s;
    for (const auto& e : events) s += "?ECAX.!"[static_cast<int>(e.kind)];
    return s;
}

const Bytes kEas = {20, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 'A', 'B', 'C', 'D', 0, 'x', 'y', 'z'};
// The same list as the writer takes it.
const std::vector<cv::Fea2Item> kEaItems = {{.name = "ABCD", .value = {'x', 'y', 'z'}}};

// abcabcabc: three literals, a copy of 6 at distance 3, END.
const Bytes kAbcStream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};

Bytes text(std::size_t n) {
    const std::string line = "Each chunk is kept as it is or compressed, whichever is smaller.\r\n";
    Bytes b;
    while (b.size() < n) b.push_back(static_cast<std::uint8_t>(line[b.size() % line.size()]));
    return b;
}

using cvtest::noise;

using cvtest::overflowing_stream;

Bytes header_only(const cvtest::PackEntry& e, void (*change)(cvtest::Header&)) {
    cvtest::Header h = cvtest::make_header(e);
    if (change != nullptr) change(h);
    Bytes out;
    cvtest::append_header(out, h);
    return out;
}

// A file of INT32_MAX bytes whose chunks each claim 1,000,000 bytes from a
// stream of nothing but its END token.
Bytes wide_sum() {
    cvtest::Header h = cvtest::make_header({.meta = {.name = "W"}});
    cvtest::set_word(h, cv::OFF_FSIZE, INT32_MAX);
    Bytes out;
    cvtest::append_header(out, h);
    for (int i = 0; i < 2148; i++) cvtest::append_chunk(out, 1000000, 5, {0, 6, 0x01, 0xFF, 0});
    return out;
}

Bytes sound_tree() {
    return cvtest::build_packed_file(
        {{.meta = {.name = "DIR", .is_directory = true}, .raw_eas = kEas},
         {.meta = {.name = "DIR\\F.TXT"}, .data = text(700), .raw_eas = kEas},
         {.meta = {.name = "EMPTY.DAT"}}},
        {.chunk_size = 300});
}

const char* fault_line(cv::ArchiveFault f) {
    switch (f) {
        case cv::ArchiveFault::invalid_packed_file:
            return "Invalid packed file; exiting";
        case cv::ArchiveFault::no_packing:
            return "No packing in packed file; exiting";
        case cv::ArchiveFault::bad_pack_size:
            return "unpackit: bad pack size";
        case cv::ArchiveFault::read_error:
            break;
    }
    return "";
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

}  // namespace

// Every kind of damage the reader finds, where it finds it, with the words
// the unpacker says for it today (checked against a run of the unpacker) and
// the line the run ends with; and the sound shapes that are not damage.  Each
// input also reads the same split in two at every offset and a byte at a time.
TEST(Reader, EventsAndErrorsOfSoundAndDamagedFiles) {
    const Bytes tree = sound_tree();
    Bytes padded = kAbcStream;
    padded.resize(100000, 0x55);  // bytes after END belong to no stream
    Bytes padded_more = padded;
    padded_more.push_back(0x55);
    struct Case {
        const char* what;
        Bytes input;
        std::string kinds;
        // The error, when the reading ends in one.
        ArchiveErrorKind kind = ArchiveErrorKind::read_failed;
        std::int64_t entry = 0;
        std::string path;
        std::uint64_t offset = 0;
        std::string text;
        int chunk = 0;
        std::int32_t osize = 0, csize = 0;
        // Today's unpacker prints the same words, or none of its own, or is not
        // run (it would write gigabytes).
        enum { same_words, no_words, not_run } driver = same_words;
    } cases[] = {
        {"empty file", {}, "."},
        {"sound tree", tree, "EAXECCCAXEX."},
        {"directory with an fsize has no chunks",
         header_only({.meta = {.name = "D", .is_directory = true}},
                     [](cvtest::Header& h) { cvtest::set_word(h, cv::OFF_FSIZE, 5); }),
         "EX."},
        {"file of size 0 with EAs",
         cvtest::build_packed_file({{.meta = {.name = "Z"}, .raw_eas = kEas}}), "EAX."},
        {"stored size 100000 above the file size", file_with_chunks("F", 9, {{9, padded}}), "ECX."},
        {"stream without its END is no error",
         file_with_chunks("F", 9, {{9, Bytes(kAbcStream.begin(), kAbcStream.end() - 2)}}), "ECX."},
        {"chunk that decodes short is no error", file_with_chunks("F", 12, {{12, kAbcStream}}),
         "ECX."},
        {"header cut short", concat(tree, Bytes(5, 'x')), "EAXECCCAXEX!",
         ArchiveErrorKind::header_truncated, 3, "", tree.size(),
         "packed file ends 5 bytes into the entry header at offset " + std::to_string(tree.size())},
        {"bad signature",
         header_only({.meta = {.name = "A"}},
                     [](cvtest::Header& h) { cvtest::set_word(h, cv::OFF_FMAGIC, 0xA4); }),
         "!", ArchiveErrorKind::bad_signature, 0, "A", 0, "no entry signature at offset 0"},
        {"not packed, checked before the directory bit",
         header_only({.meta = {.name = "D", .is_directory = true}},
                     [](cvtest::Header& h) {
                         cvtest::set_word(
                             h, cv::OFF_FFLAGS,
                             cv::get_le32(h.data() + cv::OFF_FFLAGS) | cv::FLAG_NOT_PACKED);
                     }),
         "!", ArchiveErrorKind::not_packed, 0, "D", 0,
         "the entry at offset 0 is marked as written without packing", 0, 0, 0, Case::no_words},
        {"name without its NUL",
         header_only(
             {.meta = {.name = "N"}},
             [](cvtest::Header& h) { std::fill(h.begin(), h.begin() + cv::FNAME_SIZE, 'N'); }),
         "!", ArchiveErrorKind::name_unterminated, 0, "", 0,
         "the name of the entry at offset 0 has no end"},
        {"EA block above the limit",
         header_only({.meta = {.name = "E"}},
                     [](cvtest::Header& h) { cvtest::set_word(h, cv::OFF_FEASIZE, 1000001); }),
         "!", ArchiveErrorKind::ea_block_too_large, 0, "E", 0,
         "the entry at offset 0 has an EA block of 1000001 bytes, more than 1000000"},
        {"ends before the first chunk", file_with_chunks("F", 10, {}), "E!",
         ArchiveErrorKind::chunk_frame_truncated, 0, "F", 308,
         "packed file ends before chunk 1 of F (offset 308)", 1},
        {"ends inside a chunk's framing", concat(file_with_chunks("F", 10, {}), {10, 0, 0}), "E!",
         ArchiveErrorKind::chunk_frame_truncated, 0, "F", 308,
         "packed file ends inside the framing of chunk 1 of F (offset 308)", 1},
        {"stored size 100001 above the file size", file_with_chunks("F", 9, {{9, padded_more}}),
         "E!", ArchiveErrorKind::chunk_too_large, 0, "F", 308,
         "chunk 1 of F stores 100001 bytes, more than the file's 9", 1, 9, 100001},
        // Judged as too large before its range is checked.
        {"stored size above the file size and the limit",
         concat(file_with_chunks("F", 10, {}), {10, 0, 0, 0, 0x41, 0x42, 0x0F, 0}), "E!",
         ArchiveErrorKind::chunk_too_large, 0, "F", 308,
         "chunk 1 of F stores 1000001 bytes, more than the file's 10", 1, 10, 1000001},
        {"original size below 0",
         file_with_chunks("DIR\\F.TXT", 10, {{4, cvtest::to_bytes("abcd")}, {-1, Bytes(4, 'e')}}),
         "EC!", ArchiveErrorKind::chunk_size_out_of_range, 0, "DIR\\F.TXT", 320,
         "chunk 2 of DIR\\F.TXT has sizes out of range (original -1, stored 4)", 2, -1, 4},
        {"original size above the limit", file_with_chunks("F", 2000000, {{1000001, {1}}}), "E!",
         ArchiveErrorKind::chunk_size_out_of_range, 0, "F", 308,
         "chunk 1 of F has sizes out of range (original 1000001, stored 1)", 1, 1000001, 1},
        {"chunk without data", file_with_chunks("F", 10, {{10, {}}}), "E!",
         ArchiveErrorKind::chunk_empty, 0, "F", 308, "chunk 1 of F holds no data", 1, 10, 0},
        {"ends inside a chunk's data",
         concat(file_with_chunks("F", 10, {}), {10, 0, 0, 0, 10, 0, 0, 0, 'a', 'b', 'c', 'd'}),
         "E!", ArchiveErrorKind::chunk_data_truncated, 0, "F", 316,
         "packed file ends 4 bytes into the 10-byte data of chunk 1 of F (offset 316)", 1, 10, 10},
        {"stream expanding beyond a chunk",
         file_with_chunks("F", 1000000, {{1000000, overflowing_stream()}}), "E!",
         ArchiveErrorKind::chunk_overflow, 0, "F", 308, "chunk 1 of F expands beyond 1000000 bytes",
         1, 1000000, static_cast<std::int32_t>(overflowing_stream().size())},
        {"chunks past the file size, the last handed out first",
         file_with_chunks("F", 5,
                          {{3, cvtest::to_bytes("abc")}, {8, cvtest::to_bytes("12345678")}}),
         "ECC!", ArchiveErrorKind::chunk_sum_exceeded, 0, "F", 319,
         "the chunks of F add up to 11 bytes, more than its 5", 2, 8, 8},
        // The sum passes INT32_MAX on its way past fsize: counted wide, it is
        // still seen to exceed it.
        {"chunk sizes adding up past 32 bits", wide_sum(), "E" + std::string(2148, 'C') + "!",
         ArchiveErrorKind::chunk_sum_exceeded, 0, "W", 308 + 2147 * 13,
         "the chunks of W add up to 2148000000 bytes, more than its 2147483647", 2148, 1000000, 5,
         Case::not_run},
        {"file size below 0", file_with_chunks("F", -3, {}), "E!",
         ArchiveErrorKind::chunk_sum_exceeded, 0, "F", 0,
         "the chunks of F add up to 0 bytes, more than its -3"},
        {"ends inside the EA block",
         concat(
             header_only({.meta = {.name = "D", .is_directory = true}, .raw_eas = kEas}, nullptr),
             Bytes(kEas.begin(), kEas.begin() + 7)),
         "E!", ArchiveErrorKind::ea_block_truncated, 0, "D", 308,
         "packed file ends 7 bytes into the 20-byte EA block of D (offset 308)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto whole = push_events(c.input.data(), c.input.size(), {});
        EXPECT_EQ(kinds(whole), c.kinds);
        EXPECT_EQ(cv::archivecheck::check_sequence(whole, c.input.size()), "");
        if (c.kinds.back() == '!') {
            const EventRecord& e = whole.back();
            EXPECT_EQ(e.error_kind, c.kind);
            EXPECT_EQ(e.error_entry, c.entry);
            EXPECT_EQ(e.error_path, c.path);
            EXPECT_EQ(e.error_offset, c.offset);
            EXPECT_EQ(e.error_text, c.text);
            EXPECT_EQ(e.error_chunk, c.chunk);
            EXPECT_EQ(e.error_osize, c.osize);
            EXPECT_EQ(e.error_csize, c.csize);
            // The error names the entry it is in once that entry was handed out.
            EXPECT_EQ(e.has_entry, c.kinds.size() > 1 && c.kinds[c.kinds.size() - 2] != 'X');
        }
        // Today's unpacker on the same bytes: the same words on standard error
        // and the line that fault_of names last on standard output.
        if (c.driver != Case::not_run) {
            cvtest::TempDir cwd;
            const auto r = cvtest::unpack_bytes(c.input, cwd.path());
            if (c.kinds.back() == '!') {
                if (c.driver == Case::same_words) {
                    EXPECT_NE(r.err.find(": " + c.text + "\n"), std::string::npos) << r.err;
                }
                EXPECT_EQ(r.out_lines().back(), fault_line(cv::fault_of(c.kind)));
                EXPECT_EQ(r.status, cv::STATUS_DAMAGED);
            } else {
                EXPECT_EQ(r.out_lines().back(), "Corvane Unpacker Done");
            }
        }
        // Every way of splitting the bytes gives the same events; so do the
        // pull reader, stored chunks by position and decoding on threads.
        EXPECT_EQ(first_difference(push_events(c.input.data(), c.input.size(), {1}), whole), "");
        EXPECT_EQ(cv::fuzzcheck::check_pushsplit(c.input.data(), c.input.size()), "");
        const std::size_t step = c.input.size() <= 4096 ? 1 : c.input.size() / 61;
        for (std::size_t cut = 1; cut < c.input.size(); cut += step) {
            const std::string d = first_difference(
                push_events(c.input.data(), c.input.size(), {cut, c.input.size()}), whole);
            ASSERT_EQ(d, "") << "cut at " << cut;
        }
    }
}

// A chunk's data: a stored chunk hands out its stored bytes themselves (never
// copied, never decoded, even where they would form a stream); a compressed
// one its expansion, and only as many bytes as the stream really delivered.
TEST(Reader, ChunkDataIsWhatTheChunkHolds) {
    const Bytes input =
        concat(file_with_chunks("F", 30,
                                {{9, kAbcStream}, {9, concat(kAbcStream, {0})}, {12, kAbcStream}}),
               file_with_chunks("G", 9, {{9, Bytes(kAbcStream.begin(), kAbcStream.end() - 2)}}));
    cv::PushReader reader;
    std::span<const std::uint8_t> in(input);
    std::vector<EventRecord> chunks;
    for (;;) {
        const cv::Event e = reader.next(in);
        if (e.kind == EventKind::need_input) {
            reader.end_input();
            continue;
        }
        if (e.kind == EventKind::chunk) {
            if (e.chunk->stored) {
                EXPECT_EQ(e.chunk->data.data(), e.chunk->stored_bytes.data());
            }
            EXPECT_EQ(e.chunk->sound(), e.chunk->decode.delivered == 9 && e.chunk->osize == 9);
            chunks.push_back(cv::archivecheck::record(e, reader.offset()));
        }
        if (e.kind == EventKind::end || e.kind == EventKind::error) break;
    }
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_TRUE(chunks[0].stored);
    EXPECT_EQ(chunks[0].data, kAbcStream);
    EXPECT_EQ(chunks[1].data, cvtest::to_bytes("abcabcabc"));
    EXPECT_EQ(chunks[1].file_offset, 9u);
    // Short: the last 3 bytes of the chunk are unknown and not handed out.
    EXPECT_EQ(chunks[2].data, cvtest::to_bytes("abcabcabc"));
    EXPECT_EQ(chunks[2].delivered, 9u);
    // Cut inside the copy: the copy is lost with its token.
    EXPECT_EQ(chunks[3].data, cvtest::to_bytes("abc"));
    EXPECT_EQ(chunks[3].explode_result, cv::EXPLODE_TRUNCATED);
}

// Passing over data or not decoding it changes nothing but the data, and a
// reader that passes over a chunk that would overflow goes on past it.
TEST(Reader, SkippingOrNotDecodingKeepsTheFraming) {
    const Bytes overflow =
        concat(file_with_chunks("F", 1000000, {{1000000, overflowing_stream()}}),
               cvtest::build_packed_file({{.meta = {.name = "LATER"}, .data = text(10)}}));
    for (const Bytes& input : {sound_tree(), overflow}) {
        const auto full = push_events(input.data(), input.size(), {});
        const auto skipped = push_events(input.data(), input.size(), {}, {.skip_data = true});
        const auto raw = push_events(input.data(), input.size(), {}, {.decode = false});
        EXPECT_EQ(cv::archivecheck::compare_without_data(full, skipped, false, "skip"), "");
        EXPECT_EQ(cv::archivecheck::compare_without_data(full, raw, true, "raw"), "");
        EXPECT_EQ(kinds(skipped).back(), '.');
        for (const auto& e : skipped) EXPECT_TRUE(e.stored_bytes.empty() && e.data.empty());
        for (const auto& e : raw)
            if (e.kind == EventKind::chunk) {
                EXPECT_EQ(e.stored_bytes.size(), static_cast<std::size_t>(e.csize));
            }
    }
}

// The path is fname up to its NUL, trimmed exactly as the unpacker's own
// stripcr trims it, for every short name made of a letter, CR and LF.
TEST(Reader, TrimmedNameIsWhatStripcrLeaves) {
    std::vector<std::string> names = {""};
    for (std::size_t from = 0; names.back().size() < 5; from++)
        for (const char c : {'a', '\r', '\n'}) names.push_back(names[from] + c);
    for (const auto& name : names) {
        char buf[cv::FNAME_SIZE] = {};
        std::copy(name.begin(), name.end(), buf);
        cv::stripcr(buf);
        EXPECT_EQ(cv::trimmed_name(name), std::string(buf)) << testing::PrintToString(name);
    }
}

// The decoder writes no more than osize bytes and no byte the stream did not
// deliver: what lies beyond stays as it was (ASan guards the buffer's end).
TEST(DecodeChunk, WritesOnlyWhatTheStreamDeliversUpToOsize) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE);
    struct Case {
        const char* what;
        Bytes stored;
        std::int32_t osize;
        std::uint64_t delivered;
        std::string written;
    } cases[] = {
        {"stored, though a stream", kAbcStream, 9, 9,
         std::string(kAbcStream.begin(), kAbcStream.end())},
        {"expands to osize", concat(kAbcStream, {0}), 9, 9, "abcabcabc"},
        {"expands to more", kAbcStream, 5, 9, "abcab"},
        {"expands to less", kAbcStream, 12, 9, "abcabcabc"},
        {"expands to nothing", {0, 6, 0x01, 0xFF, 0}, 7, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(c.osize) + 16, 0xEE);
        const cv::ChunkDecode d = cv::decode_chunk(c.stored, c.osize, out.data(), work.data());
        EXPECT_EQ(d.delivered, c.delivered) << c.what;
        EXPECT_EQ(d.stored, c.stored.size() == static_cast<std::size_t>(c.osize)) << c.what;
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.written.size())),
                  c.written)
            << c.what;
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(c.written.size()), out.end(),
                                [](std::uint8_t b) { return b == 0xEE; }))
            << c.what << ": bytes written past what was delivered";
    }
    // A stream that expands too far is cut off past the limit: it goes on only
    // with the 2048 bytes of input the engine holds (655 copies), not to its
    // end at 5,180,001 bytes.
    const Bytes stream = overflowing_stream(10000);
    std::vector<std::uint8_t> out(1000);
    const cv::ChunkDecode d = cv::decode_chunk(stream, 1000, out.data(), work.data());
    EXPECT_TRUE(d.overflow());
    EXPECT_LT(d.delivered, 1000000u + 4096u + 655u * 518u + 518u);
}

// --- the pull reader -------------------------------------------------------------

namespace {

// A packed file with chunks large enough that the pull reader reads them
// straight into the machine's buffer.
Bytes large_tree() {
    return cvtest::build_packed_file(
        {{.meta = {.name = "D", .is_directory = true}, .raw_eas = kEas},
         {.meta = {.name = "D\\BIG.TXT"}, .data = text(300000), .raw_eas = kEas},
         {.meta = {.name = "D\\NOISE"}, .data = noise(200000)},
         {.meta = {.name = "SMALL"}, .data = text(5)}},
        {.chunk_size = 100000});
}

}  // namespace

// Over a pipe, written to in odd pieces while it is read, the pull reader
// hands out what the push reader does given the bytes whole.
TEST(PullReader, PipeGivesTheEventsOfAWholeDelivery) {
    const Bytes packed = large_tree();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        for (std::size_t at = 0, k = 1; at < packed.size(); at += k, k = k * 7 % 9001 + 1)
            if (write(p[1], packed.data() + at, std::min(k, packed.size() - at)) < 0) break;
        close(p[1]);
    });
    const auto pulled = cv::archivecheck::pull_events(p[0]);
    writer.join();
    close(p[0]);
    EXPECT_EQ(first_difference(pulled, push_events(packed.data(), packed.size(), {})), "");
    EXPECT_EQ(kinds(pulled), "EAXECCCAXECCXECX.");
}

// A stream that has read ahead: the reader goes on from the stream's
// position.
TEST(PullReader, StartsAtTheStreamsPosition) {
    const Bytes packed = large_tree();
    const Bytes junk(100, 'j');
    const auto want = push_events(packed.data(), packed.size(), {});
    cvtest::TempDir dir;
    cvtest::write_file(dir / "f.cvp", concat(junk, packed));
    {
        std::FILE* f = std::fopen((dir / "f.cvp").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char skip[100];
        ASSERT_EQ(std::fread(skip, 1, sizeof skip, f), sizeof skip);
        cv::ArchiveReader reader(f);
        std::vector<EventRecord> got;
        for (cv::Event e; e.kind != EventKind::end && e.kind != EventKind::error;) {
            e = reader.next();
            got.push_back(cv::archivecheck::record(e, reader.offset()));
        }
        EXPECT_EQ(first_difference(got, want), "") << "file";
        std::fclose(f);
    }
}

namespace {

// Bytes this process has read through read(2) and its kin so far.
long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

}  // namespace

// Passing over data, the reader of a file seeks instead of reading; a seek
// cannot run past the end unnoticed: the cut is found where it is.
TEST(PullReader, SkipsDataBySeekingAndStillFindsTheCut) {
    const Bytes packed =
        cvtest::build_packed_file({{.meta = {.name = "A"}, .data = noise(3000000, 1)},
                                   {.meta = {.name = "B"}, .data = noise(2500000, 2)}},
                                  {.chunk_size = 1000000, .compress = false});
    cvtest::TempDir dir;
    const std::string path = dir / "big.cvp";
    // Whole, and cut 500,000 bytes into the data of B's second chunk, far
    // past what a read-ahead holds.
    const std::size_t b_chunk2_data = 3000332 + 308 + 1000008 + 8;
    for (const std::size_t size : {packed.size(), b_chunk2_data + 500000}) {
        SCOPED_TRACE(size);
        const Bytes file(packed.begin(), packed.begin() + static_cast<long>(size));
        cvtest::write_file(path, file);
        const auto want = push_events(file.data(), file.size(), {}, {.skip_data = true});
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const long long before = bytes_read_so_far();
        const auto got = cv::archivecheck::pull_events(fd, {.skip_data = true});
        const long long read_bytes = bytes_read_so_far() - before;
        close(fd);
        EXPECT_EQ(first_difference(got, want), "");
        if (before >= 0) {
            EXPECT_LT(read_bytes, 200000) << "chunk data was read, not seeked over";
        }
        if (size < packed.size()) {
            EXPECT_EQ(got.back().error_kind, ArchiveErrorKind::chunk_data_truncated);
            EXPECT_EQ(got.back().error_text,
                      "packed file ends 500000 bytes into the 1000000-byte data of chunk 2 of B "
                      "(offset " +
                          std::to_string(b_chunk2_data) + ")");
        } else {
            EXPECT_EQ(kinds(got), "ECCCXECCCX.");
        }
    }
}

// Stored chunks handed out by position are passed over, not read, and lie
// where the event says in the descriptor, also when the reader starts past
// the descriptor's beginning; compressed chunks still come decoded, and a cut
// inside a stored chunk's data is found where it is.
TEST(PullReader, StoredChunksByPositionLieWhereTheySay) {
    const Bytes packed =
        cvtest::build_packed_file({{.meta = {.name = "NOISE"}, .data = noise(2500000)},
                                   {.meta = {.name = "TEXT"}, .data = text(300000)}},
                                  {.chunk_size = 1000000});
    const Bytes junk(100, 'j');
    cvtest::TempDir dir;
    const std::string path = dir / "f.cvp";
    const std::size_t cut = 308 + 1000008 + 8 + 600000;  // into the second chunk's data
    for (const std::size_t size : {packed.size(), cut}) {
        SCOPED_TRACE(size);
        const Bytes file(packed.begin(), packed.begin() + static_cast<long>(size));
        const auto want = push_events(file.data(), file.size(), {});
        cvtest::write_file(path, concat(junk, file));
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char skip[100];
        ASSERT_EQ(std::fread(skip, 1, sizeof skip, f), sizeof skip);
        const long long before = bytes_read_so_far();
        cv::ArchiveReader reader(f, {.stored_by_position = true});
        std::vector<EventRecord> got;
        for (cv::Event e; e.kind != EventKind::end && e.kind != EventKind::error;) {
            e = reader.next();
            got.push_back(cv::archivecheck::record(e, reader.offset()));
        }
        const long long read_bytes = bytes_read_so_far() - before;
        std::size_t placed = 0;
        for (auto& r : got) {
            if (!r.by_position) continue;
            placed++;
            EXPECT_EQ(r.position, junk.size() + r.chunk_offset + 8);
            Bytes there(static_cast<std::size_t>(r.csize));
            ASSERT_EQ(pread(fileno(f), there.data(), there.size(), static_cast<off_t>(r.position)),
                      r.csize);
            r.stored_bytes = r.data = there;
            r.decoded = true;
            r.delivered = static_cast<std::uint64_t>(r.osize);
            r.by_position = false;
            r.position = 0;
        }
        std::fclose(f);
        EXPECT_EQ(placed, size == cut ? 1u : 3u);
        EXPECT_EQ(first_difference(got, want), "");
        if (before >= 0) {
            EXPECT_LT(read_bytes, 200000) << "stored data was read, not seeked over";
        }
    }
}

// A descriptor that cannot be read gives an error event, not a crash or an
// end: a directory here.
TEST(PullReader, ReadErrorIsAnErrorEvent) {
    cvtest::TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto got = cv::archivecheck::pull_events(fd);
    close(fd);
    ASSERT_EQ(kinds(got), "!");
    EXPECT_EQ(got[0].error_kind, ArchiveErrorKind::read_failed);
    EXPECT_EQ(got[0].error_entry, -1);
    EXPECT_EQ(got[0].error_text, std::string("read error at offset 0: ") + std::strerror(EISDIR));
    EXPECT_EQ(cv::fault_of(ArchiveErrorKind::read_failed), cv::ArchiveFault::read_error);
}

// --- the writer -------------------------------------------------------------------

namespace {

using WrittenEntry = cvtest::PackEntry;

std::vector<WrittenEntry> sample_entries() {
    std::vector<WrittenEntry> e;
    e.push_back({.meta = {.name = "DOCS",
                          .is_directory = true,
                          .fyear = 46,
                          .fmonth = 12,
                          .fday = 22,
                          .eas = kEaItems}});
    e.push_back(
        {.meta =
             {.name = "DOCS\\TEXT.TXT", .fattr = 0x21, .fhour = 23, .ftwosec = 29, .eas = kEaItems},
         .data = text(70001)});
    e.push_back({.meta = {.name = "NOISE.BIN"}, .data = noise(9000)});
    e.push_back({.meta = {.name = "ZEROS"}, .data = Bytes(8192, 0)});
    e.push_back({.meta = {.name = "EMPTY.DAT", .eas = kEaItems}});
    e.push_back({.meta = {.name = std::string(259, 'L')}, .data = text(1)});
    return e;
}

}  // namespace

// What goes in comes back out, under every chunk size and compression
// setting, with every chunk cut as promised.
TEST(Writer, EntriesReadBackExactly) {
    const auto entries = sample_entries();
    const cv::WriterOptions settings[] = {
        {.chunk_size = 65536},
        {.chunk_size = 1, .compress = false},
        {.chunk_size = 4096, .implode = {.litmode = 1, .dictbits = 4, .level = 1}},
        {.chunk_size = 8192, .implode = {.litmode = 0, .dictbits = 5, .level = 9}},
        {.chunk_size = 1000000, .implode = {.level = 3}},
        {.chunk_size = 3000, .compress = false, .threads = 3},
    };
    for (const auto& o : settings) {
        SCOPED_TRACE(o.chunk_size);
        std::vector<WrittenEntry> these = entries;
        if (o.chunk_size == 1) these[1].data.resize(3000);  // a chunk per byte is slow
        Bytes packed;
        cv::ArchiveWriter w(cv::sink_to_vector(packed), o);
        std::size_t accepted = 0;
        ASSERT_TRUE(cv::archivecheck::write_entries(w, these, 777, accepted)) << w.error();
        EXPECT_EQ(w.bytes_written(), packed.size());
        EXPECT_EQ(cv::archivecheck::compare_read_back(packed, these, o), "");
    }
}

// Equal sizes mark a stored chunk, so a chunk whose stream comes out exactly
// as long as its bytes must be kept stored: kept compressed, it would read
// back as the stream's bytes.  Small random inputs hit that size now and then.
TEST(Writer, ChunkThatCompressesToItsOwnSizeIsKeptStored) {
    const cv::WriterOptions o{.chunk_size = 65536};
    // Short texts of a few letters (one in twenty or so qualifies).
    Bytes data;
    std::uint32_t state = 1;
    for (int tries = 0; tries < 2000 && data.empty(); tries++) {
        const auto next = [&state] { return (state = state * 1103515245 + 12345) >> 16; };
        Bytes candidate(1 + next() % 64);
        const std::uint32_t letters = 1 + next() % 8;
        for (auto& b : candidate) b = static_cast<std::uint8_t>('a' + next() % letters);
        if (cv::implode(candidate.data(), candidate.size(), o.implode).size() == candidate.size())
            data = candidate;
    }
    ASSERT_FALSE(data.empty()) << "no input compresses to its own size";
    const std::vector<WrittenEntry> entries = {{.meta = {.name = "EVEN.BIN"}, .data = data}};
    Bytes packed;
    cv::ArchiveWriter w(cv::sink_to_vector(packed), o);
    std::size_t accepted = 0;
    ASSERT_TRUE(cv::archivecheck::write_entries(w, entries, 777, accepted)) << w.error();
    EXPECT_EQ(cv::archivecheck::compare_read_back(packed, entries, o), "");
    const Bytes chunk(packed.begin() + cv::PACKHDR_SIZE + cv::CHUNK_FRAME_SIZE, packed.end());
    EXPECT_EQ(chunk, data);
}

// Chunks compressed side by side come out as the same bytes as on one thread.
TEST(Writer, ThreadsWriteTheSameBytes) {
    std::vector<WrittenEntry> entries;
    for (int i = 0; i < 30; i++)
        entries.push_back({.meta = {.name = "F" + std::to_string(i)},
                           .data = i % 3 == 0 ? noise(5000 + i * 997, i) : text(3000 + i * 4001)});
    Bytes first;
    for (const int threads : {1, 2, 4, 7}) {
        Bytes packed;
        cv::ArchiveWriter w(cv::sink_to_vector(packed), {.chunk_size = 4096, .threads = threads});
        std::size_t accepted = 0;
        ASSERT_TRUE(cv::archivecheck::write_entries(w, entries, 10000, accepted)) << w.error();
        if (threads == 1)
            first = packed;
        else
            EXPECT_EQ(packed, first) << threads << " threads";
    }
    EXPECT_EQ(cv::archivecheck::compare_read_back(first, entries, {.chunk_size = 4096}), "");
}

// What the writer refuses: the call fails and says why, every later call
// fails, and nothing more reaches the sink.
TEST(Writer, RefusesWhatTheFormatCannotHold) {
    using W = cv::ArchiveWriter;
    struct Case {
        const char* what;
        cv::WriterOptions options;
        std::function<bool(W&)> calls;  // the calls up to and including the refused one
        std::string why;
        bool options_refused = false;  // then no call at all succeeds
    } cases[] = {
        {"empty name", {}, [](W& w) { return w.add_directory({.name = ""}); }, "name is empty"},
        {"name of 260 bytes",
         {},
         [](W& w) { return w.begin_file({.name = std::string(260, 'n'), .fsize = 0}); },
         "is 260 bytes, more than 259"},
        {"name with a NUL",
         {},
         [](W& w) { return w.add_directory({.name = std::string("A\0B", 3)}); },
         "holds a NUL"},
        {"size below 0",
         {},
         [](W& w) { return w.begin_file({.name = "NEG", .fsize = -1}); },
         "has a size below 0"},
        {"EA block above the limit",
         {},
         [](W& w) {
             return w.add_directory(
                 {.name = "D",
                  .eas = std::vector<cv::Fea2Item>(16, {.name = "N", .value = Bytes(65535)})});
         },
         "bytes, more than 1000000"},
        {"EA that cannot be stored",
         {},
         [](W& w) {
             return w.add_directory({.name = "D", .eas = {{.name = std::string(256, 'E')}}});
         },
         "cannot be stored: an EA name of 256 bytes, more than 255"},
        {"bytes beyond the size",
         {},
         [](W& w) {
             return w.begin_file({.name = "F", .fsize = 3}) && w.write(Bytes(2, 'a')) &&
                    w.write(Bytes(2, 'b'));
         },
         "given more than its 3 bytes"},
        {"file ended short",
         {.threads = 2},
         [](W& w) {
             return w.begin_file({.name = "F", .fsize = 3}) && w.write(Bytes(2, 'a')) &&
                    w.end_file();
         },
         "ended after 2 of its 3 bytes"},
        {"finished inside a file",
         {},
         [](W& w) { return w.begin_file({.name = "F", .fsize = 3}) && w.finish(); },
         "was not ended"},
        {"entry inside a file",
         {},
         [](W& w) {
             return w.begin_file({.name = "F", .fsize = 3}) && w.add_directory({.name = "D"});
         },
         "begun before file F was ended"},
        {"bytes outside a file", {}, [](W& w) { return w.write(Bytes(1, 'a')); }, "outside a file"},
        {"chunk size 0",
         {.chunk_size = 0},
         [](W& w) { return w.add_directory({.name = "D"}); },
         "chunk size 0",
         true},
        {"level 10",
         {.implode = {.level = 10}},
         [](W& w) { return w.add_directory({.name = "D"}); },
         "level 10",
         true},
    };
    for (const auto& c : cases) {
        Bytes packed;
        W w(cv::sink_to_vector(packed), c.options);
        EXPECT_EQ(w.add_directory({.name = "BEFORE"}), !c.options_refused) << c.what;
        const std::uint64_t before = w.bytes_written();
        EXPECT_FALSE(c.calls(w)) << c.what;
        EXPECT_NE(w.error().reason.find(c.why), std::string::npos) << c.what << ": " << w.error();
        const std::uint64_t at_failure = w.bytes_written();
        EXPECT_FALSE(w.add_directory({.name = "AFTER"})) << c.what;
        EXPECT_FALSE(w.finish()) << c.what;
        EXPECT_EQ(w.bytes_written(), at_failure) << c.what;
        EXPECT_EQ(packed.size(), at_failure) << c.what;
        EXPECT_GE(at_failure, before) << c.what;
    }
}

// A sink that fails stops the writer with the sink's reason; on one thread
// and on several.
TEST(Writer, SinkFailureStopsTheWriter) {
    for (const int threads : {1, 3}) {
        std::size_t taken = 0;
        cv::ArchiveWriter w(
            [&](std::span<const std::uint8_t> b, cv::Error& why) {
                if (taken + b.size() > 20000) {
                    why = cv::refusal(ENOSPC, "disk full");
                    return false;
                }
                taken += b.size();
                return true;
            },
            {.chunk_size = 1000, .compress = false, .threads = threads});
        bool ok = w.begin_file({.name = "F", .fsize = 50000});
        for (int i = 0; ok && i < 50; i++) ok = w.write(Bytes(1000, 'x'));
        ok = ok && w.end_file() && w.finish();
        EXPECT_FALSE(ok) << threads;
        EXPECT_EQ(w.error().reason, "cannot write the packed file: disk full") << threads;
        EXPECT_EQ(w.error().err, ENOSPC) << threads;
        EXPECT_EQ(w.bytes_written(), taken) << threads;
        EXPECT_FALSE(w.finish());
    }
    // The descriptor sink says what write(2) said.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    cv::ArchiveWriter w(cv::sink_to_fd(full));
    EXPECT_FALSE(w.add_directory({.name = "D"}));
    EXPECT_EQ(w.error().reason,
              std::string("cannot write the packed file: ") + std::strerror(ENOSPC));
    EXPECT_EQ(w.error().err, ENOSPC);
    close(full);
}

// The descriptor sink writes everything, also through a pipe that takes it
// in pieces.
TEST(Writer, DescriptorSinkWritesEverything) {
    const auto entries = sample_entries();
    Bytes want;
    {
        cv::ArchiveWriter w(cv::sink_to_vector(want));
        std::size_t accepted = 0;
        ASSERT_TRUE(cv::archivecheck::write_entries(w, entries, 5000, accepted));
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::thread reader([&] { got = read_all(p[0]); });
    {
        cv::ArchiveWriter w(cv::sink_to_fd(p[1]));
        std::size_t accepted = 0;
        EXPECT_TRUE(cv::archivecheck::write_entries(w, entries, 5000, accepted)) << w.error();
    }
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(got, std::string(want.begin(), want.end()));
}
