// The explode engine under observation, and the one reference decoder it is
// compared with.
//
// run_explode feeds a stream from memory with a chosen delivery pattern, logs
// every callback, and checks every promise of the engine's callback contract
// as it goes.  reference_explode is a second decoder written straight from the
// stream format, bit by bit, codes matched by the strings their lengths give:
// none of the engine's tables, buffers or window.  It models the engine's
// reads and writes exactly, so the two logs must be equal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cv/explode.h"

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// One callback: a read and the count it returned, or a write and its size.
struct Event {
    char kind;  // 'r' or 'w'
    std::uint32_t n;
    bool operator==(const Event&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << e.n;
}
using Log = std::vector<Event>;

// How the input is handed over: the first read delivers sizes[0] bytes, the
// next sizes[1], and so on, then the last size again (or, with cycle, the
// list from the start); never more than asked or than remain.
struct Delivery {
    std::vector<std::uint32_t> sizes{2048};
    bool cycle = false;
    std::uint32_t size_of(std::size_t call) const;
};

struct Outcome {
    std::uint32_t result = 99;
    Log log;
    Bytes output;  // everything written, in order
    // The first broken promise of the callback contract, or empty: every
    // read asked for 2048 bytes into one same buffer and every write came
    // from one same buffer, inside the work area; nothing was read past what
    // was delivered (ASan), nothing written in front of the work area; no
    // read after the input ended or after the final write; one final write
    // of 0 to 4095 bytes on results 0 and 4, one read and no write otherwise.
    std::string fault;
    // Reference only: a copy reached before the first byte, and where the END
    // token ended, in bits after the two header bytes (0 when none).
    bool reached_before_start = false;
    std::size_t end_bit = 0;
};

// The engine on the stream in the given work area (EXPLODE_WORK_SIZE bytes).
Outcome run_explode(const Bytes& stream, const Delivery& delivery, std::uint8_t* work);
// The same in a work area of its own, `offset` bytes past an 8-byte
// boundary, filled with `fill` first.
Outcome run_explode(const Bytes& stream, const Delivery& delivery = {}, std::uint8_t fill = 0xA5,
                    std::size_t offset = 0);

// What the engine must do with the stream under that delivery.
Outcome reference_explode(const Bytes& stream, const Delivery& delivery = {});

// Empty when the engine's outcome equals the reference's (result, callbacks,
// bytes) and it kept its promises; otherwise the first difference in words.
std::string compare_outcomes(const Outcome& got, const Outcome& want);

}  // namespace cvtest
