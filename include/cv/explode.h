// The explode engine: expands one compressed stream (two header bytes, then
// literal, copy and END tokens in three fixed prefix codes) through a read
// callback and a write callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cv/api.h"

namespace cv {

// Read callback: place up to *size (always 2048) bytes in buf and return how
// many were placed; 0 means the input has ended.  Never more than 2048.  The
// engine asks again only once every delivered byte is used; only the first
// delivery must hold at least 5 bytes.  What is left in *size is ignored.
using explode_read_fn = std::uint32_t (*)(std::uint8_t* buf, std::uint32_t* size, void* param);
// Write callback: take *size bytes from buf (4096 for each block, then one
// final write of 0 to 4095).  What is left in *size is ignored.
using explode_write_fn = void (*)(std::uint8_t* buf, std::uint32_t* size, void* param);

// Result codes, in the order they are decided.
constexpr std::uint32_t EXPLODE_OK = 0;           // END token decoded
constexpr std::uint32_t EXPLODE_BAD_DICT = 1;     // dictionary size byte not 4, 5 or 6
constexpr std::uint32_t EXPLODE_BAD_LITMODE = 2;  // literal mode byte not 0 or 1
constexpr std::uint32_t EXPLODE_TOO_SHORT = 3;    // first read gave 4 bytes or fewer
constexpr std::uint32_t EXPLODE_TRUNCATED = 4;    // input ended before the END token

// The work area the caller lends to each call; it needs no preparation.
constexpr std::size_t EXPLODE_WORK_SIZE = 40000;

// Expands one whole stream, from its header to its END token or to the end of
// the input, and returns one of the result codes above.  Results 1 to 3 make
// one read and no write.  Otherwise the output goes out in blocks of 4096
// bytes and one final write of the rest (also when that is 0 bytes); on
// result 4 the token that the input ended in is dropped and every earlier
// token's output is written.  param is passed unchanged to both callbacks.
//
// Safety: explode writes nothing outside the EXPLODE_WORK_SIZE bytes at work
// (any alignment, any prior content), never reads input bytes beyond those the
// read callback said it delivered, allocates nothing and writes no global
// state, whatever the stream holds.  A copy that reaches before the stream's
// first byte reads zeros, so a call never sees what an earlier call left in
// the work area.  The buffers handed to the callbacks lie inside the work
// area.  Calls on separate work areas may run at the same time.
CV_API std::uint32_t explode(explode_read_fn getfn, explode_write_fn putfn, std::uint8_t* work,
                             void* param);

// What a stream holds that the format allows but no sound packer writes, as
// explode_buffer finds it on the way (for a tester).  Copies are looked at up
// to the end of the input, also a token that the input ends in whose bits
// are all there (the engine drops it, since its look-ahead byte is missing),
// and in a stream too short to decode; nothing is looked at in a stream whose
// header is refused.
struct CV_API ExplodeFindings {
    // The first copy that reaches before the stream's first output byte (the
    // engine reads zeros there): the output bytes before it and its distance.
    bool copy_before_start = false;
    std::uint64_t at = 0, distance = 0;
    // The END token was read; the stream's bytes up to the one that holds its
    // last bit.
    bool ended = false;
    std::uint64_t end_bytes = 0;
};

// Expands a stream held in memory, in[0..n), into out[0..capacity): the same
// result, and the same bytes in the same order, as explode given the stream in
// deliveries of 2048 bytes with its writes appended one after another.  Bytes
// past capacity are counted but not written: *produced says how many bytes the
// stream expanded to, which may exceed capacity (0 for results 1 to 3).  The
// bytes of out after the output, up to capacity, may be overwritten: the
// decoder works in them.  It decodes straight into out, and is faster than
// explode with callbacks that copy.  With `findings`, also says what it found
// there (nothing is found for results 1 and 2).
//
// Safety: reads nothing outside in[0..n), writes nothing outside
// out[0..capacity) and the EXPLODE_WORK_SIZE bytes at work (any content),
// allocates nothing.  Calls on separate outputs and work areas may run at the
// same time.
CV_API std::uint32_t explode_buffer(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                    std::size_t capacity, std::uint64_t* produced,
                                    std::uint8_t* work, ExplodeFindings* findings = nullptr);

}  // namespace cv
