// Fixed corpora for tests and seeds: the same bytes on every run.
#pragma once

#include <cstdint>
#include <vector>

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// Fixed pseudo-random numbers.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Words of prose and code with line ends.
Bytes text_corpus(std::size_t n, std::uint32_t seed = 1);
// Records of small integers and repeated opcodes, like an executable's tables.
Bytes binary_corpus(std::size_t n, std::uint32_t seed = 2);
// Incompressible.
Bytes random_corpus(std::size_t n, std::uint32_t seed = 3);
// Long runs and one period longer than the smallest dictionary.
Bytes repetitive_corpus(std::size_t n);

struct Corpus {
    const char* name;
    Bytes data;
};
// The four above, n bytes each.
std::vector<Corpus> corpora(std::size_t n);

}  // namespace cvtest
