/*
 * Builds test inputs that differ in how well they compress. Each is grown until it holds n bytes,
 * with its choices drawn from an Lcg seeded by the caller or by a constant. The builders share no
 * state, so the order of calls does not change the bytes.
 */
#include "support/corpora.h"

#include <iterator>

namespace cvtest {

Bytes text_corpus(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {
        "the ",    "packed ", "file ",   "of ",  "a ",      "directory ", "and ",    "its ",
        "entry ",  "header ", "chunk ",  "is ",  "stored ", "when ",      "bytes ",  "copy ",
        "length ", "to ",     "OS/2 ",   "\r\n", "EAs ",    "time ",      "stamp ",  "name, ",
        "int ",    "x = ",    "(void) ", "0; ",  "\n\t",    "return ",    "struct ", "{ }\n",
    };
    Lcg r{seed};
    Bytes out;
    while (out.size() < n) {
        const char* w = words[r.next() % std::size(words)];
        // Stops inside a word once n is reached, so the size is exact without a resize.
        for (; *w && out.size() < n; ++w) out.push_back(static_cast<std::uint8_t>(*w));
    }
    return out;
}

Bytes binary_corpus(std::size_t n, std::uint32_t seed) {
    Lcg r{seed};
    Bytes out;
    std::uint32_t counter = 0x401000;
    while (out.size() < n) {
        switch (r.next() % 4) {
            case 0:
                counter += r.next() % 64;
                // Low byte first: a counter of 0x401005 is appended as 05 10 40 00.
                for (int k = 0; k < 4; ++k)
                    out.push_back(static_cast<std::uint8_t>(counter >> 8 * k));
                break;
            case 1:
                out.insert(out.end(), {0x55, 0x89, 0xE5, 0x83, 0xEC});
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>(r.next()));
                break;
            default:
                out.insert(out.end(), r.next() % 12, 0);
        }
    }
    // The last record can run up to 10 bytes past n, so the surplus is cut.
    out.resize(n);
    return out;
}

Bytes random_corpus(std::size_t n, std::uint32_t seed) {
    Lcg r{seed};
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(r.next());
    return out;
}

Bytes repetitive_corpus(std::size_t n) {
    Bytes out;
    Bytes period = random_corpus(1500, 4);
    while (out.size() < n) {
        out.insert(out.end(), 700, 'A');
        out.insert(out.end(), period.begin(), period.end());
        // Each round adds 2201 bytes and ends in the size so far modulo 256, 152 at 2200 and 49 at
        // 4401, so neighbouring rounds differ.
        out.push_back(static_cast<std::uint8_t>(out.size()));
    }
    out.resize(n);
    return out;
}

std::vector<Corpus> corpora(std::size_t n) {
    return {{"text", text_corpus(n)},
            {"binary", binary_corpus(n)},
            {"random", random_corpus(n)},
            {"repetitive", repetitive_corpus(n)}};
}

}  // namespace cvtest
