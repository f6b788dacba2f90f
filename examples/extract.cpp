// Extracts a packed file beneath a folder, with its EAs, dates and attribute
// words, as cvpack extract does: the whole program another project needs to
// unpack one through the core library (include/cv/extractor.h).
//   extract PACKED-FILE FOLDER
#include <cv/extractor.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    const int fd = argc == 3 ? open(argv[1], O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return std::fprintf(stderr, "usage: extract PACKED-FILE FOLDER\n"), 2;
    cv::Error why;
    auto extractor = cv::Extractor::open(argv[2], {}, why);
    if (!extractor) return std::fprintf(stderr, "%s: %s\n", argv[2], why.reason.c_str()), 2;
    struct stat st;
    if (fstat(fd, &st) == 0) extractor->protect(st.st_dev, st.st_ino);
    int status = 0;
    extractor->on_report = [&](const cv::EntryReport& r) {
        for (const cv::ExtractNote& n : r.notes)
            std::fprintf(stderr, "%s: %s\n", r.entry->path.c_str(), n.text.c_str());
        if (r.failed()) status = 4;
    };
    if (const auto damage = cv::extract_archive(fd, *extractor))
        return std::fprintf(stderr, "%s: %s\n", argv[1], damage->text.c_str()), 3;
    std::printf("%llu entries, %llu bytes\n",
                static_cast<unsigned long long>(extractor->totals().entries),
                static_cast<unsigned long long>(extractor->totals().bytes));
    return status;
}
