/*
 * Checks cv::explode against a slow bit-by-bit decoder. run_explode drives the engine through two
 * callbacks that deliver the stream in chosen portions, test the engine's use of its buffers and
 * log each call. reference_explode decodes the same stream with the same Delivery and predicts
 * result, output and log. compare_outcomes then turns the first disagreement into a message, so
 * the timing of reads and writes is tested as well as the bytes.
 */
#include "engine.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "explode/codetables.h"

namespace cvtest {

// The index counts reads from 0. Sizes {1, 5} give 1, 5, 1, 5 when cycling and 1, 5, 5, 5
// otherwise. A size of 0 ends the input early, because both decoders take an empty read as the
// end.
std::uint32_t Delivery::size_of(std::size_t call) const {
    if (sizes.empty()) return 2048;
    if (cycle) return sizes[call % sizes.size()];
    return sizes[std::min(call, sizes.size() - 1)];
}

// --- the engine under observation --------------------------------------------

namespace {

// State of one run, handed to both callbacks through their param pointer.
struct Feed {
    const Bytes* stream;
    const Delivery* delivery;
    const std::uint8_t *work, *work_end;
    std::size_t pos = 0, calls = 0;
    bool ended = false, final_written = false;
    const std::uint8_t* read_buf = nullptr;
    const std::uint8_t* write_buf = nullptr;
    Outcome* out;

    // Keeps only the first fault, since later ones may just follow from it.
    void fail(const std::string& why) {
        if (out->fault.empty()) out->fault = why;
    }
    // Compares n with the room left instead of forming p + n, which could overflow; the test
    // against work_end keeps the difference from being negative.
    bool inside(const std::uint8_t* p, std::size_t n) const {
        return p >= work && p <= work_end && n <= static_cast<std::size_t>(work_end - p);
    }
};

// The first buffer seen, then whether each later one is the same.
bool same_buffer(const std::uint8_t*& seen, const std::uint8_t* buf) {
    if (seen == nullptr) seen = buf;
    return seen == buf;
}

std::uint32_t feed_read(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    if (*size != 2048) f.fail("read request of " + std::to_string(*size) + " bytes, not 2048");
    if (f.ended) f.fail("read again after the input had ended");
    if (f.final_written) f.fail("read after the final write");
    if (!same_buffer(f.read_buf, buf)) f.fail("read buffer moved");
    // Must come before the buffer is touched; returning 0 tells the engine that the input has
    // ended.
    if (!f.inside(buf, 2048)) {
        f.fail("read buffer outside the work area");
        f.out->log.push_back({'r', 0});
        return 0;
    }
    // The previous read may have left the tail of this same buffer poisoned, and the copy below
    // would trip over it.
    ASAN_UNPOISON_MEMORY_REGION(buf, 2048);
    const std::size_t left = f.stream->size() - f.pos;
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>({f.delivery->size_of(f.calls), left, 2048}));
    if (n > 0) std::memcpy(buf, f.stream->data() + f.pos, n);
    // The engine may not read what was not delivered.
    ASAN_POISON_MEMORY_REGION(buf + n, 2048 - n);
    *size = 0xDEADBEEF;  // the engine must not care what is left here
    f.pos += n;
    ++f.calls;
    if (n == 0) f.ended = true;
    f.out->log.push_back({'r', n});
    return n;
}

// A write of fewer than 4096 bytes is the final one, even when it is empty: 8192 bytes of output
// arrive as 4096, 4096 and 0.
void feed_write(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    const std::uint32_t n = *size;
    if (f.final_written) f.fail("write after the final write");
    if (n > 4096) f.fail("write of " + std::to_string(n) + " bytes");
    if (n < 4096) f.final_written = true;
    if (!same_buffer(f.write_buf, buf)) f.fail("write buffer moved");
    f.out->log.push_back({'w', n});
    // The count is clamped here and in the copy, so an oversized write, already reported above,
    // cannot read beyond one block.
    if (!f.inside(buf, std::min<std::uint32_t>(n, 4096))) {
        f.fail("write buffer outside the work area");
        return;
    }
    f.out->output.insert(f.out->output.end(), buf, buf + std::min<std::uint32_t>(n, 4096));
    *size = 54321;
}

}  // namespace

// work must have room for EXPLODE_WORK_SIZE bytes and stays owned by the caller.
Outcome run_explode(const Bytes& stream, const Delivery& delivery, std::uint8_t* work) {
    Outcome out;
    Feed f{&stream, &delivery, work, work + cv::EXPLODE_WORK_SIZE};
    f.out = &out;
    out.result = cv::explode(feed_read, feed_write, work, &f);
    // Lifts the poison left by the last read, so that the caller can use the area again.
    ASAN_UNPOISON_MEMORY_REGION(work, cv::EXPLODE_WORK_SIZE);
    if (out.result > cv::EXPLODE_TRUNCATED)
        f.fail("result " + std::to_string(out.result) + " outside 0..4");
    // Decoding that got under way must close with a short write, even if truncated. The other
    // results are refusals of the header, settled after one read and without any output.
    if (out.result == cv::EXPLODE_OK || out.result == cv::EXPLODE_TRUNCATED) {
        if (!f.final_written) f.fail("no final write of 0..4095 bytes");
    } else {
        if (f.final_written || !out.output.empty())
            f.fail("wrote output although the stream was refused");
        if (f.calls != 1) f.fail("refused the stream after more than one read");
    }
    return out;
}

// Varies the initial contents and the alignment of the work area, on which the outcome must not
// depend.
Outcome run_explode(const Bytes& stream, const Delivery& delivery, std::uint8_t fill,
                    std::size_t offset) {
    // Room in front of the work area for the offset and for a guard that must
    // stay as it was; ASan guards the end.
    constexpr std::size_t kGuard = 16;
    std::vector<std::uint8_t> area(kGuard + offset + cv::EXPLODE_WORK_SIZE, 0xC3);
    std::uint8_t* const work = area.data() + kGuard + offset;
    std::fill(work, work + cv::EXPLODE_WORK_SIZE, fill);
    Outcome out = run_explode(stream, delivery, work);
    if (out.fault.empty() &&
        std::any_of(area.data(), work, [](std::uint8_t b) { return b != 0xC3; }))
        out.fault = "wrote in front of the work area";
    return out;
}

// --- the reference -----------------------------------------------------------

namespace {

// The codes in sending order, as strings of '0' and '1', built from the code
// lengths alone: canonical codes, shortest first, every bit inverted.
std::vector<std::string> codes_from_lengths(const std::uint8_t* lens, unsigned nsym) {
    // The array size limits code lengths to 15. Lengths {1, 2, 2} give first codes 0 and binary
    // 10, so the symbols get 0, 10 and 11, which are inverted to "1", "01" and "00".
    std::vector<unsigned> count(16, 0), next(16, 0);
    for (unsigned i = 0; i < nsym; ++i) ++count[lens[i]];
    unsigned code = 0;
    // The first code of each length follows the last one of the length before, shifted by one bit.
    // count[0] is left out because unused symbols take no code space.
    for (unsigned n = 1; n < 16; ++n) next[n] = code = (code + (n > 1 ? count[n - 1] : 0)) << 1;
    std::vector<std::string> out;
    for (unsigned i = 0; i < nsym; ++i) {
        const unsigned n = lens[i], c = next[n]++;
        std::string s;
        for (unsigned b = n; b-- > 0;) s += ((c >> b) & 1u) ? '0' : '1';
        out.push_back(s);
    }
    return out;
}

// Built on first use and kept until exit. The position in the vector is the symbol, which code()
// relies on.
const std::vector<std::string>& len_codes() {
    static const auto* codes = new std::vector<std::string>(codes_from_lengths(cv::lenclen, 16));
    return *codes;
}
const std::vector<std::string>& dist_codes() {
    static const auto* codes = new std::vector<std::string>(codes_from_lengths(cv::distclen, 64));
    return *codes;
}
const std::vector<std::string>& lit_codes() {
    static const auto* codes = new std::vector<std::string>(codes_from_lengths(cv::litclen, 256));
    return *codes;
}

// Consumes bits one field at a time and keeps the input loaded to the byte
// that holds the 8th bit after the last one consumed (the engine's
// look-ahead), asking for input only when every delivered byte is loaded.
// Output is written in blocks of 4096 as soon as a token completes one, then
// the rest.
class Reference {
  public:
    Reference(const Bytes& stream, const Delivery& delivery)
        : stream_(stream), delivery_(delivery) {}

    Outcome run() {
        // The first delivery alone must bring at least 5 bytes; a smaller one is refused even if
        // the stream has more to give.
        if (!read() || delivered_ <= 4) {
            out_.result = cv::EXPLODE_TOO_SHORT;
            return out_;
        }
        // Two header bytes and the first data byte. Bit positions count from that data byte, so
        // pos_ starts at 0.
        loaded_ = 3;
        const unsigned litmode = stream_[0], dictbits = stream_[1];
        // Tested before the literal mode, so a header with both bytes bad reports the dictionary.
        if (dictbits < 4 || dictbits > 6) {
            out_.result = cv::EXPLODE_BAD_DICT;
            return out_;
        }
        if (litmode > 1) {
            out_.result = cv::EXPLODE_BAD_LITMODE;
            return out_;
        }
        out_.result = decode(litmode, dictbits);
        // Logs the rest even when it is empty or the stream was truncated, as feed_write expects a
        // closing short write.
        out_.log.push_back({'w', std::uint32_t(out_.output.size() - written_)});
        return out_;
    }

  private:
    // Each token starts with a flag bit: 0 for a literal, 1 for a length and distance pair. A
    // token is dropped if the look-ahead after it cannot be loaded, even when its own bits were
    // all there; END is the exception.
    std::uint32_t decode(unsigned litmode, unsigned dictbits) {
        Bytes& plain = out_.output;
        for (;;) {
            const unsigned flag = bit(pos_);
            if (!take(1)) return cv::EXPLODE_TRUNCATED;
            if (flag == 0) {
                unsigned b;
                if (!(litmode == 0 ? number(8, b) : code(lit_codes(), b)))
                    return cv::EXPLODE_TRUNCATED;
                plain.push_back(std::uint8_t(b));
            } else {
                unsigned s, x;
                if (!code(len_codes(), s)) return cv::EXPLODE_TRUNCATED;
                // The result is kept for later, because x is valid even when the look-ahead fails
                // and may complete the END token.
                const bool got_x = number(cv::lenxbits[s], x);
                if (s == 15 && x == 255) {  // END: needs nothing after it
                    out_.end_bit = pos_;
                    return cv::EXPLODE_OK;
                }
                if (!got_x) return cv::EXPLODE_TRUNCATED;
                const unsigned len = cv::lenxbase[s] + x + 2;
                // The shortest matches carry 2 low distance bits whatever the dictionary size.
                // With dictbits 6, d = 3 and y = 5 give 3 * 64 + 5 + 1 = 198; at length 2, d = 3
                // and y = 1 give 14.
                const unsigned w = len == 2 ? 2 : dictbits;
                unsigned d, y;
                if (!code(dist_codes(), d) || !number(w, y)) return cv::EXPLODE_TRUNCATED;
                const std::size_t dist = (std::size_t(d) << w) + y + 1;
                if (dist > plain.size()) out_.reached_before_start = true;
                // Copies byte by byte because source and target may overlap: distance 1 repeats
                // the last byte. Positions before the start of the output read as 0, and the size
                // is tested anew for each byte, so such a copy can run on into real output.
                for (unsigned i = 0; i < len; ++i)
                    plain.push_back(plain.size() >= dist ? plain[plain.size() - dist] : 0);
            }
            // Done only after a whole token, so any read its look-ahead caused is logged before
            // the write.
            if (plain.size() - written_ >= 4096) {
                out_.log.push_back({'w', 4096});
                written_ += 4096;
            }
        }
    }

    // An empty read is logged too, since the engine has to make that call to learn of the end.
    bool read() {
        const auto n = std::uint32_t(std::min<std::size_t>(
            {delivery_.size_of(calls_++), stream_.size() - delivered_, 2048}));
        out_.log.push_back({'r', n});
        delivered_ += n;
        return n > 0;
    }
    // Bits are numbered from the third stream byte, lowest bit first: i = 10 is bit 2 of
    // stream_[3].
    unsigned bit(std::size_t i) {
        if (2 + i / 8 >= loaded_) {
            if (out_.fault.empty()) out_.fault = "reference looked at a bit before its byte";
            return 0;
        }
        return (stream_[2 + i / 8] >> (i % 8)) & 1u;
    }
    // Positions 1 to 8 need 4 loaded bytes, position 9 needs 5. pos_ advances even on failure,
    // which end_bit depends on when END is the last thing in the stream.
    bool take(unsigned n) {
        pos_ += n;
        while (loaded_ < 3 + (pos_ + 7) / 8) {
            if (loaded_ == delivered_ && !read()) return false;
            ++loaded_;
        }
        return true;
    }
    // Every field is shorter than the look-ahead, so its bits are loaded.
    bool number(unsigned n, unsigned& v) {
        // The first bit sent is the lowest. v is complete before take() runs, so it holds the
        // value even when false is returned.
        v = 0;
        for (unsigned i = 0; i < n; ++i) v |= bit(pos_ + i) << i;
        return take(n);
    }
    // Adds bits until they spell a whole code; no code is the start of another, so the first match
    // is the symbol. sym is left unset on failure.
    bool code(const std::vector<std::string>& codes, unsigned& sym) {
        std::string got;
        for (;;) {
            got += bit(pos_) ? '1' : '0';
            if (!take(1)) return false;
            const auto it = std::find(codes.begin(), codes.end(), got);
            if (it != codes.end()) {
                sym = unsigned(it - codes.begin());
                return true;
            }
        }
    }

    // Held by reference, so both must outlive the object.
    const Bytes& stream_;
    const Delivery& delivery_;
    Outcome out_;
    std::size_t calls_ = 0, delivered_ = 0, loaded_ = 0, pos_ = 0, written_ = 0;
};

}  // namespace

Outcome reference_explode(const Bytes& stream, const Delivery& delivery) {
    return Reference(stream, delivery).run();
}

// Returns an empty string on agreement. Faults come first, then result, callbacks and bytes, so
// the message names the most basic difference.
std::string compare_outcomes(const Outcome& got, const Outcome& want) {
    if (!got.fault.empty()) return got.fault;
    if (!want.fault.empty()) return want.fault;
    if (got.result != want.result)
        return "result " + std::to_string(got.result) + ", expected " + std::to_string(want.result);
    if (got.log != want.log) {
        std::ostringstream s;
        s << "callbacks differ:";
        // Runs to the longer log, so that a missing or surplus callback shows up as "nothing" on
        // one side.
        for (std::size_t i = 0; i < std::max(got.log.size(), want.log.size()); i++) {
            if (i < got.log.size() && i < want.log.size() && got.log[i] == want.log[i]) continue;
            s << " at " << i << " got ";
            if (i < got.log.size())
                s << got.log[i];
            else
                s << "nothing";
            s << " expected ";
            if (i < want.log.size())
                s << want.log[i];
            else
                s << "nothing";
            break;
        }
        return s.str();
    }
    if (got.output != want.output) {
        // With both ends given, outputs of unequal length are handled; if one is a prefix of the
        // other, the offset is the shorter length.
        const auto at = std::mismatch(got.output.begin(), got.output.end(), want.output.begin(),
                                      want.output.end());
        return "delivered bytes differ from offset " +
               std::to_string(at.first - got.output.begin());
    }
    return "";
}

}  // namespace cvtest
