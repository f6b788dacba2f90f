/*
 * Turns a stored path into a list of relative components and refuses any that could climb upwards.
 * map_entry_path runs map_os2_path on the stored bytes and then, given a decoder, on the decoded
 * text, whose parts replace the first ones. A drive or leading slash is dropped and only noted in
 * a flag.
 */
#include <algorithm>
#include <cerrno>
#include <string>

#include "cv/extract.h"

namespace cv {

namespace {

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

bool map_os2_path(std::string_view os2path, MappedPath& out, Error& why) {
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
        // "C:\dir\\.\a.txt" arrives here as "dir//./a.txt": skipping one slash a turn gives "dir",
        // "", "." and "a.txt", of which the first and last are kept.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            why = refusal(EXDEV, "path has a '..' component");
            return false;
        }
        out.parts.emplace_back(part);
    }
    if (out.parts.empty()) {
        why = refusal(EINVAL, "path names no file");
        return false;
    }
    return true;
}

bool map_entry_path(std::string_view stored,
                    const std::function<std::string(std::string_view)>& to_utf8, MappedPath& out,
                    Error& why) {
    // Checked before decoding, so a ".." in the stored bytes is refused whatever the decoder makes
    // of them.
    if (!map_os2_path(stored, out, why)) return false;
    if (!to_utf8 || map_os2_path(to_utf8(stored), out, why)) return true;
    if (why.err == EXDEV) why.reason += " once decoded from its code page";
    return false;
}

}  // namespace cv
