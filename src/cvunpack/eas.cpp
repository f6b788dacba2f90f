#include "cvunpack/cvunpack.h"

namespace cv {

// EAs, dates and attributes arrive with their own work; until then only the
// line the user sees is printed.
int SetEAs(const char* path, std::uint8_t* eablock) {
    (void)path;
    (void)eablock;
    static char msg[] = "Unpacking EAs\n";
    plotnott(msg);
    return 0;
}

int updlocdate(const char* path) {
    (void)path;
    return 0;
}

int cvtcmpdate(FILESTATUS3* fs, const std::int16_t* date, const std::int16_t* time) {
    (void)fs;
    (void)date;
    (void)time;
    return 0;
}

}  // namespace cv
