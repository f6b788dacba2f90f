#include <algorithm>
#include <string>

#include "cv/extract.h"

namespace cv {

namespace {

constexpr const char* kDotDot = "path has a '..' component";

bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string MappedPath::joined() const {
    std::string s;
    for (const std::string& part : parts) {
        if (!s.empty()) s += '/';
        s += part;
    }
    return s;
}

const char* map_os2_path(std::string_view os2path, MappedPath& out) {
    out = MappedPath{};
    std::string path(os2path);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':') {
        out.stripped_drive = true;
        rest.remove_prefix(2);
    }
    if (!rest.empty() && rest[0] == '/') {
        out.stripped_root = true;
        const std::size_t first = rest.find_first_not_of('/');
        rest.remove_prefix(first == std::string_view::npos ? rest.size() : first);
    }
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return kDotDot;
        out.parts.emplace_back(part);
    }
    if (out.parts.empty()) return "path names no file";
    return nullptr;
}

const char* map_entry_path(std::string_view stored,
                           const std::function<std::string(std::string_view)>& to_utf8,
                           MappedPath& out) {
    if (const char* why = map_os2_path(stored, out)) return why;
    if (!to_utf8) return nullptr;
    if (const char* why = map_os2_path(to_utf8(stored), out))
        return why == kDotDot ? "path has a '..' component once decoded from its code page" : why;
    return nullptr;
}

}  // namespace cv
