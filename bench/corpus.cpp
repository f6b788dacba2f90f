/*
 * Gathers files from disk into one run of bytes and cuts it into chunks for the codecs.
 * build_corpus() first lists the paths, source by source, and then reads them in that order until
 * the cap is reached, so earlier sources take precedence when space is short.
 */
#include "corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace bench {

namespace {
constexpr std::size_t BINARY_FILE_CAP = 512u << 10;  // so no one program fills the corpus
}

Corpus build_corpus(const std::string& name, const std::vector<Source>& sources,
                    std::size_t per_file_cap) {
    std::vector<std::string> paths;
    for (const auto& src : sources) {
        std::vector<std::string> found;
        std::error_code ec;
        // With an error code, a missing root gives the end iterator and adds nothing, and a failed
        // increment ends the walk but keeps the paths found so far.
        for (auto it = fs::recursive_directory_iterator(src.root, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // is_regular_file() follows links, so links need a test of their own.
            if (it->is_symlink() || !it->is_regular_file()) continue;
            const std::string p = it->path().string();
            if (src.suffix.empty() || p.ends_with(src.suffix)) found.push_back(p);
        }
        // Directory order is unspecified; sorting lets the same files give the same corpus in each
        // run.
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
        // The break above keeps the subtraction from wrapping. With 4000000 bytes held and a
        // per-file cap of 524288, a 500000-byte file gives 194304, which fills the corpus.
        const std::size_t take =
            std::min({content.size(), per_file_cap, CORPUS_CAP - c.data.size()});
        // A file that cannot be opened reads as empty, so it is neither added nor counted.
        if (take == 0) continue;
        c.data.insert(c.data.end(), content.begin(), content.begin() + take);
        ++c.files;
    }
    return c;
}

std::vector<Corpus> standard_corpora() {
    std::vector<Corpus> out;
    out.push_back(build_corpus("text", {{"/usr/share/common-licenses", ""}, {"/usr/include", ".h"}},
                               CORPUS_CAP));
    out.push_back(build_corpus("binary", {{"/usr/bin", ""}}, BINARY_FILE_CAP));
    return out;
}

std::vector<Bytes> chunks_of(const Bytes& data) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < data.size(); at += CHUNK) {
        // 150000 bytes give chunks of 65536, 65536 and 18928; empty data gives none.
        const std::size_t n = std::min(CHUNK, data.size() - at);
        out.emplace_back(data.begin() + at, data.begin() + at + n);
    }
    return out;
}

std::size_t total_size(const std::vector<Bytes>& pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
}

}  // namespace bench
