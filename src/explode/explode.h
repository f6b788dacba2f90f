// The explode engine: expands one compressed stream (two header bytes, then
// literal, copy and END tokens in three fixed prefix codes) through a read
// callback and a write callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Read callback: place up to *size (always 2048) bytes in buf and return how
// many were placed; 0 means the input has ended.  Never more than 2048.
using explode_read_fn = std::uint32_t (*)(std::uint8_t* buf, std::uint32_t* size, void* param);
// Write callback: take *size bytes from buf (4096 for each block, then one
// final write of 0 to 4095).
using explode_write_fn = void (*)(std::uint8_t* buf, std::uint32_t* size, void* param);

// Result codes, in the order they are decided.
constexpr std::uint32_t EXPLODE_OK = 0;           // END token decoded
constexpr std::uint32_t EXPLODE_BAD_DICT = 1;     // dictionary size byte not 4, 5 or 6
constexpr std::uint32_t EXPLODE_BAD_LITMODE = 2;  // literal mode byte not 0 or 1
constexpr std::uint32_t EXPLODE_TOO_SHORT = 3;    // first read gave 4 bytes or fewer
constexpr std::uint32_t EXPLODE_TRUNCATED = 4;    // input ended before the END token

// The work area the caller lends to each call; it needs no preparation.
constexpr std::size_t EXPLODE_WORK_SIZE = 40000;

std::uint32_t explode(explode_read_fn getfn, explode_write_fn putfn, std::uint8_t* work,
                      void* param);

}  // namespace cv
