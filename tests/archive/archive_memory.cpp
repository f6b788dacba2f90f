// How much memory the archive reader and writer take, counted by an operator
// new of this program's own (a program apart, so that no other test runs
// under it): the reader's buffers stay within their bound whatever sizes a
// packed file claims, are the same for a byte at a time as for the whole, and
// do not grow with the number of entries; the writer streams.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "cv/explode.h"
#include "support/corpora.h"
#include "support/packbuild.h"

namespace {

std::atomic<long long> live{0}, peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const long long now = live += static_cast<long long>(malloc_usable_size(p));
    for (long long seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    live -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

// The most memory taken at once while fn runs, beyond what was taken before.
template <class Fn>
long long peak_during(Fn fn) {
    const long long base = live;
    peak = base;
    fn();
    return peak - base;
}

}  // namespace

void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

using cvtest::Bytes;

namespace {

// One chunk's stored and decoded bytes, an EA block in the stored bytes'
// buffer, the explode work area, and a little for names and bookkeeping.
constexpr long long kReaderBound = 2LL * 1000000 + 40000 + 16384;

// Reads with a push reader, in pieces of `piece` bytes (0: whole), keeping
// nothing of what it hands out; returns the last event's kind.
cv::EventKind read_through(const Bytes& input, std::size_t piece, cv::ReaderOptions options = {}) {
    cv::PushReader reader(options);
    std::size_t at = 0;
    std::span<const std::uint8_t> in;
    for (;;) {
        const cv::Event e = reader.next(in);
        if (e.kind == cv::EventKind::end || e.kind == cv::EventKind::error) return e.kind;
        if (e.kind != cv::EventKind::need_input) continue;
        if (at == input.size()) {
            reader.end_input();
            continue;
        }
        const std::size_t k = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
        in = {input.data() + at, k};
        at += k;
    }
}

// The largest a file may claim: a compressed chunk of 999,999 stored bytes
// that would expand to 1,000,000, then an EA block of 1,000,000 bytes.
Bytes largest_claims() {
    Bytes stream = {0x00, 0x06, 0xC2, 0x88, 0x19, 0xAB, 0x0B, 0x01, 0xFF};
    stream.resize(999999, 0);
    cvtest::Header h = cvtest::make_header({.meta = {.name = "BIG"}});
    cvtest::set_word(h, cv::OFF_FSIZE, 1000000);
    cvtest::set_word(h, cv::OFF_FEASIZE, 1000000);
    Bytes out;
    cvtest::append_header(out, h);
    cvtest::append_chunk(out, 1000000, 999999, stream);
    out.resize(out.size() + 1000000, 0);
    return out;
}

}  // namespace

// Whatever sizes a packed file claims, the reader holds at most one chunk's
// stored and decoded bytes, an EA block and a work area, and exactly as much
// given a byte at a time as given everything at once.
TEST(ArchiveMemory, ReaderStaysWithinItsBoundHoweverTheBytesArrive) {
    // Claims with nothing behind them: an EA block of 1,000,000 bytes, and a
    // chunk of 1,000,000, each with 10 bytes given.
    Bytes hollow_ea, hollow_chunk;
    cvtest::Header h = cvtest::make_header({.meta = {.name = "E"}});
    cvtest::set_word(h, cv::OFF_FEASIZE, 1000000);
    cvtest::append_header(hollow_ea, h);
    hollow_ea.resize(hollow_ea.size() + 10);
    h = cvtest::make_header({.meta = {.name = "C"}});
    cvtest::set_word(h, cv::OFF_FSIZE, 1000000);
    cvtest::append_header(hollow_chunk, h);
    cvtest::append_chunk(hollow_chunk, 1000000, 1000000, Bytes(10, 'c'));
    const Bytes claims = largest_claims();
    for (const Bytes* input : {&claims, &std::as_const(hollow_ea), &std::as_const(hollow_chunk)}) {
        cv::EventKind last_whole{}, last_bytewise{};
        const long long whole = peak_during([&] { last_whole = read_through(*input, 0); });
        const long long bytewise = peak_during([&] { last_bytewise = read_through(*input, 1); });
        EXPECT_EQ(last_whole, input == &claims ? cv::EventKind::end : cv::EventKind::error);
        EXPECT_EQ(last_bytewise, last_whole);
        EXPECT_LE(whole, kReaderBound);
        EXPECT_EQ(bytewise, whole) << "a byte at a time takes other memory than whole";
    }
    // The count does see the buffers: the largest claims fill the bound.
    EXPECT_GT(peak_during([&] { read_through(claims, 0); }), 2LL * 1000000);
}

// The reader's memory does not grow with the number of entries or chunks.
TEST(ArchiveMemory, ReaderDoesNotGrowWithTheArchive) {
    std::vector<cvtest::PackEntry> entries;
    for (int i = 0; i < 2000; i++)
        entries.push_back(
            {.meta = {.name = "DIR\\FILE" + std::to_string(i) + ".TXT"},
             .data = cvtest::to_bytes(std::string(900, static_cast<char>('a' + i % 26)) +
                                      std::to_string(i)),
             .raw_eas = Bytes(40, static_cast<std::uint8_t>(i))});
    const Bytes many = cvtest::build_packed_file(entries, {.chunk_size = 500});
    entries.resize(1);
    const Bytes one = cvtest::build_packed_file(entries, {.chunk_size = 500});
    const long long for_one = peak_during([&] { read_through(one, 0); });
    const long long for_many = peak_during([&] { read_through(many, 4096); });
    EXPECT_LE(for_many, for_one + 1024) << "one entry: " << for_one;
}

// Salvaging, the reader holds besides an EA block apart and the search's
// window (what it held before the damage, and the look past it), and at
// most once more that window, swapped with the bytes given back to read
// again.
constexpr long long kSalvageBound =
    kReaderBound + 1000000 + 2 * (2LL * 1000000 + 2 * 308 + 263168 + 596 + 1024);

// Salvaging through the largest claims followed by garbage, through garbage,
// zeros and header-shaped patterns, the reader stays within that bound, takes
// as much a byte at a time as given everything, and no more for eight times
// the input.
TEST(ArchiveMemory, SalvageStaysWithinItsBound) {
    Bytes after_claims = largest_claims();
    const Bytes junk = cvtest::noise(300000, 3);
    after_claims.insert(after_claims.end(), junk.begin(), junk.end());
    const auto fakes = [](int n) {
        Bytes b = {0xFF};
        for (int i = 0; i < n; i++) {
            cvtest::Header h = cvtest::make_header({.meta = {.name = "FAKE.TXT"}});
            cvtest::set_word(h, cv::OFF_FSIZE, 1000);
            cvtest::append_header(b, h);
        }
        return b;
    };
    const std::vector<std::pair<Bytes, Bytes>> inputs = {
        {after_claims, after_claims},
        {cvtest::noise(1 << 20, 5), cvtest::noise(8 << 20, 5)},
        {Bytes(1 << 20, 0), Bytes(8 << 20, 0)},
        {fakes(3400), fakes(27000)}};
    const cv::ReaderOptions salvage{.salvage = true};
    for (const auto& pair : inputs) {
        const Bytes& small = pair.first;
        const Bytes& large = pair.second;
        const long long whole = peak_during([&] { read_through(small, 0, salvage); });
        const long long bytewise = peak_during([&] { read_through(small, 1, salvage); });
        const long long eight = peak_during([&] { read_through(large, 65536, salvage); });
        EXPECT_LE(whole, kSalvageBound);
        EXPECT_EQ(bytewise, whole) << "a byte at a time takes other memory than whole";
        EXPECT_LE(eight, whole + 1024) << "more input, more memory";
    }
    // The count sees the window: past the largest claims it holds them.
    EXPECT_GT(peak_during([&] { read_through(after_claims, 0, salvage); }), 4LL * 1000000);
}

// The pull reader adds its read-ahead block and nothing that grows.
TEST(ArchiveMemory, PullReaderStaysWithinTheBoundPlusItsBlock) {
    const Bytes claims = largest_claims();
    const int fd = memfd_create("claims", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, claims.data(), claims.size()), static_cast<ssize_t>(claims.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    const long long used = peak_during([&] {
        cv::ArchiveReader reader(fd);
        for (cv::Event e; e.kind != cv::EventKind::end && e.kind != cv::EventKind::error;)
            e = reader.next();
    });
    close(fd);
    EXPECT_LE(used, kReaderBound + 65536 + 4096);
}

// The writer streams: whatever the archive's size, it holds no more than its
// window of chunks (three per thread, and the one being filled), each with
// its plain and its packed bytes, and each thread's compressor at work.
TEST(ArchiveMemory, WriterStreams) {
    Bytes chunk(65536);
    for (std::size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<std::uint8_t>("entries of a packed file"[i % 24] ^ (i >> 9));
    const cv::ImplodeOptions level1{.level = 1};
    const long long compressor =
        peak_during([&] { (void)cv::implode(chunk.data(), chunk.size(), level1); });
    constexpr int kChunks = 300;
    for (const int threads : {1, 3}) {
        std::uint64_t out = 0;
        const long long used = peak_during([&] {
            cv::ArchiveWriter w(
                [&](std::span<const std::uint8_t> b, cv::Error&) {
                    out += b.size();
                    return true;
                },
                {.chunk_size = chunk.size(), .implode = level1, .threads = threads});
            bool ok = w.begin_file(
                {.name = "F", .fsize = static_cast<std::int32_t>(chunk.size() * kChunks)});
            for (int i = 0; ok && i < kChunks; i++) ok = w.write(chunk);
            EXPECT_TRUE(ok && w.end_file() && w.finish()) << w.error();
        });
        EXPECT_GT(out, kChunks * std::uint64_t{cv::CHUNK_FRAME_SIZE});  // every chunk went out
        const long long window = 3LL * threads + 2;
        const long long bound =
            window * (2 * static_cast<long long>(chunk.size()) + 4096) + threads * compressor;
        EXPECT_LE(used, bound) << threads << " threads";
        EXPECT_LT(bound, static_cast<long long>(chunk.size()) * kChunks / 4);
    }
}

// The reader that decodes on several threads reads ahead only within its
// bound: what it holds (stored and decoded bytes of the chunks ahead, and
// rooms kept for reuse, up to a quarter of the bound) stays near the bound beside
// one chunk, the pull reader's own buffers and a work area a thread, however
// large the archive, and whether the caller keeps up or not.
TEST(ArchiveMemory, ParallelReaderReadsAheadWithinItsBound) {
    const Bytes text = cvtest::text_corpus(1 << 20);
    std::vector<cvtest::PackEntry> entries;
    for (int i = 0; i < 12; i++)
        entries.push_back({.meta = {.name = "F" + std::to_string(i)}, .data = text});
    const Bytes packed = cvtest::build_packed_file(entries, {.chunk_size = 65536});
    const std::uint64_t decoded = 12ull * text.size();
    const int fd = memfd_create("packed", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
    constexpr std::size_t kMemory = 512u << 10;
    constexpr int kThreads = 4;
    for (const bool slow : {false, true}) {
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::uint64_t seen = 0;
        const long long used = peak_during([&] {
            cv::ParallelReader reader(
                fd, {}, {.threads = kThreads, .memory = kMemory, .worth_a_thread = 0});
            for (cv::Event e; e.kind != cv::EventKind::end && e.kind != cv::EventKind::error;) {
                e = reader.next();
                if (e.kind == cv::EventKind::chunk) seen += e.chunk->data.size();
                if (slow) usleep(200);  // the threads run far ahead of the caller
            }
        });
        EXPECT_EQ(seen, decoded);
        // A chunk's rooms for stored and decoded bytes; the pull reader, which
        // does not decode, holds its read-ahead block and one chunk's bytes.
        const long long chunk = 2 * (65536 + 4096);
        const long long pull = 65536 + 4096 + 65536;
        const long long bound = 5 * static_cast<long long>(kMemory) / 4 + 2 * chunk + pull +
                                (kThreads + 1) * static_cast<long long>(cv::EXPLODE_WORK_SIZE) +
                                65536;
        EXPECT_LE(used, bound) << (slow ? "a slow caller" : "a quick caller");
        // The bound is well below what the whole archive would take.
        EXPECT_LT(bound, static_cast<long long>(packed.size() + decoded) / 4);
    }
    close(fd);
}
