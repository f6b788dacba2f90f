// Writes the example packed file that `make demo` unpacks:
//   mkdemo OUTPUT
// The contents are fixed, so the file comes out the same every time.
#include <cstdio>
#include <string>

#include "archive/packwrite.h"
#include "cv/fea2list.h"
#include "os2/os2.h"

namespace {

cv::Bytes manual_text() {
    std::string text;
    for (int section = 1; section <= 40; section++) {
        text += "Section " + std::to_string(section) + "\r\n";
        text += "A packed file holds directories and files; each file is cut into chunks,\r\n";
        text += "and each chunk is kept as it is or compressed, whichever is smaller.\r\n\r\n";
    }
    return cv::to_bytes(text);
}

cv::Bytes binary_table() {
    cv::Bytes b;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; i++) {
        x = x * 1103515245u + 12345u;  // fixed noise: stays stored
        b.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return b;
}

// A .TYPE value: one text type in a multi-valued list (code page 0).
cv::Bytes type_value(std::string_view type) {
    cv::Bytes v = {0xDF, 0xFF, 0x00, 0x00, 0x01, 0x00};
    const cv::Bytes one = cv::ea_ascii_value(type);
    v.insert(v.end(), one.begin(), one.end());
    return v;
}

cv::Bytes eas(std::string_view longname, std::string_view type) {
    return cv::build_fea2list({{.name = ".LONGNAME", .value = cv::ea_ascii_value(longname)},
                               {.name = ".TYPE", .value = type_value(type)}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdemo OUTPUT\n");
        return 1;
    }
    std::vector<cv::PackEntry> entries;
    entries.push_back(
        {.name = "DOCS", .directory = true, .eas = eas("Documents and manuals", "Folder")});
    entries.push_back({.name = "DOCS\\README.TXT",
                       .data = cv::to_bytes("Welcome to the example packed file.\r\n"),
                       .eas = eas("Read me first", "Plain Text"),
                       .attr = cv::FILE_ARCHIVED,
                       .year = 16,
                       .month = 3,
                       .day = 14,
                       .hour = 9,
                       .minute = 26,
                       .twosec = 26});
    // Read-only, with a critical EA whose flag byte must survive.
    entries.push_back({.name = "DOCS\\MANUAL.TXT",
                       .data = manual_text(),
                       .eas = cv::build_fea2list({{.flags = cv::FEA_NEEDEA,
                                                   .name = "DEMO.EDITION",
                                                   .value = cv::ea_ascii_value("2nd edition")}}),
                       .attr = cv::FILE_READONLY | cv::FILE_ARCHIVED,
                       .year = 15,
                       .month = 11,
                       .day = 2,
                       .hour = 17,
                       .minute = 45});
    entries.push_back(
        {.name = "DATA.BIN", .data = binary_table(), .year = 14, .month = 6, .day = 30});
    entries.push_back({.name = "EMPTY.DAT", .attr = cv::FILE_HIDDEN});
    cv::PackOptions options;
    options.chunk_size = 2048;  // small, so that the manual spans several chunks
    const cv::Bytes packed = cv::build_packed_file(entries, options);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(packed.data(), 1, packed.size(), f) != packed.size() ||
        std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
