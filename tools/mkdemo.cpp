// Writes the example packed file that `make demo` unpacks:
//   mkdemo OUTPUT
// The contents are fixed, so the file comes out the same every time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cv/archive.h"
#include "cv/fea2list.h"
#include "cv/records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes manual_text() {
    std::string text;
    for (int section = 1; section <= 40; section++) {
        text += "Section " + std::to_string(section) + "\r\n";
        text += "A packed file holds directories and files; each file is cut into chunks,\r\n";
        text += "and each chunk is kept as it is or compressed, whichever is smaller.\r\n\r\n";
    }
    return to_bytes(text);
}

Bytes binary_table() {
    Bytes b;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3000; i++) {
        x = x * 1103515245u + 12345u;  // fixed noise: stays stored
        b.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return b;
}

// A .TYPE value: one text type in a multi-valued list (code page 0).
Bytes type_value(std::string_view type) {
    Bytes v = {0xDF, 0xFF, 0x00, 0x00, 0x01, 0x00};
    const Bytes one = cv::ea_ascii_value(type);
    v.insert(v.end(), one.begin(), one.end());
    return v;
}

std::vector<cv::Fea2Item> eas(std::string_view longname, std::string_view type) {
    return {{.name = ".LONGNAME", .value = cv::ea_ascii_value(longname)},
            {.name = ".TYPE", .value = type_value(type)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdemo OUTPUT\n");
        return 1;
    }
    // Each entry with its contents (a directory has none).
    struct Entry {
        cv::EntryMeta meta;
        Bytes data;
    };
    // 2026-12-22 12:00:00 where an entry gives no other stamp.
    const std::vector<Entry> entries = {
        {{.name = "DOCS",
          .is_directory = true,
          .fyear = 46,
          .fmonth = 12,
          .fday = 22,
          .fhour = 12,
          .eas = eas("Documents and manuals", "Folder")}},
        {{.name = "DOCS\\README.TXT",
          .fattr = cv::FILE_ARCHIVED,
          .fyear = 16,
          .fmonth = 3,
          .fday = 14,
          .fhour = 9,
          .fminute = 26,
          .ftwosec = 26,
          .eas = eas("Read me first", "Plain Text")},
         to_bytes("Welcome to the example packed file.\r\n")},
        // Read-only, with a critical EA whose flag byte must survive.
        {{.name = "DOCS\\MANUAL.TXT",
          .fattr = cv::FILE_READONLY | cv::FILE_ARCHIVED,
          .fyear = 15,
          .fmonth = 11,
          .fday = 2,
          .fhour = 17,
          .fminute = 45,
          .eas = {{.flags = cv::FEA_NEEDEA,
                   .name = "DEMO.EDITION",
                   .value = cv::ea_ascii_value("2nd edition")}}},
         manual_text()},
        {{.name = "DATA.BIN", .fyear = 14, .fmonth = 6, .fday = 30, .fhour = 12}, binary_table()},
        {{.name = "EMPTY.DAT",
          .fattr = cv::FILE_HIDDEN,
          .fyear = 46,
          .fmonth = 12,
          .fday = 22,
          .fhour = 12}},
    };

    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Small chunks, so that the manual spans several.
    cv::ArchiveWriter w(cv::sink_to_fd(fd), {.chunk_size = 2048});
    bool ok = true;
    for (Entry e : entries) {
        if (e.meta.directory()) {
            ok = ok && w.add_directory(e.meta);
        } else {
            e.meta.fsize = static_cast<std::int32_t>(e.data.size());
            ok = ok && w.begin_file(e.meta) && w.write(e.data) && w.end_file();
        }
    }
    ok = ok && w.finish();
    if (close(fd) != 0 && ok) {
        std::perror(argv[1]);
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "mkdemo: %s: %s\n", argv[1], w.error().reason.c_str());
        return 1;
    }
    return 0;
}
