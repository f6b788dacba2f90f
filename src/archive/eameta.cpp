/*
 * Carries extended attributes across to places where a host file system can hold them: desktop
 * xattrs, a file name taken from .LONGNAME, and a sidecar list for attributes that were refused.
 * Texts are decoded from the typed EA value first, then joined or cut as raw bytes, and only then
 * passed through the caller's to_utf8. sidecar_list writes the refused attributes in the FEA2
 * format, and add_sidecar parses such a list and merges it back. Where a name occurs twice, the
 * later attribute wins in both lookups and merges.
 */
#include "cv/eameta.h"

#include <algorithm>
#include <cerrno>

#include "cv/eavalue.h"
#include "cv/records.h"

namespace cv {

namespace {

// Drops trailing NULs only; one inside the text stays, which is why long_name cuts at NUL itself.
std::string text_of(std::span<const std::uint8_t> bytes) {
    std::string s(bytes.begin(), bytes.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The result points into the caller's span, so it is valid only as long as that storage.
const Fea2View* last_named(std::span<const Fea2View> eas, std::string_view name) {
    const Fea2View* found = nullptr;
    for (const Fea2View& ea : eas)
        if (ea.name == name) found = &ea;
    return found;
}

// Cuts a UTF-8 text to at most n bytes without splitting a character.
void cut_utf8(std::string& s, std::size_t n) {
    if (s.size() <= n) return;
    // s[end] is the first byte to go. If it is a continuation byte, the cut falls inside a
    // character, so end backs up to that character's lead byte: C3 A9 cut to 1 byte becomes empty,
    // not a lone C3.
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
    s.resize(end);
}

}  // namespace

namespace {

// The sound EAT_ASCII texts of a value and of the lists in it, in order.
void collect_texts(const EaValue& v, std::vector<std::string>& texts) {
    if (v.type == EAT_ASCII && v.is_text && v.fault.empty()) texts.push_back(text_of(v.data));
    for (const EaValue& item : v.items) collect_texts(item, texts);
}

}  // namespace

std::vector<std::string> ea_texts(std::span<const std::uint8_t> value) {
    std::vector<std::string> texts;
    collect_texts(decode_ea_value(value, nullptr), texts);
    return texts;
}

namespace {

constexpr struct {
    const char* ea;
    const char* xattr;
    const char* joint;
} kDesktop[] = {{".COMMENTS", "user.xdg.comment", "\n"},
                {".KEYPHRASES", "user.xdg.tags", ","},
                {".SUBJECT", "user.dublincore.subject", "\n"}};

}  // namespace

bool is_desktop_attribute(std::string_view xname) {
    for (const auto& m : kDesktop)
        if (xname == m.xattr) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> desktop_attributes(std::span<const Fea2View> eas,
                                                                    const ToUtf8& to_utf8) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : kDesktop) {
        const Fea2View* ea = last_named(eas, m.ea);
        if (ea == nullptr) continue;
        std::string joined;
        for (const std::string& text : ea_texts(ea->value)) {
            // An empty text would leave a doubled joint: "a", "", "b" must give "a,b".
            if (text.empty()) continue;
            if (!joined.empty()) joined += m.joint;
            joined += text;
        }
        if (!joined.empty()) out.emplace_back(m.xattr, to_utf8(joined));
    }
    return out;
}

std::optional<std::string> long_name(std::span<const Fea2View> eas, const ToUtf8& to_utf8) {
    const Fea2View* ea = last_named(eas, ".LONGNAME");
    if (ea == nullptr) return {};
    const std::vector<std::string> texts = ea_texts(ea->value);
    if (texts.empty()) return {};
    std::string stored = texts.front();
    // The length 3 is spelled out because the set begins with a NUL, at which a plain C string
    // would end. With none of the three found, npos loses to size() and the name stays whole.
    stored.resize(std::min(stored.find_first_of(std::string_view("\0\r\n", 3)), stored.size()));
    std::string name = to_utf8(stored);
    // Done after the conversion, so that a slash or NUL it yields is caught too; a slash would
    // otherwise act as a path separator.
    std::replace(name.begin(), name.end(), '/', '_');
    name.resize(std::min(name.find('\0'), name.size()));
    cut_utf8(name, 255);
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

std::string unused_name(const std::string& name,
                        const std::function<bool(const std::string&)>& taken) {
    std::size_t next = 2;
    return unused_name(name, taken, next);
}

// next is the caller's counter, left one past the number used, so repeated calls for one name need
// not retry numbers already given out. It is untouched if the name itself is free.
std::string unused_name(const std::string& name,
                        const std::function<bool(const std::string&)>& taken, std::size_t& next) {
    if (!taken(name)) return name;
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".profile" becomes ".profile (2)", while "a.txt" becomes
    // "a (2).txt".
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    for (std::size_t& n = next;; n++) {
        std::string tail = " (" + std::to_string(n) + ")" + ext;
        std::string head = stem;
        // The stem gives way, never the number or extension: the 8 bytes of " (2).txt" leave 247
        // for it. The min keeps the unsigned subtraction from wrapping.
        cut_utf8(head, 255 - std::min<std::size_t>(tail.size(), 255));
        std::string candidate = head + tail;
        if (!taken(candidate)) {
            n++;
            return candidate;
        }
    }
}

std::string sidecar_name(std::string_view name) {
    return std::string(name) + std::string(kSidecarSuffix);
}

std::optional<std::string> sidecar_owner(std::string_view name) {
    // A name that is nothing but the suffix has no owner, hence <= and not <.
    if (name.size() <= kSidecarSuffix.size() || !name.ends_with(kSidecarSuffix)) return {};
    return std::string(name.substr(0, name.size() - kSidecarSuffix.size()));
}

// refused holds indices into eas; those out of range are passed over.
std::vector<std::uint8_t> sidecar_list(std::span<const Fea2View> eas,
                                       std::span<const std::size_t> refused) {
    std::vector<Fea2Item> items;
    for (const std::size_t i : refused)
        if (i < eas.size())
            items.push_back({.flags = eas[i].flags,
                             .name = std::string(eas[i].name),
                             .value = {eas[i].value.begin(), eas[i].value.end()}});
    return build_fea2list(items);
}

bool add_sidecar(std::vector<Fea2Item>& kept, std::span<const std::uint8_t> sidecar, Error& fault,
                 std::vector<std::string>& left_out) {
    const Fea2Parse parsed = parse_fea2list(sidecar.data(), sidecar.size());
    // Checked before anything is merged, so on failure kept and left_out are as they were.
    if (!parsed.sound()) {
        fault = refusal(EINVAL, parsed.fault);
        return false;
    }
    for (const Fea2View& ea : parsed.eas) {
        if (is_record_name(ea.name)) {
            left_out.emplace_back(ea.name);
            continue;
        }
        // Erasing before appending makes the sidecar's attribute replace the kept one, and a later
        // duplicate within the sidecar replace an earlier one.
        std::erase_if(kept, [&](const Fea2Item& k) { return k.name == ea.name; });
        kept.push_back({.flags = ea.flags,
                        .name = std::string(ea.name),
                        .value = {ea.value.begin(), ea.value.end()}});
    }
    return true;
}

}  // namespace cv
