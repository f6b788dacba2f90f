// Names compared and matched as OS/2 compares them: ASCII letters in either
// case are the same, and so are the two separators.
#include <algorithm>
#include <cstdint>

#include "cv/names.h"

namespace cv {

namespace {

constexpr std::uint32_t kSep = '/';
// A byte that is not UTF-8 becomes a code point of its own that no character
// has, so that raw names still match themselves byte for byte.
constexpr std::uint32_t kStrayByte = 0x110000;

// Only A to Z change, so letters outside ASCII compare exactly, and the stray-byte values made by
// normalise pass through unchanged.
std::uint32_t fold(std::uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// The name as code points, separators as '/', with a drive letter, empty and
// "." components dropped: "C:\\A\\.\\\\b" and "a/b" are one name.
std::vector<std::uint32_t> normalise(std::string_view s, bool& valid_utf8) {
    valid_utf8 = true;
    std::vector<std::uint32_t> cps;
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        const int n = utf8_sequence(s.substr(i), cp);
        if (n <= 0) {
            valid_utf8 = false;
            // Byte 0xFF becomes 0x1100FF, above the last Unicode code point 0x10FFFF, so it cannot
            // equal a decoded character.
            cp = kStrayByte + static_cast<unsigned char>(s[i]);
        }
        cps.push_back(cp == '\\' ? kSep : cp);
        // A stray byte advances by one, so decoding picks up again at the very next byte and the
        // loop ends for any input.
        i += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    // Done before the split into components, so "C:a" gives "a" just as "C:\a" does.
    if (cps.size() >= 2 && cps[1] == ':' && cps[0] < 0x80 &&
        (fold(cps[0]) >= 'a' && fold(cps[0]) <= 'z'))
        cps.erase(cps.begin(), cps.begin() + 2);
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    // i runs one past the end so that the last component, which has no separator after it, is
    // closed as well.
    for (std::size_t i = 0; i <= cps.size(); i++) {
        if (i < cps.size() && cps[i] != kSep) continue;
        const std::size_t len = i - start;
        if (len > 0 && !(len == 1 && cps[start] == '.')) {
            // Separators go only between kept components, so the result neither starts nor ends
            // with one, and "/./" gives an empty vector. A ".." is kept like an ordinary
            // component.
            if (!out.empty()) out.push_back(kSep);
            out.insert(out.end(), cps.begin() + static_cast<std::ptrdiff_t>(start),
                       cps.begin() + static_cast<std::ptrdiff_t>(i));
        }
        start = i + 1;
    }
    return out;
}

// The end of the set that starts at p[i] == '[', or 0 when it is not closed.
std::size_t set_end(const std::vector<std::uint32_t>& p, std::size_t i) {
    std::size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) j++;
    if (j < p.size() && p[j] == ']') j++;  // a leading ']' is itself
    while (j < p.size() && p[j] != ']') j++;
    // 0 is free to mean "not closed", because a closing ']' lies at i + 1 or later.
    return j < p.size() ? j : 0;
}

// Tests c against the set between p[i] and p[end]. The set must be closed, with end taken from
// set_end: p[j] is read here without a bounds check.
bool in_set(const std::vector<std::uint32_t>& p, std::size_t i, std::size_t end, std::uint32_t c) {
    std::size_t j = i + 1;
    const bool negate = p[j] == '!' || p[j] == '^';
    if (negate) j++;
    bool hit = false;
    const std::uint32_t fc = fold(c);
    for (bool first = true; j < end; first = false) {
        std::uint32_t lo = p[j], hi = lo;
        // A range needs its upper end before the closing ']', so in "[a-]" the '-' is an ordinary
        // member. A leading ']' does not start a range.
        if (!(first && lo == ']') && j + 2 < end && p[j + 1] == '-') {
            hi = p[j + 2];
            j += 3;
        } else {
            j++;
        }
        // The folded test lets "[a-c]" match 'B'. The raw test is kept for ranges whose ends fold
        // out of order: "[Z-_]" folds to 0x7A-0x5F, which is empty, yet '^' (0x5E) still matches.
        hit = hit || (fc >= fold(lo) && fc <= fold(hi)) || (c >= lo && c <= hi);
    }
    return hit != negate;
}

// Glob matching with the last `*` remembered: on a mismatch the star takes one
// more character.  Quadratic at worst, never exponential.
bool glob(const std::vector<std::uint32_t>& p, const std::vector<std::uint32_t>& s) {
    // star is the pattern index just after the last '*', with SIZE_MAX for none yet, and star_s is
    // where in s the text after that star is being tried. For "*.c" against "a.c.c" the first ".c"
    // leaves text over, so star_s moves on until the second one ends the name.
    std::size_t pi = 0, si = 0, star = SIZE_MAX, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            const std::uint32_t pc = p[pi];
            if (pc == '*') {
                star = ++pi;
                star_s = si;
                continue;
            }
            if (pc == '[') {
                const std::size_t end = set_end(p, pi);
                // set_end cannot give 0 here, as NamePattern::compile refuses a pattern with an
                // open set and pi stops only at the start of a set, never inside one.
                if (in_set(p, pi, end, s[si])) {
                    pi = end + 1;
                    si++;
                    continue;
                }
            } else if (pc == '?' || fold(pc) == fold(s[si])) {
                pi++;
                si++;
                continue;
            }
        }
        if (star == SIZE_MAX) return false;
        pi = star;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    return pi == p.size();
}

// Both vectors must hold at least n code points; the callers compare sizes first.
bool equal_folded(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                  std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

// The members are assigned only after the checks pass, so a refused pattern leaves the object as
// it was. Sets are checked on the normalised points because those are what glob walks.
bool NamePattern::compile(std::string_view pattern, Error& why) {
    bool utf8 = true;
    std::vector<std::uint32_t> p = normalise(pattern, utf8);
    if (!utf8) {
        why = refusal(EINVAL, "the pattern is not UTF-8");
        return false;
    }
    // "C:\" and "." end up here, since normalise drops all they hold.
    if (p.empty()) {
        why = refusal(EINVAL, "the pattern names nothing");
        return false;
    }
    bool wild = false;
    for (std::size_t i = 0; i < p.size(); i++) {
        if (p[i] == '*' || p[i] == '?') wild = true;
        if (p[i] == '[') {
            const std::size_t end = set_end(p, i);
            if (end == 0) {
                why = refusal(EINVAL, "a '[' in the pattern is not closed by ']'");
                return false;
            }
            wild = true;
            // Jumps to the closing ']', so a '[' inside a set is not taken for the start of
            // another.
            i = end;
        }
    }
    text_.assign(pattern);
    pattern_ = std::move(p);
    wild_ = wild;
    return true;
}

bool NamePattern::matches(std::string_view name) const {
    bool utf8 = true;
    return matches_points(normalise(name, utf8));
}

// Tries the pattern at the start of each component: "b.c" matches "a/b.c" but not "a/xb.c".
bool NamePattern::matches_tail(std::string_view name) const {
    bool utf8 = true;
    const std::vector<std::uint32_t> s = normalise(name, utf8);
    for (std::size_t i = 0; i < s.size(); i++)
        if ((i == 0 || s[i - 1] == kSep) &&
            matches_points({s.begin() + static_cast<std::ptrdiff_t>(i), s.end()}))
            return true;
    return false;
}

bool NamePattern::matches_points(const std::vector<std::uint32_t>& s) const {
    // Without wildcards the pattern matches the name itself or a folder above it: "src" takes
    // "src/a.c" but not "srcs/a.c". The size test comes first because equal_folded does not check
    // bounds.
    if (!wild_)
        return s.size() >= pattern_.size() && equal_folded(s, pattern_, pattern_.size()) &&
               (s.size() == pattern_.size() || s[pattern_.size()] == kSep);
    // The whole name, or a folder it lies in.
    if (glob(pattern_, s)) return true;
    // Each leading folder is tried by itself, so "s?c" takes "src/a.c" through "src". Note that
    // '*' and '?' also match a separator in glob.
    for (std::size_t i = 0; i < s.size(); i++)
        if (s[i] == kSep &&
            glob(pattern_,
                 std::vector<std::uint32_t>(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(i))))
            return true;
    return false;
}

// Stops at the first pattern refused, with its text in bad and the reason in why. The marks are
// cleared on each call.
bool MemberPatterns::compile(const std::vector<std::string>& patterns, std::string& bad,
                             Error& why) {
    patterns_.assign(patterns.size(), {});
    matched_.assign(patterns.size(), false);
    for (std::size_t i = 0; i < patterns.size(); i++)
        if (!patterns_[i].compile(patterns[i], why)) {
            bad = patterns[i];
            return false;
        }
    return true;
}

// With no patterns each name is taken. The loop does not stop at the first match, since
// unmatched() reports by these marks and a name may satisfy several patterns.
bool MemberPatterns::take(std::string_view name) {
    bool taken = patterns_.empty();
    for (std::size_t i = 0; i < patterns_.size(); i++)
        if (patterns_[i].matches(name)) taken = matched_[i] = true;
    return taken;
}

std::vector<std::string> MemberPatterns::unmatched() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < patterns_.size(); i++)
        if (!matched_[i]) out.push_back(patterns_[i].text());
    return out;
}

// Bytes from 0x80 up are untouched, so UTF-8 text stays valid and keeps its length.
std::string ascii_folded(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Names that are not UTF-8 are compared too, so the flag is ignored.
bool os2_names_equal(std::string_view a, std::string_view b) {
    bool utf8 = true;
    const auto x = normalise(a, utf8), y = normalise(b, utf8);
    return x.size() == y.size() && equal_folded(x, y, x.size());
}

}  // namespace cv
