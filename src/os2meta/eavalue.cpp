// EA values by type.  Each value is read by one function, body(), which takes
// a type and the bytes that follow its type word and says how many of them
// the value took: a length-preceded value its length word and bytes, a list
// its header and every item (each read by body() again), anything else the
// rest.  A list stops at its first item that cannot be read whole, saying
// so, and the items before it stand.
#include "cv/eavalue.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cv/describe.h"

namespace cv {

namespace {

std::uint16_t le16(std::span<const std::uint8_t> v, std::size_t at) {
    return static_cast<std::uint16_t>(v[at] | v[at + 1] << 8);
}

bool length_preceded(std::uint16_t type) {
    return type != EAT_MVMT && type != EAT_MVST && type != EAT_ASN1;
}

// A list's own code page, where the system knows it; kept per thread, since
// opening one costs more than reading a value.
const CodePage* list_codepage(std::uint16_t word, const CodePage* cp) {
    if (word == 0 || cp == nullptr || cp->raw() || cp->name() == std::to_string(word)) return cp;
    thread_local std::map<std::uint16_t, std::unique_ptr<CodePage>> opened;
    auto it = opened.find(word);
    if (it == opened.end()) {
        Error why;
        it = opened.emplace(word, CodePage::open(std::to_string(word), why)).first;
    }
    return it->second ? it->second.get() : cp;
}

struct Decoder {
    // Set when a value could not be read to its end, so that a list holding
    // it cannot go on after it (a fault in what an icon holds is no such
    // fault: the icon's bytes are all there).
    bool cut = false;

    // Reads a value of `type` from `bytes` (what follows its type word) into
    // v; returns how many bytes it took.  `whole` marks a value that is all
    // of `bytes` (not an item of a list, which must say its length).
    std::size_t body(std::uint16_t type, std::span<const std::uint8_t> bytes, const CodePage* cp,
                     int depth, bool whole, EaValue& v) {
        v.type = type;
        v.has_type = true;
        if (type == EAT_MVMT || type == EAT_MVST) return list(type, bytes, cp, depth, v);
        if (!length_preceded(type) || (whole && ea_type_name(type) == nullptr)) {
            v.data = bytes;
            return bytes.size();
        }
        if (bytes.size() < 2) {
            v.fault = "no length word";
            cut = true;
            return bytes.size();
        }
        const std::size_t n = le16(bytes, 0);
        if (n > bytes.size() - 2) {
            v.fault = "the length word says " + std::to_string(n) + " bytes, " +
                      std::to_string(bytes.size() - 2) + " follow";
            cut = true;
        }
        v.data = bytes.subspan(2, std::min(n, bytes.size() - 2));
        if (type == EAT_ASCII || type == EAT_EA) {
            v.is_text = true;
            v.stored_text = {reinterpret_cast<const char*>(v.data.data()), v.data.size()};
            std::string_view shown = v.stored_text;
            while (!shown.empty() && shown.back() == '\0') shown.remove_suffix(1);
            v.text = cp != nullptr ? cp->decode(shown, true) : std::string(shown);
        } else if (type == EAT_ICON) {
            const IconDecode icon = decode_icon(v.data, {.pixels = false});
            if (icon.ok()) {
                v.icon = icon.image();
                v.icon_images = icon.images.size();
            } else if (v.fault.empty()) {
                v.fault = "icon: " + icon.fault;
            }
        }
        return 2 + v.data.size();
    }

    std::size_t list(std::uint16_t type, std::span<const std::uint8_t> bytes, const CodePage* cp,
                     int depth, EaValue& v) {
        const std::size_t head = type == EAT_MVST ? 6 : 4;
        v.data = bytes;
        cut = true;
        if (bytes.size() < head) {
            v.fault = "a list header cut short";
            return bytes.size();
        }
        v.codepage = le16(bytes, 0);
        const std::size_t count = le16(bytes, 2);
        if (depth >= kMaxEaNesting) {
            v.fault = "lists nested more than " + std::to_string(kMaxEaNesting) + " deep";
            return bytes.size();
        }
        const CodePage* own = list_codepage(v.codepage, cp);
        std::size_t at = head;
        for (std::size_t i = 0; i < count; i++) {
            std::uint16_t item_type = type == EAT_MVST ? le16(bytes, 4) : 0;
            if (type == EAT_MVMT) {
                if (bytes.size() - at < 2) {
                    v.fault = "item " + std::to_string(i) + " of " + std::to_string(count) +
                              " is missing";
                    return cut = true, bytes.size();
                }
                item_type = le16(bytes, at);
                at += 2;
            }
            if (!length_preceded(item_type) && item_type != EAT_MVMT && item_type != EAT_MVST) {
                v.fault = "item " + std::to_string(i) +
                          " is an ASN.1 field, whose length is not read: the rest is passed over";
                return cut = true, bytes.size();
            }
            if (at == bytes.size() && item_type != EAT_MVMT && item_type != EAT_MVST) {
                v.fault =
                    "item " + std::to_string(i) + " of " + std::to_string(count) + " is missing";
                return cut = true, bytes.size();
            }
            EaValue item;
            cut = false;
            at += body(item_type, bytes.subspan(at), own, depth + 1, false, item);
            v.items.push_back(std::move(item));
            if (cut) {
                v.fault = "item " + std::to_string(i) + " is cut short";
                return bytes.size();
            }
        }
        // Every item read: the list ends here.
        cut = false;
        v.data = bytes.subspan(0, at);
        return at;
    }
};

void hex_field(nlohmann::json& j, const char* key, std::span<const std::uint8_t> bytes,
               std::size_t n) {
    j[key] = hex_of(bytes.subspan(0, std::min(n, bytes.size())));
}

nlohmann::json to_json(const EaValue& v, std::size_t preview, std::size_t hex_limit) {
    nlohmann::json j{{"type", ea_type_text(v)}, {"size", v.data.size()}};
    if (v.is_text) {
        j["text"] = v.text;
    } else if (v.type == EAT_MVMT || v.type == EAT_MVST) {
        j["codepage"] = v.codepage;
        nlohmann::json items = nlohmann::json::array();
        for (const EaValue& item : v.items) items.push_back(to_json(item, preview, hex_limit));
        j["items"] = std::move(items);
    } else {
        if (v.icon)
            j["icon"] = {{"kind", icon_kind_letters(v.icon->kind)},
                         {"width", v.icon->width},
                         {"height", v.icon->height},
                         {"bits", v.icon->bit_count},
                         {"images", v.icon_images}};
        hex_field(j, "preview", v.data, preview);
        if (v.data.size() <= hex_limit) hex_field(j, "hex", v.data, hex_limit);
    }
    if (!v.fault.empty()) j["fault"] = v.fault;
    return j;
}

void add_lines(const EaValue& v, std::size_t preview, std::size_t depth,
               std::vector<std::string>& out) {
    std::string line(2 * depth, ' ');
    line += ea_type_text(v);
    if (v.is_text) {
        line += " \"" + escape_for_display(v.text) + '"';
    } else if (v.type == EAT_MVMT || v.type == EAT_MVST) {
        line += ", code page " + std::to_string(v.codepage) + ", " +
                std::to_string(v.items.size()) + (v.items.size() == 1 ? " item" : " items");
    } else {
        const std::size_t shown = std::min(preview, v.data.size());
        line += ", " + std::to_string(v.data.size()) + (v.data.size() == 1 ? " byte" : " bytes");
        if (shown > 0) line += ": " + hex_of(v.data.first(shown));
        if (shown < v.data.size()) line += "...";
        if (v.icon)
            line += "; icon " + std::string(icon_kind_letters(v.icon->kind)) + " " +
                    std::to_string(v.icon->width) + "x" + std::to_string(v.icon->height) + ", " +
                    std::to_string(v.icon->bit_count) + " bits, " + std::to_string(v.icon_images) +
                    (v.icon_images == 1 ? " image" : " images");
    }
    if (!v.fault.empty()) line += " (" + escape_for_display(v.fault) + ")";
    out.push_back(std::move(line));
    for (const EaValue& item : v.items) add_lines(item, preview, depth + 1, out);
}

}  // namespace

const char* ea_type_name(std::uint16_t type) {
    switch (type) {
        case EAT_BINARY:
            return "EAT_BINARY";
        case EAT_ASCII:
            return "EAT_ASCII";
        case EAT_BITMAP:
            return "EAT_BITMAP";
        case EAT_METAFILE:
            return "EAT_METAFILE";
        case EAT_ICON:
            return "EAT_ICON";
        case EAT_EA:
            return "EAT_EA";
        case EAT_MVMT:
            return "EAT_MVMT";
        case EAT_MVST:
            return "EAT_MVST";
        case EAT_ASN1:
            return "EAT_ASN1";
        default:
            return nullptr;
    }
}

std::string ea_type_text(const EaValue& v) {
    if (!v.has_type) return "none";
    if (const char* name = ea_type_name(v.type)) return name;
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[v.type >> shift & 15];
    return s;
}

EaValue decode_ea_value(std::span<const std::uint8_t> value, const CodePage* cp) {
    EaValue v;
    if (value.size() < 2) {
        v.data = value;
        if (!value.empty()) v.fault = "a value of 1 byte has no type word";
        return v;
    }
    Decoder().body(le16(value, 0), value.subspan(2), cp, 0, true, v);
    return v;
}

std::string ea_value_json(const EaValue& value, std::size_t preview, std::size_t hex_limit) {
    return to_json(value, preview, hex_limit)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> ea_value_lines(const EaValue& value, std::size_t preview) {
    std::vector<std::string> lines;
    add_lines(value, preview, 0, lines);
    return lines;
}

std::optional<std::span<const std::uint8_t>> entry_icon(std::span<const Fea2View> eas) {
    std::optional<std::span<const std::uint8_t>> found;
    for (const Fea2View& ea : eas) {
        const auto v = ea.value;
        if (ascii_folded(ea.name) != ".icon" || v.size() < 4 || le16(v, 0) != EAT_ICON) continue;
        const std::size_t n = le16(v, 2);
        if (n <= v.size() - 4) found = v.subspan(4, n);
    }
    return found;
}

}  // namespace cv
