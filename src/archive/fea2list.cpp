/*
 * Reads and writes FEA2 lists: a little-endian length word, then entries chained by relative
 * offsets. parse_fea2list checks each entry against the list's end before taking it and stops at
 * the first broken one, keeping those already read. build_fea2list produces the same layout from
 * items that own their bytes, while the parser's views borrow from the block. fea2_items and
 * fea2_views convert between the two forms, and the value helpers wrap raw bytes in a type and
 * length.
 */
#include "cv/fea2list.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cv/archive.h"

namespace cv {

namespace {

constexpr std::size_t kLengthWord = 4;
constexpr std::size_t kEntryHeader = 8;  // oNextEntryOffset, fEA, cbName, cbValue

// Writes the low bytes of v, lowest first, over room that must already exist: 0x1234 in 2 bytes
// becomes 34 12.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string at_byte(std::size_t offset) {
    return "EA at byte " + std::to_string(offset);
}

void add_fault(Fea2Parse& r, const std::string& what, std::size_t offset = 0) {
    // Tested before the text is added, so the offset stays that of the first fault while later
    // texts are appended.
    if (r.fault.empty()) r.fault_offset = offset;
    if (!r.fault.empty()) r.fault += "; ";
    r.fault += what;
}

std::vector<std::uint8_t> typed_value(std::uint16_t type, const std::uint8_t* p, std::size_t n) {
    // The type and length words take 4 bytes of the value, whose size must itself fit in 16 bits;
    // input beyond 65531 bytes is cut.
    n = std::min<std::size_t>(n, 0xFFFF - 4);
    std::vector<std::uint8_t> v(4 + n);
    put_le(v, 0, type, 2);
    put_le(v, 2, static_cast<std::uint32_t>(n), 2);
    // An empty input may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(v.data() + 4, p, n);
    return v;
}

}  // namespace

// The names and values in the result point into block, which must outlive them.
Fea2Parse parse_fea2list(const std::uint8_t* block, std::size_t size) {
    Fea2Parse r;
    if (size < kLengthWord) {
        add_fault(r, "block of " + std::to_string(size) + " bytes has no room for the list length");
        return r;
    }
    const std::uint32_t cblist = get_le32(block);
    if (cblist < kLengthWord) {
        add_fault(r, "list length " + std::to_string(cblist) + " is less than its own 4 bytes");
        return r;
    }
    std::size_t end = cblist;
    if (end > size) {
        add_fault(r, "list length " + std::to_string(cblist) + " runs past the block of " +
                         std::to_string(size) + " bytes");
        // The fault is recorded, but the entries that do lie in the block are still read.
        end = size;
    }
    std::size_t at = kLengthWord;
    if (at == end) return r;  // an empty list
    for (;;) {
        // Every comparison keeps `at + n <= end` without forming a pointer
        // past the block first.
        if (end - at < kEntryHeader) {
            add_fault(r, at_byte(at) + ": its header runs past the end of the list", at);
            return r;
        }
        const std::uint8_t* e = block + at;
        const std::uint32_t next = get_le32(e);
        const std::uint8_t flags = e[4];
        const std::size_t cbname = e[5];
        const std::size_t cbvalue = std::size_t{e[6]} | std::size_t{e[7]} << 8;
        // The name's NUL is not counted in cbname, hence the 1: a one-letter name with 5 value
        // bytes takes 8 + 1 + 1 + 5 = 15.
        const std::size_t length = kEntryHeader + cbname + 1 + cbvalue;
        if (end - at < length) {
            add_fault(r, at_byte(at) + ": its name and value run past the end of the list", at);
            return r;
        }
        const char* name = reinterpret_cast<const char*>(e + kEntryHeader);
        if (cbname == 0) {
            add_fault(r, at_byte(at) + ": it has no name", at);
            return r;
        }
        if (std::memchr(name, '\0', cbname) != nullptr) {
            add_fault(r, at_byte(at) + ": its name holds a NUL", at);
            return r;
        }
        if (name[cbname] != '\0') {
            add_fault(r, at_byte(at) + ": its name does not end in a NUL", at);
            return r;
        }
        // Taken before its link is checked, so an entry with a bad next offset is still kept.
        r.eas.push_back({.offset = at,
                         .flags = flags,
                         .name = std::string_view(name, cbname),
                         .value = std::span(e + kEntryHeader + cbname + 1, cbvalue)});
        // Zero marks the last entry; bytes between it and the list's end are ignored.
        if (next == 0) return r;
        // A gap for padding is allowed, an overlap is not. As length is at least 10 here, each
        // step also moves forward, so the loop must end.
        if (next < length) {
            add_fault(r,
                      at_byte(at) + ": the next entry (+" + std::to_string(next) +
                          ") does not start after it",
                      at);
            return r;
        }
        if (next >= end - at) {
            add_fault(r,
                      at_byte(at) + ": the next entry (+" + std::to_string(next) +
                          ") lies past the end of the list",
                      at);
            return r;
        }
        at += next;
    }
}

// The limits follow from the entry header, with one byte for the name's length and two for the
// value's. why is set only on failure.
bool fea2_item_fits(const Fea2Item& item, Error& why) {
    if (item.name.empty())
        why = refusal(EINVAL, "an EA without a name");
    else if (item.name.find('\0') != std::string::npos)
        why = refusal(EINVAL, "an EA name holds a NUL");
    else if (item.name.size() > 0xFF)
        why = refusal(ENAMETOOLONG, "an EA name of " + std::to_string(item.name.size()) +
                                        " bytes, more than 255");
    else if (item.value.size() > 0xFFFF)
        why = refusal(E2BIG, "an EA value of " + std::to_string(item.value.size()) +
                                 " bytes, more than 65535");
    else
        return true;
    return false;
}

std::vector<std::uint8_t> build_fea2list(const std::vector<Fea2Item>& items) {
    std::vector<std::uint8_t> out(kLengthWord);
    std::size_t last = 0;
    for (const Fea2Item& item : items) {
        // An item that does not fit is skipped without a report; a caller who must know asks
        // fea2_item_fits first.
        if (Error why; !fea2_item_fits(item, why)) continue;
        while (out.size() % 4 != 0) out.push_back(0);
        // The previous entry's link is filled in only now, once the padding is known: an entry of
        // 15 bytes at 4 ends at 19, the next starts at 20, and the link is 16. The last entry
        // keeps 0. last == 0 can mean "none yet" because entries start at 4.
        if (last != 0) put_le(out, last, static_cast<std::uint32_t>(out.size() - last), 4);
        last = out.size();
        out.resize(out.size() + kEntryHeader);
        out[last + 4] = item.flags;
        out[last + 5] = static_cast<std::uint8_t>(item.name.size());
        put_le(out, last + 6, static_cast<std::uint32_t>(item.value.size()), 2);
        out.insert(out.end(), item.name.begin(), item.name.end());
        out.push_back(0);
        out.insert(out.end(), item.value.begin(), item.value.end());
    }
    // The length counts its own word, so an empty list is 4 bytes holding 4.
    put_le(out, 0, static_cast<std::uint32_t>(out.size()), 4);
    return out;
}

// Copies names and values, so the items can outlive the parsed block.
std::vector<Fea2Item> fea2_items(std::span<const Fea2View> eas) {
    std::vector<Fea2Item> items;
    items.reserve(eas.size());
    for (const Fea2View& ea : eas)
        items.push_back({.flags = ea.flags,
                         .name = std::string(ea.name),
                         .value = {ea.value.begin(), ea.value.end()}});
    return items;
}

// The views borrow from items, which must stay alive and unchanged; their offset is not set here.
std::vector<Fea2View> fea2_views(std::span<const Fea2Item> items) {
    std::vector<Fea2View> views;
    views.reserve(items.size());
    for (const Fea2Item& item : items)
        views.push_back({.flags = item.flags, .name = item.name, .value = item.value});
    return views;
}

std::vector<std::uint8_t> ea_ascii_value(std::string_view text) {
    return typed_value(EAT_ASCII, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::vector<std::uint8_t> ea_binary_value(std::span<const std::uint8_t> bytes) {
    return typed_value(EAT_BINARY, bytes.data(), bytes.size());
}

}  // namespace cv
