// Writes the code page tables of the browser build, taken from this system's
// iconv, so that names decode in the page exactly as the native programs
// decode them here:
//   gen_codepages OUTPUT.cpp
// For each code page, every byte and, after a byte that iconv takes for the
// first of two, every two-byte sequence, with the character it decodes to.
// Byte sequences iconv refuses are left out: they stay undecodable.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The code pages offered in the page: those OS/2 was sold with for Europe,
// the Americas, the Middle East and Japan.
const char* const kCodePages[] = {"437", "737", "775", "850", "852", "855", "857", "860", "861",
                                  "862", "863", "864", "865", "866", "869", "874", "932"};

enum class Result { ok, invalid, incomplete };

// One conversion of `in` to a single code point.
Result decode(iconv_t cd, const std::string& in, std::uint32_t& cp) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    std::uint32_t out[4];
    char* dst = reinterpret_cast<char*>(out);
    std::size_t room = sizeof out;
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1))
        return errno == EINVAL ? Result::incomplete : Result::invalid;
    if (left != 0 || sizeof out - room != sizeof(std::uint32_t)) return Result::invalid;
    cp = out[0];
    return Result::ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_codepages OUTPUT.cpp\n");
        return 1;
    }
    std::string text =
        "// Made by web/gen_codepages from iconv; do not edit.\n"
        "#include \"codepages.h\"\n\nnamespace cvweb {\n\n";
    std::string index;
    for (const char* number : kCodePages) {
        const std::string name = std::string("CP") + number;
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            std::fprintf(stderr, "gen_codepages: iconv has no %s\n", name.c_str());
            return 1;
        }
        std::string single =
            "static const std::int32_t single_" + std::string(number) + "[256] = {";
        std::string pairs = "static const Pair pairs_" + std::string(number) + "[] = {";
        std::size_t npairs = 0;
        for (int b = 0; b < 256; b++) {
            std::uint32_t cp = 0;
            const Result r = decode(cd, std::string(1, static_cast<char>(b)), cp);
            // -1: not a character; -2: the first byte of two.
            std::int32_t v = r == Result::ok           ? static_cast<std::int32_t>(cp)
                             : r == Result::incomplete ? -2
                                                       : -1;
            single += (b % 16 == 0 ? "\n    " : " ") + std::to_string(v) + ",";
            if (r != Result::incomplete) continue;
            for (int t = 0; t < 256; t++) {
                const std::string two{static_cast<char>(b), static_cast<char>(t)};
                if (decode(cd, two, cp) != Result::ok) continue;
                pairs += (npairs % 6 == 0 ? "\n    " : " ") + std::string("{") +
                         std::to_string(b << 8 | t) + ", " + std::to_string(cp) + "},";
                npairs++;
            }
        }
        iconv_close(cd);
        if (npairs == 0) pairs += "{0, 0}";
        text += single + "\n};\n" + pairs + "\n};\n";
        index += "    {" + std::to_string(std::stoi(number)) + ", single_" + number + ", pairs_" +
                 number + ", " + std::to_string(npairs) + "},\n";
    }
    text += "\nconst Table kTables[] = {\n" + index + "};\n";
    text +=
        "const std::size_t kTableCount = sizeof kTables / sizeof kTables[0];\n\n}  // namespace "
        "cvweb\n";
    std::FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
        std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
