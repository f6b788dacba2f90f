// Measures the explode engine and the compressor against zlib on corpora
// built from files every Debian machine has: decode rate against inflate,
// and compression rate and size at every level against deflate.  Input is
// cut into chunks the way a packed file cuts a file, each compressed as a
// stream of its own (zlib too: one stream per chunk).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cv/explode.h"
#include "cv/implode.h"

namespace fs = std::filesystem;

namespace cv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t CHUNK = 65536;
constexpr std::size_t CORPUS_CAP = 4u << 20;
constexpr std::size_t BINARY_FILE_CAP = 512u << 10;  // so no one program fills the corpus
constexpr int REPEATS = 5;

struct Corpus {
    std::string name;
    std::string from;  // what went in, for the report
    Bytes data;
    std::size_t files = 0;
};

struct Source {
    std::string root;
    std::string suffix;  // of the file names taken; empty for all
};

// Regular files (not links, so nothing is counted twice) under each root in
// turn, sorted by path, read in that order until the corpus holds CORPUS_CAP
// bytes, at most per_file_cap from each.
Corpus build_corpus(const std::string& name, const std::vector<Source>& sources,
                    std::size_t per_file_cap) {
    std::vector<std::string> paths;
    for (const auto& src : sources) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(src.root, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink() || !it->is_regular_file()) continue;
            const std::string p = it->path().string();
            if (src.suffix.empty() || p.ends_with(src.suffix)) found.push_back(p);
        }
        std::sort(found.begin(), found.end());
        paths.insert(paths.end(), found.begin(), found.end());
    }
    Corpus c{name, "", {}, 0};
    for (const auto& src : sources) {
        c.from += (c.from.empty() ? "" : ", ") + src.root +
                  (src.suffix.empty() ? "/**" : "/**/*" + src.suffix);
    }
    c.from += " (regular files, sorted by path, at most " + std::to_string(per_file_cap) +
              " bytes from each, cut at " + std::to_string(CORPUS_CAP) + " bytes)";
    for (const auto& p : paths) {
        if (c.data.size() >= CORPUS_CAP) break;
        std::ifstream f(p, std::ios::binary);
        Bytes content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::size_t take =
            std::min({content.size(), per_file_cap, CORPUS_CAP - c.data.size()});
        if (take == 0) continue;
        c.data.insert(c.data.end(), content.begin(), content.begin() + take);
        ++c.files;
    }
    return c;
}

std::vector<Bytes> chunks_of(const Bytes& data) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < data.size(); at += CHUNK) {
        const std::size_t n = std::min(CHUNK, data.size() - at);
        out.emplace_back(data.begin() + at, data.begin() + at + n);
    }
    return out;
}

// Seconds of the fastest of REPEATS runs.
double best_time(const std::function<void()>& run) {
    double best = 1e30;
    for (int r = 0; r < REPEATS; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
    }
    return best;
}

double mb_per_s(std::size_t bytes, double seconds) {
    return bytes / seconds / 1e6;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "cvbench: %s\n", what.c_str());
    std::exit(1);
}

// --- zlib, one stream per chunk ---

std::vector<Bytes> deflate_chunks(const std::vector<Bytes>& chunks, int level) {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) fail("deflateInit");
    std::vector<Bytes> out;
    for (const auto& c : chunks) {
        Bytes s(deflateBound(&z, c.size()));
        z.next_in = const_cast<Bytef*>(c.data());
        z.avail_in = static_cast<uInt>(c.size());
        z.next_out = s.data();
        z.avail_out = static_cast<uInt>(s.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
        s.resize(z.total_out);
        out.push_back(std::move(s));
        deflateReset(&z);
    }
    deflateEnd(&z);
    return out;
}

void inflate_chunks(const std::vector<Bytes>& streams, Bytes& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) fail("inflateInit");
    std::size_t at = 0;
    for (const auto& s : streams) {
        z.next_in = const_cast<Bytef*>(s.data());
        z.avail_in = static_cast<uInt>(s.size());
        z.next_out = out.data() + at;
        z.avail_out = static_cast<uInt>(out.size() - at);
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) fail("inflate");
        at += z.total_out;
        inflateReset(&z);
    }
    inflateEnd(&z);
    if (at != out.size()) fail("inflate: wrong size");
}

// --- the engine, fed from memory the way the chunk decoder feeds it ---

struct Feed {
    const std::uint8_t* in;
    std::size_t left;
    std::uint8_t* out;
};

std::uint32_t feed_read(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(*size, f.left));
    std::memcpy(buf, f.in, n);
    f.in += n;
    f.left -= n;
    return n;
}

void feed_write(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    std::memcpy(f.out, buf, *size);
    f.out += *size;
}

void explode_chunks(const std::vector<Bytes>& streams, Bytes& out, std::uint8_t* work) {
    Feed f{nullptr, 0, out.data()};
    for (const auto& s : streams) {
        f.in = s.data();
        f.left = s.size();
        if (explode(feed_read, feed_write, work, &f) != EXPLODE_OK) fail("explode");
    }
    if (f.out != out.data() + out.size()) fail("explode: wrong size");
}

std::vector<Bytes> implode_chunks(const std::vector<Bytes>& chunks, const ImplodeOptions& o) {
    std::vector<Bytes> out;
    for (const auto& c : chunks) out.push_back(implode(c.data(), c.size(), o));
    return out;
}

std::size_t total(const std::vector<Bytes>& streams) {
    std::size_t n = 0;
    for (const auto& s : streams) n += s.size();
    return n;
}

void bench_corpus(const Corpus& c) {
    const std::vector<Bytes> chunks = chunks_of(c.data);
    const std::size_t n = c.data.size();
    std::printf("\n%s: %zu files, %zu bytes, %zu chunks, from %s\n", c.name.c_str(), c.files, n,
                chunks.size(), c.from.c_str());

    // Decoding: our streams at the default settings against zlib level 6.
    const ImplodeOptions defaults;
    const auto ours = implode_chunks(chunks, defaults);
    const auto theirs = deflate_chunks(chunks, 6);
    Bytes out(n);
    std::vector<std::uint8_t> work(EXPLODE_WORK_SIZE);
    const double t_explode = best_time([&] { explode_chunks(ours, out, work.data()); });
    if (out != c.data) fail("explode output differs from the input");
    std::fill(out.begin(), out.end(), 0);
    const double t_inflate = best_time([&] { inflate_chunks(theirs, out); });
    if (out != c.data) fail("inflate output differs from the input");
    const double r_explode = mb_per_s(n, t_explode), r_inflate = mb_per_s(n, t_inflate);
    std::printf("decode   %-6s %8.1f MB/s  zlib inflate   %8.1f MB/s  ratio %5.2f\n",
                c.name.c_str(), r_explode, r_inflate, r_explode / r_inflate);

    // Compression: every level, against deflate 1 (for levels 1-3), 6 (4-6)
    // and 9 (7-9).
    struct Zlib {
        double rate;
        std::size_t size;
    } zlib[10];
    for (const int zl : {1, 6, 9}) {
        std::vector<Bytes> s;
        const double t = best_time([&] { s = deflate_chunks(chunks, zl); });
        zlib[zl] = {mb_per_s(n, t), total(s)};
    }
    for (int level = 1; level <= 9; ++level) {
        const ImplodeOptions o{0, 6, level};
        std::vector<Bytes> s;
        const double t = best_time([&] { s = implode_chunks(chunks, o); });
        const double rate = mb_per_s(n, t);
        const std::size_t size = total(s);
        const int zl = level <= 3 ? 1 : level <= 6 ? 6 : 9;
        const Zlib& z = zlib[zl];
        std::printf(
            "level %d  %-6s %8.1f MB/s  %8zu bytes (%5.1f%%)  zlib deflate %d %8.1f MB/s  "
            "%8zu bytes (%5.1f%%)  rate ratio %5.2f  size ratio %5.3f\n",
            level, c.name.c_str(), rate, size, 100.0 * size / n, zl, z.rate, z.size,
            100.0 * z.size / n, rate / z.rate, static_cast<double>(size) / z.size);
    }
}

}  // namespace
}  // namespace cv

int main() {
    std::printf(
        "cvbench: input cut into %zu-byte chunks, each compressed as a stream of its own "
        "(zlib likewise: one stream per chunk);\n"
        "compressor in binary literal mode with a 4096-byte dictionary; sizes are whole "
        "streams, no chunk kept stored;\n"
        "each time is the best of %d runs; MB/s counts uncompressed bytes (10^6 per MB).\n",
        cv::CHUNK, cv::REPEATS);
    const cv::Corpus corpora[] = {
        cv::build_corpus("text", {{"/usr/share/common-licenses", ""}, {"/usr/include", ".h"}},
                         cv::CORPUS_CAP),
        cv::build_corpus("binary", {{"/usr/bin", ""}}, cv::BINARY_FILE_CAP),
    };
    for (const auto& c : corpora) {
        if (c.data.empty()) {
            std::printf("\n%s: no files found, skipped\n", c.name.c_str());
            continue;
        }
        cv::bench_corpus(c);
    }
    return 0;
}
