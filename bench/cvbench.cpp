// Measures the explode engine and the compressor against their peers on
// corpora built from files every Debian machine has.  Input is cut into
// chunks the way a packed file cuts a file, each compressed as a stream of
// its own, the peers' too.  Every comparison is printed as the time ratio
// ours / peer, measured in the same run with the two timed in turn.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs.h"
#include "corpus.h"
#include "harness.h"
#include "programs.h"

namespace bench {
namespace {

// A decoding run decodes the whole corpus this many times, so that one timed
// run lasts long enough for the clock.
constexpr int DECODE_PASSES = 4;
constexpr int DECODE_ROUNDS = 21;
constexpr int COMPRESS_ROUNDS = 5;
constexpr int OUR_DEFAULT_LEVEL = 6;
// Levels of the peers whose decoders ours is measured against; zstd's level
// is chosen per corpus for a compressed size nearest ours.
constexpr int ZLIB_LEVEL = 6;
constexpr int LIBDEFLATE_LEVEL = 6;

std::string percent(std::size_t part, std::size_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * static_cast<double>(part) / whole);
    return buf;
}

// The zstd level, among -7 to 12, whose streams come nearest ours in size.
int zstd_level_near(const std::vector<Bytes>& chunks, std::size_t ours) {
    int best = 1;
    std::size_t best_gap = SIZE_MAX;
    for (int level = -7; level <= 12; ++level) {
        if (level == 0) continue;  // 0 means the default level, 3
        const std::size_t size = total_size(compress_all(*zstd_codec(level), chunks));
        const std::size_t gap = size > ours ? size - ours : ours - size;
        if (gap < best_gap) best = level, best_gap = gap;
    }
    return best;
}

void bench_decoding(const Corpus& c) {
    const std::vector<Bytes> chunks = chunks_of(c.data);
    const std::size_t n = c.data.size();
    std::unique_ptr<Codec> ours[] = {our_codec(OUR_DEFAULT_LEVEL, Engine::callback),
                                     our_codec(OUR_DEFAULT_LEVEL, Engine::buffer)};
    const std::vector<Bytes> our_streams = compress_all(*ours[0], chunks);
    const std::size_t our_size = total_size(our_streams);
    std::unique_ptr<Codec> peers[] = {zlib_codec(ZLIB_LEVEL), libdeflate_codec(LIBDEFLATE_LEVEL),
                                      zstd_codec(zstd_level_near(chunks, our_size))};
    std::vector<std::vector<Bytes>> peer_streams;
    for (auto& p : peers) peer_streams.push_back(compress_all(*p, chunks));

    std::printf("\n%s: decoding %zu bytes in %zu chunks; ours (level %d) %zu bytes (%s)",
                c.name.c_str(), n, chunks.size(), OUR_DEFAULT_LEVEL, our_size,
                percent(our_size, n).c_str());
    for (std::size_t i = 0; i < std::size(peers); ++i)
        std::printf(", %s %zu (%s)", peers[i]->name().c_str(), total_size(peer_streams[i]),
                    percent(total_size(peer_streams[i]), n).c_str());
    std::printf("\n");

    // Every decoder must give the corpus back before it is timed.
    Bytes out(n);
    std::vector<Task> tasks;
    auto add = [&](Codec& codec, const std::vector<Bytes>& streams) {
        std::fill(out.begin(), out.end(), 0);
        decode_all(codec, streams, out);
        if (out != c.data) fail(codec.name() + " output differs from the input");
        tasks.push_back({codec.name(), [&codec, &streams, &out] {
                             for (int p = 0; p < DECODE_PASSES; ++p)
                                 decode_all(codec, streams, out);
                         }});
    };
    for (auto& o : ours) add(*o, our_streams);
    for (std::size_t i = 0; i < std::size(peers); ++i) add(*peers[i], peer_streams[i]);
    const std::vector<double> t = median_seconds(tasks, DECODE_ROUNDS);
    for (std::size_t o = 0; o < std::size(ours); ++o)
        for (std::size_t p = 0; p < std::size(peers); ++p)
            print_comparison("decode " + c.name, tasks[o].name, t[o], tasks[2 + p].name, t[2 + p],
                             DECODE_PASSES * n);
    // The engine at least 1.1 times libdeflate's speed on text, 0.9 times on
    // programs: a time ratio of at most 1 / 1.1 and 1 / 0.9.
    const double speed = c.name == "text" ? 1.1 : 0.9;
    print_bar("decode " + c.name + ": " + tasks[1].name + " / " + tasks[3].name + " (time)",
              t[1] / t[3], 1 / speed, "x");
}

// A scratch file that is removed when it goes out of scope.
class TempFile {
  public:
    TempFile() {
        char tmpl[] = "/tmp/cvbench-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) fail("mkstemp");
        close(fd);
        path_ = tmpl;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    std::size_t size() const {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

  private:
    std::string path_;
};

void bench_compression(const Corpus& c) {
    const std::vector<Bytes> chunks = chunks_of(c.data);
    const std::size_t n = c.data.size();
    std::printf("\n%s: compressing %zu bytes in %zu chunks\n", c.name.c_str(), n, chunks.size());

    // zlib at levels 1, 6 and 9, ours at every level, and gzip -6 as a
    // command on the whole corpus as one file (start-up included).
    std::vector<Task> tasks;
    std::vector<std::size_t> sizes;
    std::vector<std::unique_ptr<Codec>> codecs;
    for (const int zl : {1, 6, 9}) codecs.push_back(zlib_codec(zl));
    for (int level = 1; level <= 9; ++level) codecs.push_back(our_codec(level, Engine::buffer));
    for (auto& codec : codecs) {
        sizes.push_back(total_size(compress_all(*codec, chunks)));
        tasks.push_back({codec->name(), [&codec, &chunks] { compress_all(*codec, chunks); }});
    }
    TempFile input, output;
    {
        std::ofstream f(input.path(), std::ios::binary);
        f.write(reinterpret_cast<const char*>(c.data.data()),
                static_cast<std::streamsize>(c.data.size()));
        if (!f) fail("cannot write " + input.path());
    }
    tasks.push_back(command_task("gzip -6", {{"gzip", "-6", "-c"}, input.path(), output.path()}));
    const std::vector<double> t = median_seconds(tasks, COMPRESS_ROUNDS);
    const std::size_t gzip_size = output.size();
    const double gzip_s = t.back();

    for (int level = 1; level <= 9; ++level) {
        const std::size_t i = 3 + level - 1;
        const std::size_t z = level <= 3 ? 0 : level <= 6 ? 1 : 2;
        std::printf(
            "level %d  %-6s %8.1f MB/s  %8zu bytes (%5s)  %-7s %8.1f MB/s  %8zu bytes (%5s)  "
            "time ratio %5.2f  size ratio %5.3f\n",
            level, c.name.c_str(), mb_per_s(n, t[i]), sizes[i], percent(sizes[i], n).c_str(),
            codecs[z]->name().c_str(), mb_per_s(n, t[z]), sizes[z], percent(sizes[z], n).c_str(),
            t[i] / t[z], static_cast<double>(sizes[i]) / sizes[z]);
    }
    // The default level against gzip -6, the mark a packer's default must
    // beat in speed.
    const std::size_t d = 3 + OUR_DEFAULT_LEVEL - 1;
    print_comparison("compress " + c.name, "level " + std::to_string(OUR_DEFAULT_LEVEL), t[d],
                     "gzip -6 (command)", gzip_s, n);
    std::printf("%-16s gzip -6 made %zu bytes (%s) of the whole corpus as one file\n",
                ("compress " + c.name).c_str(), gzip_size, percent(gzip_size, n).c_str());
}

}  // namespace
}  // namespace bench

namespace bench {
namespace {

void bench_engine() {
    const std::vector<Corpus> corpora = standard_corpora();
    for (const auto& c : corpora) {
        std::printf("%s: %zu files, %zu bytes, from %s\n", c.name.c_str(), c.files, c.data.size(),
                    c.from.c_str());
    }
    for (const auto& c : corpora) {
        if (c.data.empty()) {
            std::printf("\n%s: no files found, skipped\n", c.name.c_str());
            continue;
        }
        bench_decoding(c);
    }
    for (const auto& c : corpora)
        if (!c.data.empty()) bench_compression(c);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // "engine" or "programs" runs only that half; nothing, both.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "engine" && only != "programs") {
        std::fprintf(stderr, "usage: cvbench [engine|programs]\n");
        return 2;
    }
    const Machine m = this_machine();
    std::printf("cvbench on %s, %u cores; %s\n", m.cpu.c_str(), m.cores, m.compiler.c_str());
    std::printf(
        "Input cut into %zu-byte chunks, each compressed as a stream of its own (the peers' "
        "too: raw deflate, zstd frames without checksum).\n"
        "Ours: binary literals, 4096-byte dictionary.  Times are medians of %d rounds (decoding: "
        "%d passes over the corpus per round,\n"
        "compressing: %d rounds) with the compared runs taken in turn; MB/s counts uncompressed "
        "bytes (10^6 per MB);\n"
        "time ratio = our time / peer time, below 1 means ours is faster.\n",
        CHUNK, DECODE_ROUNDS, DECODE_PASSES, COMPRESS_ROUNDS);
    if (only != "programs") bench_engine();
    if (only != "engine") bench_programs({CV_BENCH_CVUNPACK, CV_BENCH_CVPACK});
    if (bars_printed() > 0)
        std::printf("\n%d of %d bars met%s\n", bars_printed() - bars_missed(), bars_printed(),
                    bars_missed() == 0 ? "" : " (MISSED ones marked above)");
    return 0;
}
