// Helpers for the explode engine's tests: a writer that builds streams token
// by token, and a harness that runs explode with a chosen delivery pattern and
// logs every callback it makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "cv/explode.h"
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
// for (a copy reaching before the first byte takes zeros).  The code values
// are stored in sending order read least significant bit first, so a code
// goes out as a plain number.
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

// One callback as the engine made it: a read and the count it returned, or a
// write and its size.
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
// next sizes[1], and so on, the last size repeating; never more than asked or
// than remain.
struct Delivery {
    std::vector<std::uint32_t> sizes{2048};
    std::uint32_t size_of(std::size_t call) const {
        return sizes[std::min(call, sizes.size() - 1)];
    }
};

struct Outcome {
    std::uint32_t result = 99;
    Log log;
    Bytes output;  // everything written, in order
    // Every read asked for 2048 bytes into one same buffer, and every write
    // came from one same buffer, both inside the work area.
    bool sizes_ok = true;
    bool operator==(const Outcome&) const = default;
};

namespace detail {
struct Feed {
    const Bytes* stream;
    Delivery delivery;
    std::size_t pos = 0, calls = 0;
    const std::uint8_t* work;
    Outcome* out;
    const std::uint8_t* read_buf = nullptr;
    const std::uint8_t* write_buf = nullptr;
};

// The first buffer seen, then whether each later one is the same.
inline bool same_buffer(const std::uint8_t*& seen, const std::uint8_t* buf) {
    if (seen == nullptr) seen = buf;
    return seen == buf;
}

inline bool in_work(const Feed& f, const std::uint8_t* p, std::size_t n) {
    return p >= f.work && p + n <= f.work + cv::EXPLODE_WORK_SIZE;
}

inline std::uint32_t feed_read(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    if (*size != 2048 || !in_work(f, buf, 2048) || !same_buffer(f.read_buf, buf))
        f.out->sizes_ok = false;
    const std::size_t left = f.stream->size() - f.pos;
    const auto n = std::uint32_t(std::min<std::size_t>({f.delivery.size_of(f.calls), left, 2048}));
    if (n > 0) std::memcpy(buf, f.stream->data() + f.pos, n);
    *size = 12345;  // the engine must ignore what is left here
    f.pos += n;
    ++f.calls;
    f.out->log.push_back({'r', n});
    return n;
}

inline void feed_write(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    const std::uint32_t n = *size;
    if (!in_work(f, buf, 4096) || !same_buffer(f.write_buf, buf)) f.out->sizes_ok = false;
    f.out->output.insert(f.out->output.end(), buf, buf + n);
    *size = 54321;
    f.out->log.push_back({'w', n});
}
}  // namespace detail

// Runs explode on the stream in the given work area (EXPLODE_WORK_SIZE bytes).
inline Outcome run_explode(const Bytes& stream, const Delivery& delivery, std::uint8_t* work) {
    Outcome out;
    detail::Feed feed{&stream, delivery, 0, 0, work, &out};
    out.result = cv::explode(detail::feed_read, detail::feed_write, work, &feed);
    return out;
}

// The same in a work area of its own, filled with a byte pattern first.
inline Outcome run_explode(const Bytes& stream, const Delivery& delivery = {},
                           std::uint8_t fill = 0xA5) {
    std::vector<std::uint8_t> work(cv::EXPLODE_WORK_SIZE, fill);
    return run_explode(stream, delivery, work.data());
}

}  // namespace cvtest
