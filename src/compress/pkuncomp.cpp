#include "compress/pkuncomp.h"

#include <cstring>

namespace cv {

std::uint8_t bigbuf[BIGBUF_SIZE];
std::uint8_t bigbuf2[BIGBUF_SIZE];
std::uint8_t tworkbuf[EXPLODE_WORK_SIZE];
std::int32_t osize;
std::int32_t csize;
std::uint32_t bbcsize, bbcin, bbcout;

namespace {
std::uint8_t tstruct[8];  // handed to the callbacks, which ignore it
}

std::uint32_t cgetnext(std::uint8_t* buf, std::uint32_t* size, void* param) {
    (void)param;
    // A stream that expands beyond bigbuf2 is cut off here: the engine sees
    // its input end and stops after the token it is on.
    if (bbcout > static_cast<std::uint32_t>(BIGBUF_SIZE)) return 0;
    std::uint32_t n = bbcsize - bbcin;
    if (*size < n) n = *size;
    std::memcpy(buf, bigbuf + bbcin, n);
    bbcin += n;
    return n;
}

void cputnext(std::uint8_t* buf, std::uint32_t* size, void* param) {
    (void)param;
    const std::uint32_t n = *size;
    const std::uint32_t room =
        bbcout < static_cast<std::uint32_t>(BIGBUF_SIZE) ? BIGBUF_SIZE - bbcout : 0;
    if (room > 0) std::memcpy(bigbuf2 + bbcout, buf, n < room ? n : room);
    bbcout = bbcout + n < bbcout ? UINT32_MAX : bbcout + n;
}

int pkuncomp() {
    bbcin = 0;
    bbcout = 0;
    bbcsize = static_cast<std::uint32_t>(csize);
    if (osize == csize) {
        std::memcpy(bigbuf2, bigbuf, static_cast<std::size_t>(osize));
        bbcout = static_cast<std::uint32_t>(osize);
        return PK_OK;
    }
    explode(cgetnext, cputnext, tworkbuf, tstruct);
    if (bbcout > static_cast<std::uint32_t>(BIGBUF_SIZE)) return PK_OVERFLOW;
    if (bbcout == static_cast<std::uint32_t>(osize)) return PK_OK;
    if (bbcout < static_cast<std::uint32_t>(osize))
        std::memset(bigbuf2 + bbcout, 0, static_cast<std::size_t>(osize) - bbcout);
    return PK_BAD_SIZE;
}

}  // namespace cv
