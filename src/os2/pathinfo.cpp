#include "os2/os2.h"
#include "os2/pathmap.h"

namespace cv {

// Level 1 and level 2 arrive with the EA and time-stamp work; until then the
// services only check that the path may be touched.
APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf) {
    (void)level;
    (void)info;
    (void)cbInfoBuf;
    ResolvedPath where;
    return resolve_os2_path(path, where);
}

APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG cbInfoBuf, ULONG options) {
    (void)level;
    (void)info;
    (void)cbInfoBuf;
    (void)options;
    ResolvedPath where;
    return resolve_os2_path(path, where);
}

}  // namespace cv
