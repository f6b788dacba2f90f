// The compressor's view of the stream format: every token as the bits that a
// least-significant-bit-first writer puts down, and its size in bits.  The
// sizes are exact, so the parsers price tokens with the same tables they
// write them from.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cv {

constexpr unsigned MIN_COPY = 2;
constexpr unsigned MAX_COPY = 518;
// A copy of 2 bytes carries only 2 low distance bits, so it reaches less far
// than longer copies.
constexpr unsigned SHORT_COPY_REACH = 256;
// The longest reach of any copy (dictbits 6); the match finders keep this
// much history.
constexpr unsigned MAX_REACH = 4096;

// A token's bits, first bit to send in bit 0, and how many there are.
struct TokenCode {
    std::uint16_t bits = 0;
    std::uint8_t count = 0;
};

struct TokenCodes {
    TokenCode literal[2][256];                   // by literal mode and byte value, flag included
    TokenCode length[MAX_COPY + 1];              // by copy length: flag, length code, extra bits
    TokenCode short_distance[SHORT_COPY_REACH];  // by distance - 1, copies of 2 bytes
    TokenCode distance[3][MAX_REACH];            // by dictbits - 4 and distance - 1
    TokenCode end;
};

// Built once from the format's constant tables.
const TokenCodes& token_codes();

// The bits of one stream, packed from bit 0 of each byte upward into the
// caller's buffer, made large enough up front for the most the caller can
// write; its old contents do not matter.  A writer may be copied: a loop
// that works on a copy of its own keeps it in registers, and hands it back
// by assignment.
class BitWriter {
  public:
    BitWriter(std::vector<std::uint8_t>& buf, std::size_t max_bytes) : buf_(&buf) {
        if (buf.size() < max_bytes + 8) buf.resize(max_bytes + 8);
        at_ = buf.data();
    }

    void put_byte(std::uint8_t b) {
        assert(fill_ == 0);
        *at_++ = b;
    }

    // count is at most 32.
    void put(std::uint32_t bits, unsigned count) {
        acc_ |= static_cast<std::uint64_t>(bits) << fill_;
        fill_ += count;
        if constexpr (std::endian::native == std::endian::little) {
            // Whole bytes go out at every call, without a branch to guess:
            // all 8 bytes of the accumulator are stored and the position
            // moves past the whole ones.  Fewer than 8 bits stay behind, so
            // the accumulator never holds more than 7 + 32.  The store may
            // reach 8 bytes past the position, which the 8 spare bytes of the
            // buffer allow, as the position never passes the most the caller
            // can write.
            assert(at_ + 8 <= buf_->data() + buf_->size());
            std::memcpy(at_, &acc_, 8);
            at_ += fill_ >> 3;
            acc_ >>= fill_ & ~7u;
            fill_ &= 7;
            return;
        }
        if (fill_ >= 32) {
            assert(at_ + 4 <= buf_->data() + buf_->size());
            const auto word = static_cast<std::uint32_t>(acc_);
            at_[0] = static_cast<std::uint8_t>(word);
            at_[1] = static_cast<std::uint8_t>(word >> 8);
            at_[2] = static_cast<std::uint8_t>(word >> 16);
            at_[3] = static_cast<std::uint8_t>(word >> 24);
            at_ += 4;
            acc_ >>= 32;
            fill_ -= 32;
        }
    }
    void put(TokenCode c) { put(c.bits, c.count); }

    // Flushes the last partial byte (its unused high bits are 0) and hands
    // over a copy of the bytes written.
    std::vector<std::uint8_t> finish() {
        while (fill_ > 0) {
            assert(at_ < buf_->data() + buf_->size());
            *at_++ = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            fill_ = fill_ > 8 ? fill_ - 8 : 0;
        }
        return {buf_->data(), at_};
    }

  private:
    std::vector<std::uint8_t>* buf_;
    std::uint8_t* at_;  // the next byte to write
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

}  // namespace cv
