/*
 * Holds the EA list parser to the raw bytes it was given, then sends its result through the
 * builder and back. The first pass recomputes each entry's place and fields from the block; the
 * second needs only the entries, so it also runs on lists the parser found unsound. The views
 * handed back point into the block, which therefore has to outlive them.
 */
#include <algorithm>
#include <vector>

#include "checks.h"
#include "cv/archive.h"
#include "cv/fea2list.h"

namespace cv::fuzzcheck {

using Bytes = std::vector<std::uint8_t>;

// The parser on any block: every entry it hands back lies inside the block
// and is what the block's bytes say at its offset, entries follow one another
// as their next-entry offsets lead, a sound list ends where it says, and a
// list rebuilt from the entries parses back to the same entries.
std::string check_ealist(const std::uint8_t* data, std::size_t n) {
    const Bytes block(data, data + n);  // exactly n bytes: ASan sees any read past them
    const std::uint8_t* b = block.data();
    const Fea2Parse parsed = parse_fea2list(b, n);
    // Fewer than 4 bytes cannot hold the length field, so the list counts as length 0 and no entry
    // can pass the checks below.
    const std::size_t cblist = n >= 4 ? get_le32(b) : 0;
    // cbList may claim more than the block has. With cbList 100 and n 40, entries must end by 40,
    // which also keeps the reads below inside the block.
    const std::size_t end = std::min(cblist, n);
    std::size_t expect_at = 4;
    for (std::size_t i = 0; i < parsed.eas.size(); i++) {
        const Fea2View& ea = parsed.eas[i];
        const std::string where = "EA " + std::to_string(i) + " at " + std::to_string(ea.offset);
        if (ea.offset != expect_at) return where + ": not where the previous entry leads";
        // Has to pass before e[4] to e[7] are read, since the header takes 8 bytes.
        if (ea.offset + 8 > end) return where + ": header outside the list";
        const std::uint8_t* e = b + ea.offset;
        if (ea.flags != e[4]) return where + ": flags differ from the block";
        // The value length is little-endian: bytes 0x34, 0x12 at e[6], e[7] give 0x1234, or 4660.
        if (ea.name.size() != e[5] || ea.value.size() != static_cast<std::size_t>(e[6] | e[7] << 8))
            return where + ": lengths differ from the block";
        if (ea.name.empty()) return where + ": empty name";
        if (reinterpret_cast<const std::uint8_t*>(ea.name.data()) != e + 8)
            return where + ": name not after the header";
        if (ea.name.find('\0') != std::string_view::npos) return where + ": NUL in the name";
        // Layout is header, name, NUL, value: a 3-byte name puts the value at e + 12.
        if (ea.value.data() != e + 8 + ea.name.size() + 1) return where + ": value misplaced";
        if (ea.offset + 8 + ea.name.size() + 1 + ea.value.size() > end)
            return where + ": runs past the list";
        if (e[8 + ea.name.size()] != 0) return where + ": name without its closing NUL";
        const std::uint32_t next = get_le32(e);
        // A next offset of 0 marks the last entry, so it may stand only in the final one returned.
        if (i + 1 < parsed.eas.size() && next == 0) return where + ": entries after the last";
        expect_at = ea.offset + next;
    }
    if (parsed.sound()) {
        if (cblist < 4 || cblist > n) return "sound, yet cbList " + std::to_string(cblist);
        // A cbList of 4 covers just the length field itself, so it must go with no entries, and a
        // larger one with at least one.
        if (parsed.eas.empty() != (cblist == 4)) return "sound, yet entries do not fill cbList";
        if (!parsed.eas.empty() && get_le32(b + parsed.eas.back().offset) != 0)
            return "sound, yet the last entry points on";
    } else if (parsed.fault_offset != 0 &&
               (parsed.fault_offset < 4 || parsed.fault_offset >= end)) {
        // Reached for an unsound list whose fault is neither at 0 nor between 4 and end - 1.
        return "fault at offset " + std::to_string(parsed.fault_offset) + ", outside the list";
    }
    // Copies the bytes out of the views, so the rebuilt list owes nothing to the block's layout.
    std::vector<Fea2Item> items;
    for (const Fea2View& ea : parsed.eas)
        items.push_back({ea.flags, std::string(ea.name), Bytes(ea.value.begin(), ea.value.end())});
    const Bytes rebuilt = build_fea2list(items);
    const Fea2Parse again = parse_fea2list(rebuilt.data(), rebuilt.size());
    if (!again.sound()) return "rebuilt list is not sound: " + again.fault;
    // The counts must agree before the loop indexes both lists with one i.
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

}  // namespace cv::fuzzcheck
