#include "printf/printf.h"

namespace cv {

// Kept out of line in its own file so that no call is folded into anything
// that writes.
int printf(const char* format, ...) {
    (void)format;
    return 0;
}

}  // namespace cv
