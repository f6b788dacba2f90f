/*
 * Decodes a compressed stream bit by bit, only counting the output instead of producing it, to
 * find the first copy reaching before the start and the bytes left after the END token. Bits
 * supplies single bits, numbers and coded symbols, and walk_stream assembles them into tokens.
 */
#include "support/streamwalk.h"

#include "explode/codetables.h"

namespace cvtest {

using namespace cv;

namespace {

class Bits {
  public:
    explicit Bits(std::span<const std::uint8_t> s) : s_(s) {}
    // false at the end of the stream.
    bool bit(std::uint32_t& b) {
        if (pos_ >= s_.size() * 8) return false;
        // Bits are taken low end first: position 16 is bit 0 of the third byte.
        b = (s_[pos_ / 8] >> (pos_ % 8)) & 1;
        pos_++;
        return true;
    }
    bool number(int n, std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; i++) {
            std::uint32_t b;
            if (!bit(b)) return false;
            v |= b << i;
        }
        return true;
    }
    // A prefix code read a bit at a time: the first bit sent is bit 0 of the
    // code value, as the tables hold them.
    template <typename Len, typename Val>
    bool symbol(const Len* lens, const Val* vals, int n, int& sym) {
        std::uint32_t v = 0;
        for (int k = 1; k <= 16; k++) {
            std::uint32_t b;
            if (!bit(b)) return false;
            v |= b << (k - 1);
            // Length and value must both match, since codes of different lengths can share a
            // value.
            for (int i = 0; i < n; i++)
                if (lens[i] == k && vals[i] == v) {
                    sym = i;
                    return true;
                }
        }
        return false;
    }
    // A partly read byte counts as used: position 35 gives 5.
    std::uint64_t bytes_used() const { return (pos_ + 7) / 8; }

  private:
    std::span<const std::uint8_t> s_;
    std::uint64_t pos_ = 16;  // after the two header bytes
};

}  // namespace

cv::StreamFindings walk_stream(std::span<const std::uint8_t> stream, std::uint64_t limit) {
    StreamFindings f;
    if (stream.size() < 2) return f;
    const int litmode = stream[0], dictbits = stream[1];
    if (litmode > 1 || dictbits < 4 || dictbits > 6) return f;
    Bits in(stream);
    std::uint64_t produced = 0;
    while (produced <= limit) {
        std::uint32_t flag, v;
        if (!in.bit(flag)) return f;
        if (flag == 0) {
            int sym;
            if (litmode == 0 ? !in.number(8, v) : !in.symbol(litclen, litcval, 256, sym)) return f;
            produced++;
            continue;
        }
        int s, d;
        std::uint32_t x, y;
        if (!in.symbol(lenclen, lencval, 16, s) || !in.number(lenxbits[s], x)) return f;
        // END is coded as a length, so it must be caught before a distance is read.
        if (s == 15 && x == 255) {
            f.trailing_bytes = stream.size() - in.bytes_used();
            return f;
        }
        const std::uint32_t len = lenxbase[s] + x + 2;
        const int w = len == 2 ? 2 : dictbits;
        if (!in.symbol(distclen, distcval, 64, d) || !in.number(w, y)) return f;
        // With w = 6, d = 2 and y = 5 the distance is 128 + 5 + 1 = 134.
        const std::uint64_t dist = (static_cast<std::uint64_t>(d) << w) + y + 1;
        // A distance equal to `produced` still reaches the first byte, so only a larger one
        // counts.
        if (dist > produced && !f.copy_before_start) {
            f.copy_before_start = true;
            f.at = produced;
            f.distance = dist;
        }
        produced += len;
    }
    return f;
}

}  // namespace cvtest
