// What each fuzz target asserts about one input, kept apart from libFuzzer so
// that the regression test replays the committed inputs through the very same
// checks.  Every check returns an empty string when the input was handled as
// promised, otherwise a line saying which promise was broken.
//
// Header-only: the fuzz build and the test suite each compile it with their
// own flags.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cv/explode.h"
#include "cv/fea2list.h"
#include "cv/implode.h"
#include "cvunpack/cvunpack.h"
#include "explode/codetables.h"

namespace cv::fuzzcheck {

using Bytes = std::vector<std::uint8_t>;

// --- a second, deliberately plain decoder ------------------------------------
//
// Reads the stream bit by bit and matches every prefix code one bit at a time
// against the code tables, with none of the engine's lookup tables, buffers or
// window.  It models the engine's look-ahead exactly: the engine always holds 8
// bits beyond what it has consumed, so a token is decoded only when the stream
// goes on for at least 8 bits after it; the END token alone is accepted when
// its last bit is the stream's last.

struct Decoded {
    std::uint32_t result = 0;
    Bytes out;
    bool reached_before_start = false;  // a copy reached before the first byte
    std::size_t end_bit = 0;            // where the END token ends, in bits after the header
};

class PrefixCode {
  public:
    PrefixCode(const std::uint8_t* lens, const std::uint16_t* vals, int nsym) {
        build(
            nsym, [&](int s) { return lens[s]; }, [&](int s) { return vals[s]; });
    }
    PrefixCode(const std::uint8_t* lens, const std::uint8_t* vals, int nsym) {
        build(
            nsym, [&](int s) { return lens[s]; }, [&](int s) { return vals[s]; });
    }
    // The symbol whose code is the first len bits, read as value; -1 if none.
    int lookup(int len, unsigned value) const { return sym_[len][value]; }

  private:
    template <class L, class V>
    void build(int nsym, L len, V val) {
        for (auto& row : sym_) std::fill(std::begin(row), std::end(row), -1);
        for (int s = 0; s < nsym; s++) sym_[len(s)][val(s)] = static_cast<std::int16_t>(s);
    }
    std::int16_t sym_[14][8192];
};

class BitReader {
  public:
    BitReader(const std::uint8_t* p, std::size_t nbytes) : p_(p), total_(8 * nbytes) {}
    // Consumes n bits into v; false when fewer than 8 bits would follow them.
    bool take(unsigned n, unsigned& v) {
        v = peek(n);
        if (pos_ + n + 8 > total_) return false;
        pos_ += n;
        return true;
    }
    std::size_t pos() const { return pos_; }
    unsigned peek(unsigned n) const {
        unsigned v = 0;
        for (unsigned i = 0; i < n && pos_ + i < total_; i++)
            v |= static_cast<unsigned>(p_[(pos_ + i) / 8] >> ((pos_ + i) % 8) & 1) << i;
        return v;
    }

  private:
    const std::uint8_t* p_;
    std::size_t pos_ = 0, total_;
};

// Decodes one prefix code; -1 when the stream runs out first.
inline int read_code(BitReader& in, const PrefixCode& code, int maxlen) {
    unsigned value = 0;
    for (int len = 1; len <= maxlen; len++) {
        unsigned bit;
        if (!in.take(1, bit)) return -1;
        value |= bit << (len - 1);
        if (int s = code.lookup(len, value); s >= 0) return s;
    }
    std::abort();  // the codes are complete: unreachable
}

// first_delivery: how many bytes the engine's first read will get.
inline Decoded plain_explode(const std::uint8_t* s, std::size_t n, std::size_t first_delivery) {
    static const PrefixCode* len_code = new PrefixCode(lenclen, lencval, 16);
    static const PrefixCode* dist_code = new PrefixCode(distclen, distcval, 64);
    static const PrefixCode* lit_code = new PrefixCode(litclen, litcval, 256);
    Decoded d;
    if (first_delivery <= 4) return d.result = EXPLODE_TOO_SHORT, d;
    const unsigned litmode = s[0], dictbits = s[1];
    if (dictbits < 4 || dictbits > 6) return d.result = EXPLODE_BAD_DICT, d;
    if (litmode > 1) return d.result = EXPLODE_BAD_LITMODE, d;
    BitReader in(s + 2, n - 2);
    for (;;) {
        unsigned flag, v;
        if (!in.take(1, flag)) break;
        if (flag == 0) {
            if (litmode == 0) {
                if (!in.take(8, v)) break;
            } else {
                const int sym = read_code(in, *lit_code, 13);
                if (sym < 0) break;
                v = static_cast<unsigned>(sym);
            }
            d.out.push_back(static_cast<std::uint8_t>(v));
            continue;
        }
        const int sym = read_code(in, *len_code, 7);
        if (sym < 0) break;
        unsigned x = 0;
        if (const unsigned e = lenxbits[sym]; e > 0) {
            const bool got = in.take(e, x);
            if (sym == 15 && x == 255) {  // END, also as the stream's last bits
                d.end_bit = in.pos() + (got ? 0 : 8);
                return d;
            }
            if (!got) break;
        }
        const unsigned length = lenxbase[sym] + x + 2;
        const int dsym = read_code(in, *dist_code, 8);
        if (dsym < 0) break;
        const unsigned w = length == 2 ? 2 : dictbits;
        unsigned y;
        if (!in.take(w, y)) break;
        const std::size_t dist = (static_cast<std::size_t>(dsym) << w) + y + 1;
        if (dist > d.out.size()) d.reached_before_start = true;
        for (unsigned i = 0; i < length; i++)
            d.out.push_back(dist > d.out.size() ? 0 : d.out[d.out.size() - dist]);
    }
    d.result = EXPLODE_TRUNCATED;
    return d;
}

// --- the engine under observation --------------------------------------------

struct Observed {
    std::uint32_t result = 0;
    Bytes out;
    std::size_t reads = 0;
    std::string fault;  // the first broken callback promise
};

// Runs the engine on a stream, delivering it in pieces of the given sizes
// (cycled; empty: 2048 at a time), in a work area of exactly the size the
// header asks for, `offset` bytes past an 8-byte boundary, filled with `fill`
// beforehand.  Under ASan, the bytes of each read buffer beyond what was
// delivered are poisoned: the engine must not read them.
inline Observed observe_explode(const Bytes& stream, const std::vector<std::uint32_t>& pieces,
                                std::uint8_t fill, std::size_t offset = 0) {
    struct State {
        const Bytes* stream;
        const std::vector<std::uint32_t>* pieces;
        const std::uint8_t *work, *work_end;
        std::size_t at = 0, piece = 0;
        bool ended = false, final_written = false;
        Observed obs;
        void fail(const std::string& why) {
            if (obs.fault.empty()) obs.fault = why;
        }
        bool inside(const std::uint8_t* p, std::size_t n) const {
            return p >= work && p <= work_end && n <= static_cast<std::size_t>(work_end - p);
        }
    };
    // Room in front of the work area for the offset and for a guard that must
    // stay as it was; ASan guards the end.
    constexpr std::size_t kGuard = 16;
    Bytes area(kGuard + offset + EXPLODE_WORK_SIZE, 0xC3);
    std::uint8_t* const work = area.data() + kGuard + offset;
    std::fill(work, work + EXPLODE_WORK_SIZE, fill);
    State st{&stream, &pieces, work, work + EXPLODE_WORK_SIZE, 0, 0, false, false, {}};
    auto get = [](std::uint8_t* buf, std::uint32_t* size, void* param) -> std::uint32_t {
        auto& s = *static_cast<State*>(param);
        s.obs.reads++;
        if (*size != 2048) s.fail("read request of " + std::to_string(*size) + " bytes, not 2048");
        if (s.ended) s.fail("read again after the input had ended");
        if (s.final_written) s.fail("read after the final write");
        if (!s.inside(buf, 2048)) {
            s.fail("read buffer outside the work area");
            return 0;
        }
        ASAN_UNPOISON_MEMORY_REGION(buf, 2048);
        std::uint32_t n = s.pieces->empty() ? 2048 : (*s.pieces)[s.piece++ % s.pieces->size()];
        n = std::min<std::uint32_t>({n, 2048, static_cast<std::uint32_t>(s.stream->size() - s.at)});
        if (n > 0) std::memcpy(buf, s.stream->data() + s.at, n);
        ASAN_POISON_MEMORY_REGION(buf + n, 2048 - n);
        s.at += n;
        if (n == 0) s.ended = true;
        *size = 0xDEADBEEF;  // the engine must not care what is left here
        return n;
    };
    auto put = [](std::uint8_t* buf, std::uint32_t* size, void* param) {
        auto& s = *static_cast<State*>(param);
        const std::uint32_t n = *size;
        if (s.final_written) s.fail("write after the final write");
        if (n > 4096) s.fail("write of " + std::to_string(n) + " bytes");
        if (n < 4096) s.final_written = true;
        if (!s.inside(buf, n)) {
            s.fail("write buffer outside the work area");
            return;
        }
        s.obs.out.insert(s.obs.out.end(), buf, buf + std::min<std::uint32_t>(n, 4096));
        *size = 0xDEADBEEF;
    };
    st.obs.result = explode(get, put, work, &st);
    ASAN_UNPOISON_MEMORY_REGION(work, EXPLODE_WORK_SIZE);
    if (std::any_of(area.data(), work, [](std::uint8_t b) { return b != 0xC3; }))
        st.fail("wrote in front of the work area");
    if (st.obs.result > EXPLODE_TRUNCATED)
        st.fail("result " + std::to_string(st.obs.result) + " outside 0..4");
    const bool wrote = !st.obs.out.empty() || st.final_written;
    if (st.obs.result == EXPLODE_OK || st.obs.result == EXPLODE_TRUNCATED) {
        if (!st.final_written) st.fail("no final write of 0..4095 bytes");
    } else {
        if (wrote) st.fail("wrote output although the stream was refused");
        if (st.obs.reads != 1) st.fail("refused the stream after more than one read");
    }
    return st.obs;
}

// Which piece sizes a control byte stands for: small ones often, so that the
// engine's refill is exercised at every byte position.
inline std::uint32_t piece_size(std::uint8_t b) {
    return b < 192 ? b % 8 + 1 : static_cast<std::uint32_t>(b - 191) * 32;
}

inline std::string compare(const Observed& got, const Decoded& want) {
    if (!got.fault.empty()) return got.fault;
    if (got.result != want.result)
        return "result " + std::to_string(got.result) + ", expected " + std::to_string(want.result);
    if (got.out.size() != want.out.size())
        return std::to_string(got.out.size()) + " bytes delivered, expected " +
               std::to_string(want.out.size());
    // A copy reaching before the first byte reads zeros, as the plain
    // decoding has it, whatever the work area held.
    if (got.out != want.out) {
        const auto at = std::mismatch(got.out.begin(), got.out.end(), want.out.begin()).first;
        return "delivered bytes differ from offset " + std::to_string(at - got.out.begin());
    }
    return "";
}

// Input: byte 0 picks the number of piece sizes (low 4 bits) and the work
// area's offset from an 8-byte boundary (bits 4 to 6), byte 1 the fill of the
// work area, then the piece sizes, then the stream.
inline std::string check_explode(const std::uint8_t* data, std::size_t n) {
    if (n < 2) return "";
    const std::size_t npieces = data[0] & 15;
    if (n < 2 + npieces) return "";
    std::vector<std::uint32_t> pieces;
    for (std::size_t i = 0; i < npieces; i++) pieces.push_back(piece_size(data[2 + i]));
    const Bytes stream(data + 2 + npieces, data + n);
    const std::size_t first =
        std::min<std::size_t>({pieces.empty() ? 2048 : pieces[0], 2048, stream.size()});
    return compare(observe_explode(stream, pieces, data[1], data[0] >> 4 & 7),
                   plain_explode(stream.data(), stream.size(), first));
}

// Input: byte 0 picks litmode (bit 0) and dictbits (4 + the rest modulo 3),
// byte 1 the level (1 + modulo 9), byte 2 the piece size for the engine's
// reads (at least 5 for the first, every other time); the rest is the data.
inline std::string check_roundtrip(const std::uint8_t* data, std::size_t n) {
    if (n < 3) return "";
    ImplodeOptions opt;
    opt.litmode = data[0] & 1;
    opt.dictbits = 4 + (data[0] >> 1) % 3;
    opt.level = 1 + data[1] % 9;
    // The first delivery must hold more than 4 bytes; after it, any size.
    const std::uint32_t piece = piece_size(data[2]);
    const std::vector<std::uint32_t> pieces = {std::max<std::uint32_t>(piece, 5), piece};
    // The optimal parses of levels 7 to 9 are slow under the sanitizers; they
    // get the first 2048 bytes, so that the run is not spent on them alone.
    const std::size_t take = opt.level >= 7 ? std::min<std::size_t>(n - 3, 2048) : n - 3;
    const Bytes plain(data + 3, data + 3 + take);
    const Bytes stream = implode(plain.data(), plain.size(), opt);
    if (stream.size() < 4) return "stream of " + std::to_string(stream.size()) + " bytes";
    if (stream[0] != opt.litmode || stream[1] != opt.dictbits) return "header bytes do not match";
    if (implode(plain.data(), plain.size(), opt) != stream) return "output differs between calls";
    const Decoded plainly = plain_explode(stream.data(), stream.size(), stream.size());
    if (plainly.reached_before_start) return "a copy reaches before the first byte";
    if (plainly.result != EXPLODE_OK && stream.size() > 4) return "no END token";
    if (stream.size() > 4 && (stream.size() - 2 != (plainly.end_bit + 7) / 8 ||
                              (plainly.end_bit % 8 != 0 && stream.back() >> plainly.end_bit % 8)))
        return "the stream does not end with the END token's byte, high bits 0";
    // A stream of 4 bytes is one for empty data, and the engine wants more than
    // 4 bytes: one trailing byte must make it decode.
    Bytes padded = stream;
    if (padded.size() <= 4) padded.push_back(0xA5);
    const Observed got = observe_explode(padded, pieces, 0x5A);
    if (!got.fault.empty()) return got.fault;
    if (got.result != EXPLODE_OK) return "engine result " + std::to_string(got.result);
    if (got.out != plain) return "round trip differs";
    return "";
}

// --- the EA list parser -------------------------------------------------------

inline std::uint32_t le32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The parser on any block: every entry it hands back lies inside the block
// and is what the block's bytes say at its offset, entries follow one another
// as their next-entry offsets lead, a sound list ends where it says, and a
// list rebuilt from the entries parses back to the same entries.
inline std::string check_ealist(const std::uint8_t* data, std::size_t n) {
    const Bytes block(data, data + n);  // exactly n bytes: ASan sees any read past them
    const std::uint8_t* b = block.data();
    const Fea2Parse parsed = parse_fea2list(b, n);
    const std::size_t cblist = n >= 4 ? le32_at(b) : 0;
    const std::size_t end = std::min(cblist, n);
    std::size_t expect_at = 4;
    for (std::size_t i = 0; i < parsed.eas.size(); i++) {
        const Fea2View& ea = parsed.eas[i];
        const std::string where = "EA " + std::to_string(i) + " at " + std::to_string(ea.offset);
        if (ea.offset != expect_at) return where + ": not where the previous entry leads";
        if (ea.offset + 8 > end) return where + ": header outside the list";
        const std::uint8_t* e = b + ea.offset;
        if (ea.flags != e[4]) return where + ": flags differ from the block";
        if (ea.name.size() != e[5] || ea.value.size() != static_cast<std::size_t>(e[6] | e[7] << 8))
            return where + ": lengths differ from the block";
        if (ea.name.empty()) return where + ": empty name";
        if (reinterpret_cast<const std::uint8_t*>(ea.name.data()) != e + 8)
            return where + ": name not after the header";
        if (ea.name.find('\0') != std::string_view::npos) return where + ": NUL in the name";
        if (ea.value.data() != e + 8 + ea.name.size() + 1) return where + ": value misplaced";
        if (ea.offset + 8 + ea.name.size() + 1 + ea.value.size() > end)
            return where + ": runs past the list";
        if (e[8 + ea.name.size()] != 0) return where + ": name without its closing NUL";
        const std::uint32_t next = le32_at(e);
        if (i + 1 < parsed.eas.size() && next == 0) return where + ": entries after the last";
        expect_at = ea.offset + next;
    }
    if (parsed.sound()) {
        if (cblist < 4 || cblist > n) return "sound, yet cbList " + std::to_string(cblist);
        if (parsed.eas.empty() != (cblist == 4)) return "sound, yet entries do not fill cbList";
        if (!parsed.eas.empty() && le32_at(b + parsed.eas.back().offset) != 0)
            return "sound, yet the last entry points on";
    } else if (parsed.fault_offset != 0 &&
               (parsed.fault_offset < 4 || parsed.fault_offset >= end)) {
        return "fault at offset " + std::to_string(parsed.fault_offset) + ", outside the list";
    }
    std::vector<Fea2Item> items;
    for (const Fea2View& ea : parsed.eas)
        items.push_back({ea.flags, std::string(ea.name), Bytes(ea.value.begin(), ea.value.end())});
    const Bytes rebuilt = build_fea2list(items);
    const Fea2Parse again = parse_fea2list(rebuilt.data(), rebuilt.size());
    if (!again.sound()) return "rebuilt list is not sound: " + again.fault;
    if (again.eas.size() != parsed.eas.size()) return "rebuilt list has other entries";
    for (std::size_t i = 0; i < again.eas.size(); i++) {
        const Fea2View &x = again.eas[i], &y = parsed.eas[i];
        if (x.offset % 4 != 0) return "rebuilt entry not 4-byte aligned";
        if (x.flags != y.flags || x.name != y.name ||
            !std::equal(x.value.begin(), x.value.end(), y.value.begin(), y.value.end()))
            return "rebuilt entry " + std::to_string(i) + " differs";
    }
    return "";
}

// --- a whole run in a throwaway folder ---------------------------------------
//
// The scratch tree is made once:  ROOT/work (where the run happens),
// ROOT/outside/sentinel (what it must never touch) and ROOT/input.cvp (the
// packed file).  After each run the top level and outside/ must be exactly as
// before, and work/ is emptied without following any link.

class UnpackSandbox {
  public:
    explicit UnpackSandbox(bool quiet) : quiet_(quiet) {
        char tmpl[] = "/tmp/cvfuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        root_ = tmpl;
        if (mkdir((root_ + "/work").c_str(), 0755) != 0 ||
            mkdir((root_ + "/outside").c_str(), 0755) != 0)
            std::abort();
        write_whole(root_ + "/outside/sentinel", kSentinel, sizeof kSentinel - 1);
        before_top_ = snapshot(root_);
        before_outside_ = snapshot(root_ + "/outside");
        home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0) std::abort();
    }
    ~UnpackSandbox() {
        close(home_);
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            empty_dir(fd);
            close(fd);
        }
        rmdir(root_.c_str());
    }
    UnpackSandbox(const UnpackSandbox&) = delete;
    UnpackSandbox& operator=(const UnpackSandbox&) = delete;

    std::string run(const std::uint8_t* data, std::size_t n) {
        const std::string input = root_ + "/input.cvp";
        write_whole(input, data, n);
        if (chdir((root_ + "/work").c_str()) != 0) std::abort();
        struct stat work_before;
        stat(".", &work_before);
        int saved_out = -1, saved_err = -1;
        if (quiet_) {
            std::fflush(nullptr);
            saved_out = dup(1);
            saved_err = dup(2);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
        std::string argv0 = "cvunpack", argv1 = input;
        char* argv[] = {argv0.data(), argv1.data(), nullptr};
        const int status = run_unpacker(2, argv);
        if (quiet_) {
            std::fflush(nullptr);
            dup2(saved_out, 1);
            dup2(saved_err, 2);
            close(saved_out);
            close(saved_err);
        }
        std::string fault;
        struct stat here;
        if (stat(".", &here) != 0 || here.st_ino != work_before.st_ino ||
            here.st_dev != work_before.st_dev)
            fault = "the run left its folder";
        if (fchdir(home_) != 0) std::abort();
        if (fault.empty() && status != STATUS_OK && status != STATUS_DAMAGED &&
            status != STATUS_ENTRY_FAILED)
            fault = "exit status " + std::to_string(status);
        if (fault.empty() && snapshot(root_) != before_top_)
            fault = "something appeared or changed beside the folder";
        if (fault.empty() && snapshot(root_ + "/outside") != before_outside_)
            fault = "something outside the folder changed";
        if (fault.empty() &&
            read_whole(root_ + "/outside/sentinel") != std::string(kSentinel, sizeof kSentinel - 1))
            fault = "the sentinel outside the folder changed";
        if (fault.empty() &&
            read_whole(input) != std::string(reinterpret_cast<const char*>(data), n))
            fault = "the packed file changed";
        const int work =
            open((root_ + "/work").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (work < 0) return fault.empty() ? "the folder is gone" : fault;
        fchmod(work, 0755);
        empty_dir(work);
        close(work);
        return fault;
    }

  private:
    static constexpr char kSentinel[] = "must stay as it is";

    static void write_whole(const std::string& path, const void* p, std::size_t n) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(p, 1, n, f) != n || std::fclose(f) != 0) std::abort();
    }
    static std::string read_whole(const std::string& path) {
        std::string s;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[256];
            for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
                s.append(buf, got);
            std::fclose(f);
        }
        return s;
    }
    // Every entry with its type, inode, mode, size, modification time and EA
    // names, sorted.  Of the folder itself only its type and inode count: the
    // run may do as it likes inside it.
    static std::vector<std::string> snapshot(const std::string& dir) {
        std::vector<std::string> lines;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return {"<cannot list " + dir + ">"};
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "input.cvp") continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string line =
                name + " " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_ino);
            if (name != "work") {
                char eas[1024] = {};
                const std::string path = dir + "/" + name;
                const ssize_t n = llistxattr(path.c_str(), eas, sizeof eas);
                line += " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " [" +
                        std::string(eas, n > 0 ? static_cast<std::size_t>(n) : 0) + "]";
            }
            lines.push_back(line);
        }
        closedir(d);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Removes everything inside the open directory.  Links are removed, never
    // followed; directories are opened up first, since entries may have made
    // them read-only.
    static void empty_dir(int dirfd) {
        const int listfd = dup(dirfd);
        DIR* d = fdopendir(listfd);
        if (d == nullptr) {
            close(listfd);
            return;
        }
        std::vector<std::string> names;
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
        for (const auto& name : names) {
            struct stat st;
            if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                const int sub =
                    openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    fchmod(sub, 0700);
                    empty_dir(sub);
                    close(sub);
                }
                unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
            } else {
                unlinkat(dirfd, name.c_str(), 0);
            }
        }
    }

    bool quiet_;
    std::string root_;
    std::vector<std::string> before_top_, before_outside_;
    int home_ = -1;
};

// For the fuzz targets: a broken promise is a crash, with the reason first.
inline void crash_on(const std::string& fault) {
    if (fault.empty()) return;
    std::fprintf(stderr, "broken promise: %s\n", fault.c_str());
    std::abort();
}

}  // namespace cv::fuzzcheck
