#include "os2/os2.h"

#include <sys/stat.h>

#include <cerrno>

#include "os2/pathmap.h"

namespace cv {

APIRET DosError(ULONG flags) {
    // Linux shows no pop-ups for hard errors or exceptions; a failure already
    // comes back as a return code.
    return (flags & ~ULONG{0x0003}) == 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

APIRET DosCreateDir(PCSZ path, EAOP2* peaop2) {
    ResolvedPath where;
    if (APIRET rc = resolve_os2_path(path, where); rc != NO_ERROR) return rc;
    if (mkdirat(where.dirfd(), where.name().c_str(), 0777) != 0) return os2_fail_errno(errno);
    if (peaop2 != nullptr) return DosSetPathInfo(path, FIL_QUERYEASIZE, peaop2, sizeof *peaop2, 0);
    return NO_ERROR;
}

}  // namespace cv
