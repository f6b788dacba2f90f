// Proves that the chain finder offers what its contract says, position by
// position: the longest copy among the `depth` nearest earlier positions of
// the same 3-byte hash that were inserted and are in reach, the nearest on
// equal lengths, with the steps met on the way, and the nearest inserted copy
// of 2 bytes.  A plain model with every position in full keeps the same
// chains; the finder's slots hold 16 bits, and inputs over 64 KB, where those
// wrap and are swept, must make no difference.
#include "implode/matchfind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/corpora.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every inserted position of each hash, and the last of each pair.
struct Model {
    const Bytes& in;
    unsigned reach;
    unsigned shift = cv::hash_shift_for(in.size());
    std::vector<std::vector<std::size_t>> chains =
        std::vector<std::vector<std::size_t>>(std::size_t{1} << (32 - shift));
    std::vector<std::ptrdiff_t> last_pair = std::vector<std::ptrdiff_t>(65536, -1);

    unsigned pair_of(std::size_t pos) const { return in[pos] | (in[pos + 1] << 8); }
    std::vector<std::size_t>& chain(std::size_t pos) {
        return chains[cv::hash3_of(in[pos] | (in[pos + 1] << 8) | (in[pos + 2] << 16), shift)];
    }
    void insert(std::size_t pos) {
        if (pos + 3 <= in.size()) chain(pos).push_back(pos);
        if (pos + 2 <= in.size()) last_pair[pair_of(pos)] = static_cast<std::ptrdiff_t>(pos);
    }
    cv::Match search(std::size_t pos, unsigned depth, unsigned enough, unsigned* pair,
                     cv::Steps* steps) {
        *pair = 0;
        if (pos + 2 <= in.size()) {
            const std::ptrdiff_t last = last_pair[pair_of(pos)];
            if (last >= 0 && pos - static_cast<std::size_t>(last) <= cv::SHORT_COPY_REACH)
                *pair = static_cast<unsigned>(pos - static_cast<std::size_t>(last));
        }
        steps->step[0] = {2, static_cast<std::uint16_t>(*pair)};
        steps->count = *pair != 0;
        const std::size_t left = in.size() - pos;
        if (left < 3) {
            insert(pos);
            return {};
        }
        const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(left, cv::MAX_COPY));
        const std::vector<std::size_t>& c = chain(pos);
        unsigned best = 2, best_distance = 0;
        for (auto it = c.rbegin(); it != c.rend() && depth > 0; ++it, --depth) {
            if (pos - *it > reach) break;
            unsigned len = 0;
            while (len < limit && in[*it + len] == in[pos + len]) ++len;
            if (len > best) {
                best = len;
                best_distance = static_cast<unsigned>(pos - *it);
                steps->add(
                    {static_cast<std::uint16_t>(len), static_cast<std::uint16_t>(best_distance)});
                if (len >= enough || len == limit) break;
            }
        }
        insert(pos);
        if (best < 3) return {};
        return {static_cast<std::uint16_t>(best), static_cast<std::uint16_t>(best_distance)};
    }
};

// Strings that come back from near and far (also exactly 2^16 back), runs
// that the parse below passes over inside, and text: slots of every age, on
// both sides of every sweep.
Bytes long_input() {
    cvtest::Lcg r{5};
    Bytes strings(3000);
    for (auto& b : strings) b = static_cast<std::uint8_t>(0x80 | r.next());
    const Bytes text = cvtest::text_corpus(30000, 9);
    Bytes in;
    for (std::size_t k = 0; k < 5; ++k) {
        if (k > 0) in.resize(65536 * k - 1500, static_cast<std::uint8_t>('a' + k));
        in.insert(in.end(), strings.begin(), strings.end());
        in.insert(in.end(), text.begin() + 1000 * k, text.begin() + 1000 * k + 9000 + 3000 * k);
    }
    return in;
}

TEST(ChainFinder, OffersWhatAFullModelOffers) {
    const Bytes inputs[] = {long_input(), cvtest::text_corpus(65536, 3),
                            cvtest::binary_corpus(40000, 4)};
    struct Setting {
        unsigned reach, depth, enough;
    } settings[] = {{4096, 64, 258}, {1024, 4, 32}, {2048, 16, 258}};
    for (const Bytes& in : inputs) {
        for (const Setting& set : settings) {
            const std::string what = "n=" + std::to_string(in.size()) +
                                     " reach=" + std::to_string(set.reach) +
                                     " depth=" + std::to_string(set.depth);
            cv::ChainFinder finder;
            finder.start(in.data(), in.size(), set.reach);
            cv::ChainFinder::Scan scan(finder);
            Model model{in, set.reach};
            std::size_t pos = 0;
            while (pos < in.size()) {
                unsigned pair, want_pair;
                cv::Steps steps, want_steps;
                const cv::Match m =
                    scan.longest_then_insert(pos, set.depth, set.enough, &pair, &steps);
                const cv::Match want =
                    model.search(pos, set.depth, set.enough, &want_pair, &want_steps);
                ASSERT_EQ(m.length, want.length) << what << " pos=" << pos;
                ASSERT_EQ(m.distance, want.distance) << what << " pos=" << pos;
                ASSERT_EQ(pair, want_pair) << what << " pos=" << pos;
                ASSERT_EQ(steps.count, want_steps.count) << what << " pos=" << pos;
                for (unsigned k = 0; k < steps.count; ++k) {
                    ASSERT_EQ(steps.step[k].length, want_steps.step[k].length)
                        << what << " pos=" << pos;
                    ASSERT_EQ(steps.step[k].distance, want_steps.step[k].distance)
                        << what << " pos=" << pos;
                }
                if (m.length < 3) {
                    ++pos;
                    continue;
                }
                // As the parses do: a copy's positions are inserted, but for
                // the middle of a long one, which is passed over.
                const std::size_t end = pos + m.length;
                const std::size_t skip_from = m.length > 40 ? pos + 20 : end;
                const std::size_t skip_to = m.length > 40 ? end - 10 : end;
                scan.insert(pos + 1, skip_from);
                scan.insert(skip_to, end);
                for (std::size_t p = pos + 1; p < skip_from; ++p) model.insert(p);
                for (std::size_t p = skip_to; p < end; ++p) model.insert(p);
                pos = end;
            }
        }
    }
}

}  // namespace
