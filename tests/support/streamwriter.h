// Compressed streams built token by token, for tests and seeds: the one
// stream writer.  Codes come from the code tables, sent in the order they are
// read, so each is written as a plain number low bit first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "explode/codetables.h"

namespace cvtest {

using Bytes = std::vector<std::uint8_t>;

// Packs bits into bytes from bit 0 up; numbers least significant bit first.
class BitWriter {
  public:
    void put(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (nbits_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= std::uint8_t(1u << (nbits_ % 8));
            ++nbits_;
        }
    }
    std::size_t bits() const { return nbits_; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t nbits_ = 0;
};

// Builds a stream from tokens, and alongside it the bytes the stream stands
// for (a copy reaching before the first byte takes zeros).
class StreamWriter {
  public:
    StreamWriter(std::uint8_t litmode, std::uint8_t dictbits)
        : litmode_(litmode), dictbits_(dictbits) {}

    StreamWriter& literal(std::uint8_t b) {
        bits_.put(0, 1);
        if (litmode_ == 1)
            bits_.put(cv::litcval[b], cv::litclen[b]);
        else
            bits_.put(b, 8);
        plain_.push_back(b);
        return *this;
    }
    // len 2 to 518; dist 1 to 256 for len 2, else 1 to 64 << dictbits.
    StreamWriter& copy(unsigned len, unsigned dist) {
        if (len < 2 || len > 518 || dist < 1 || dist > (len == 2 ? 256u : 64u << dictbits_))
            throw std::invalid_argument("copy out of range");
        const unsigned v = len - 2;
        unsigned s = 15;
        while (cv::lenxbase[s] > v) --s;
        bits_.put(1, 1);
        bits_.put(cv::lencval[s], cv::lenclen[s]);
        bits_.put(v - cv::lenxbase[s], cv::lenxbits[s]);
        const unsigned w = len == 2 ? 2 : dictbits_;
        const unsigned d = (dist - 1) >> w;
        bits_.put(cv::distcval[d], cv::distclen[d]);
        bits_.put((dist - 1) & ((1u << w) - 1), w);
        for (unsigned i = 0; i < len; ++i)
            plain_.push_back(plain_.size() >= dist ? plain_[plain_.size() - dist] : 0);
        return *this;
    }
    StreamWriter& end() {
        bits_.put(1, 1);
        bits_.put(cv::lencval[15], cv::lenclen[15]);
        bits_.put(255, 8);
        return *this;
    }
    std::size_t bits() const { return bits_.bits(); }
    const Bytes& plain() const { return plain_; }
    Bytes bytes() const {
        Bytes out(2 + bits_.bytes().size());
        out[0] = litmode_;
        out[1] = dictbits_;
        std::copy(bits_.bytes().begin(), bits_.bytes().end(), out.begin() + 2);
        return out;
    }

  private:
    std::uint8_t litmode_, dictbits_;
    BitWriter bits_;
    Bytes plain_;
};

}  // namespace cvtest
