#include <cstdlib>

#include "cv/extract.h"

namespace cv {

void settle_local_time_zone() {
    // With TZ unset the C library takes its default zone file, /etc/localtime
    // on Debian, and checks that file again at every mktime; named in TZ (the
    // leading ':' marks a file) it is the same zone, read once, because the
    // library sees TZ unchanged.  A TZ the user set is left as it is.
    if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace cv
