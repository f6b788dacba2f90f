// The corpora the benchmark runs on, built from files every Debian machine
// has, and their cutting into chunks the way a packed file cuts a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t CHUNK = 65536;
constexpr std::size_t CORPUS_CAP = 4u << 20;

struct Corpus {
    std::string name;
    std::string from;  // what went in, for the report
    Bytes data;
    std::size_t files = 0;
};

// Where files are taken from: every regular file under root whose name ends
// in suffix (empty: every file).
struct Source {
    std::string root;
    std::string suffix;
};

// Regular files (not links, so nothing is counted twice) under each source in
// turn, sorted by path, read in that order until the corpus holds CORPUS_CAP
// bytes, at most per_file_cap bytes from each.
Corpus build_corpus(const std::string& name, const std::vector<Source>& sources,
                    std::size_t per_file_cap);

// Text (licences and C headers) and binary (programs).
std::vector<Corpus> standard_corpora();

std::vector<Bytes> chunks_of(const Bytes& data);

std::size_t total_size(const std::vector<Bytes>& pieces);

}  // namespace bench
