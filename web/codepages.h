// The code page tables of the browser build (made from the build machine's
// iconv by gen_codepages), and the iconv they stand behind: the browser's C
// library knows only a few OS/2 code pages, so the core's own conversions run
// on these tables instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvweb {

// A two-byte sequence (first byte in the high 8 bits) and its character, in
// ascending order of the sequence.
struct Pair {
    std::uint16_t bytes;
    std::uint32_t cp;
};

struct Table {
    int number;  // 850, 932, ...
    // For each byte, its character; -1 when it is none, -2 when it starts a
    // two-byte sequence (looked up in pairs).
    const std::int32_t* single;
    const Pair* pairs;
    std::size_t npairs;
};

extern const Table kTables[];
extern const std::size_t kTableCount;

}  // namespace cvweb
