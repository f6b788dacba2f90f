// Lists every entry of a packed file: the whole program another project needs
// to read one through the core library (include/cv/archive.h).
//   list PACKED-FILE
#include <cv/archive.h>

#include <cstdio>

int main(int argc, char** argv) {
    std::FILE* f = argc == 2 ? std::fopen(argv[1], "rb") : nullptr;
    if (f == nullptr) return std::fprintf(stderr, "usage: list PACKED-FILE\n"), 2;
    cv::ArchiveReader reader(f, {.skip_data = true});
    for (cv::Event e = reader.next(); e.kind != cv::EventKind::end; e = reader.next()) {
        if (e.kind == cv::EventKind::error)
            return std::fprintf(stderr, "%s\n", e.error->text.c_str()), 3;
        if (e.kind == cv::EventKind::entry)
            std::printf("%-9s %10d  %s\n", e.entry->directory() ? "directory" : "file",
                        e.entry->directory() ? 0 : e.entry->meta.fsize, e.entry->path.c_str());
    }
}
