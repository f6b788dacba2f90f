#include "cv/implode.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "implode/matchfind.h"
#include "implode/tokencodes.h"

namespace cv {

namespace {

enum class Parse { greedy, lazy, optimal };

struct Plan {
    Parse parse;
    unsigned depth;  // candidates (chains) or tree nodes visited per position
    // Greedy and lazy: a match this long ends the search and is taken without
    // looking further.  Optimal: a match this long is taken as it is, and the
    // positions it covers are only indexed.
    unsigned enough;
    // Greedy and lazy: the positions inside a copy longer than this are not
    // indexed, which saves most of the time on compressible input.
    unsigned index_limit;
};

// clang-format off
constexpr Plan PLANS[] = {
    {Parse::greedy,    1,  16,         8},
    {Parse::greedy,    4,  32,        16},
    {Parse::lazy,      4,  16,        32},
    {Parse::lazy,     16,  32,  MAX_COPY},
    {Parse::lazy,     32, 128,  MAX_COPY},
    {Parse::lazy,    128, 258,  MAX_COPY},
    {Parse::optimal,   8,  32,  MAX_COPY},
    {Parse::optimal,  32, 128,  MAX_COPY},
    // Nothing is cut short: every node in reach is visited and every position
    // searched, so the parse is exact.
    {Parse::optimal, MAX_REACH, MAX_COPY + 1, MAX_COPY},
};
// clang-format on

// Prices and writes the tokens of one stream.
class Coder {
  public:
    Coder(const ImplodeOptions& options, std::size_t n)
        : codes_(token_codes()),
          literal_(codes_.literal[options.litmode]),
          distance_(codes_.distance[options.dictbits - 4]),
          binary_(options.litmode == 0),
          out_(max_bytes(n, literal_)) {
        out_.put_byte(static_cast<std::uint8_t>(options.litmode));
        out_.put_byte(static_cast<std::uint8_t>(options.dictbits));
    }

    unsigned literal_bits(std::uint8_t b) const { return literal_[b].count; }
    unsigned literal_bits(const std::uint8_t* p, unsigned len) const {
        if (binary_) return len * literal_[0].count;
        unsigned sum = 0;
        for (unsigned k = 0; k < len; ++k) sum += literal_[p[k]].count;
        return sum;
    }
    unsigned length_bits(unsigned len) const { return codes_.length[len].count; }
    unsigned distance_bits(unsigned distance) const { return distance_[distance - 1].count; }
    unsigned short_distance_bits(unsigned distance) const {
        return codes_.short_distance[distance - 1].count;
    }
    unsigned copy_bits(Match m) const {
        return length_bits(m.length) +
               (m.length == 2 ? short_distance_bits(m.distance) : distance_bits(m.distance));
    }

    void literal(std::uint8_t b) { out_.put(literal_[b]); }
    void copy(Match m) {
        assert(m.length >= MIN_COPY && m.length <= MAX_COPY);
        const TokenCode len = codes_.length[m.length];
        const TokenCode dist =
            m.length == 2 ? codes_.short_distance[m.distance - 1] : distance_[m.distance - 1];
        out_.put(len.bits | (std::uint32_t{dist.bits} << len.count), len.count + dist.count);
    }
    std::vector<std::uint8_t> finish() {
        out_.put(codes_.end);
        return out_.finish();
    }

  private:
    // No token costs more bits per byte it covers than the dearest literal,
    // so a stream of literals only is the longest any parse can write.
    static std::size_t max_bytes(std::size_t n, const TokenCode* literal) {
        unsigned dearest = 0;
        for (unsigned b = 0; b < 256; ++b) dearest = std::max<unsigned>(dearest, literal[b].count);
        return 2 + (n * dearest + 16 + 7) / 8;
    }

    const TokenCodes& codes_;
    const TokenCode* literal_;
    const TokenCode* distance_;
    bool binary_;  // every literal the same size
    BitWriter out_;
};

// What the greedy and lazy parses search with: hash chains for copies of 3
// or more bytes, the pair table for copies of 2.
class ChainSearch {
  public:
    ChainSearch(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan)
        : data_(data), n_(n), chains_(data, n, reach), depth_(plan.depth), enough_(plan.enough) {}

    // The copy to consider at pos; indexes pos.
    Match find(std::size_t pos) {
        Match m = chains_.longest_then_insert(pos, depth_, enough_);
        const unsigned pair = pos + 2 <= n_ ? pairs_.nearest_then_insert(data_, pos) : 0;
        if (m.length == 0 && pair != 0) m = {2, static_cast<std::uint16_t>(pair)};
        return m;
    }
    // Indexes pos without searching.
    void pass(std::size_t pos) {
        if (pos + 2 <= n_) pairs_.nearest_then_insert(data_, pos);
        chains_.insert(pos);
    }

  private:
    const std::uint8_t* data_;
    std::size_t n_;
    ChainFinder chains_;
    PairTable pairs_;
    unsigned depth_, enough_;
};

// Bits saved by the copy over sending its bytes as literals; may be negative
// in ASCII mode, where common letters are cheap.
int gain(const Coder& c, const std::uint8_t* p, Match m) {
    return static_cast<int>(c.literal_bits(p, m.length)) - static_cast<int>(c.copy_bits(m));
}

void parse_greedy(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                  Coder& c) {
    ChainSearch search(data, n, reach, plan);
    std::size_t i = 0;
    while (i < n) {
        const Match m = search.find(i);
        if (m.length != 0 && gain(c, data + i, m) > 0) {
            c.copy(m);
            if (m.length <= plan.index_limit) {
                for (std::size_t j = i + 1; j < i + m.length; ++j) search.pass(j);
            }
            i += m.length;
        } else {
            c.literal(data[i]);
            ++i;
        }
    }
}

// Greedy, but a copy is put off by one byte when the copy found at the next
// position saves more.
void parse_lazy(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                Coder& c) {
    ChainSearch search(data, n, reach, plan);
    std::size_t i = 0;
    Match m = n > 0 ? search.find(0) : Match{};
    while (i < n) {
        const int here = m.length != 0 ? gain(c, data + i, m) : 0;
        if (here <= 0) {
            c.literal(data[i]);
            if (++i < n) m = search.find(i);
            continue;
        }
        std::size_t indexed = i + 1;
        if (m.length < plan.enough && i + 1 < n) {
            const Match next = search.find(i + 1);
            indexed = i + 2;
            if (next.length != 0 && gain(c, data + i + 1, next) > here) {
                c.literal(data[i]);
                ++i;
                m = next;
                continue;
            }
        }
        c.copy(m);
        if (m.length <= plan.index_limit) {
            for (std::size_t j = indexed; j < i + m.length; ++j) search.pass(j);
        }
        i += m.length;
        if (i < n) m = search.find(i);
    }
}

// A shortest path over positions: from each position one edge for its
// literal and one for every copy length available there, each weighed at its
// exact size in bits.  Token sizes do not depend on what came before, so the
// cheapest path is the smallest stream, provided every length is offered at
// its cheapest distance.  A distance's size never falls as the distance
// grows, so the nearest distance for each length is the cheapest, and that is
// what the tree and the pair table report.
void parse_optimal(const std::uint8_t* data, std::size_t n, unsigned reach, const Plan& plan,
                   Coder& c) {
    constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();
    TreeFinder tree(data, n, reach);
    PairTable pairs;
    std::vector<std::uint32_t> price(n + 1, UNREACHED);
    std::vector<Match> from(n + 1);  // the last token of the cheapest path; length 1 a literal
    Match found[MAX_COPY];
    price[0] = 0;
    std::size_t covered = 0;  // positions below it lie inside a long copy taken as it is
    auto relax = [&](std::size_t to, std::uint32_t cost, Match token) {
        if (cost < price[to]) {
            price[to] = cost;
            from[to] = token;
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t base = price[i];
        relax(i + 1, base + c.literal_bits(data[i]), {1, 0});
        if (i + 2 <= n) {
            const unsigned pair = pairs.nearest_then_insert(data, i);
            if (pair != 0) {
                relax(i + 2, base + c.length_bits(2) + c.short_distance_bits(pair),
                      {2, static_cast<std::uint16_t>(pair)});
            }
        }
        if (i < covered) {
            tree.skip(i, plan.depth);
            continue;
        }
        const unsigned count = tree.matches(i, plan.depth, found);
        unsigned len = 3;
        for (unsigned k = 0; k < count; ++k) {
            const std::uint32_t at = base + c.distance_bits(found[k].distance);
            for (; len <= found[k].length; ++len) {
                relax(i + len, at + c.length_bits(len),
                      {static_cast<std::uint16_t>(len), found[k].distance});
            }
        }
        if (count != 0 && found[count - 1].length >= plan.enough) {
            covered = i + found[count - 1].length;
        }
    }

    std::vector<Match> path;
    for (std::size_t j = n; j > 0; j -= from[j].length) path.push_back(from[j]);
    std::size_t i = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it->length == 1) {
            c.literal(data[i]);
        } else {
            c.copy(*it);
        }
        i += it->length;
    }
}

}  // namespace

std::vector<std::uint8_t> implode(const std::uint8_t* data, std::size_t n,
                                  const ImplodeOptions& options) {
    assert(options.litmode == 0 || options.litmode == 1);
    assert(options.dictbits >= 4 && options.dictbits <= 6);
    assert(options.level >= 1 && options.level <= 9);
    assert(n < (std::size_t{1} << 28));  // prices of the optimal parse fit 32 bits
    const Plan& plan = PLANS[options.level - 1];
    const unsigned reach = 64u << options.dictbits;
    Coder coder(options, n);
    switch (plan.parse) {
        case Parse::greedy:
            parse_greedy(data, n, reach, plan, coder);
            break;
        case Parse::lazy:
            parse_lazy(data, n, reach, plan, coder);
            break;
        case Parse::optimal:
            parse_optimal(data, n, reach, plan, coder);
            break;
    }
    return coder.finish();
}

}  // namespace cv
