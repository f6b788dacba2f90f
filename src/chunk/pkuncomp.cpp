/*
 * Turns one chunk's stored bytes into its original bytes, by a plain copy when both sizes agree
 * and otherwise by running explode between two callbacks. decode_chunk fills a fresh PkContext for
 * each chunk and pkuncomp resets its counters; the callbacks reach that state only through param.
 */
#include "chunk/pkuncomp.h"

#include <algorithm>
#include <cstring>

namespace cv {

std::uint32_t cgetnext(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& pk = *static_cast<PkContext*>(param);
    // A stream that expands beyond BIGBUF_SIZE is cut off here: the engine
    // sees its input end and stops after the token it is on.
    if (pk.bbcout > static_cast<std::uint32_t>(BIGBUF_SIZE)) return 0;
    const std::uint32_t n = std::min(*size, pk.bbcsize - pk.bbcin);
    std::memcpy(buf, pk.bigbuf + pk.bbcin, n);
    pk.bbcin += n;
    return n;
}

void cputnext(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& pk = *static_cast<PkContext*>(param);
    const std::uint32_t n = *size;
    // Once bbcout has passed bigbuf2size the subtraction would wrap, so room is 0 from there on.
    // With 90 of 100 bytes delivered and 20 more coming, 10 are copied and bbcout still becomes
    // 110.
    const std::uint32_t room = pk.bbcout < pk.bigbuf2size ? pk.bigbuf2size - pk.bbcout : 0;
    if (room > 0) std::memcpy(pk.bigbuf2 + pk.bbcout, buf, std::min(n, room));
    // The count sticks at its maximum, since a wrapped one would look small and pass the
    // BIGBUF_SIZE tests.
    pk.bbcout = pk.bbcout + n < pk.bbcout ? UINT32_MAX : pk.bbcout + n;
}

int pkuncomp(PkContext& pk) {
    pk.bbcin = 0;
    pk.bbcout = 0;
    pk.bbcsize = static_cast<std::uint32_t>(pk.csize);
    pk.result = EXPLODE_OK;
    if (pk.osize == pk.csize) {
        const std::uint32_t n = static_cast<std::uint32_t>(pk.osize);
        if (n > 0) std::memcpy(pk.bigbuf2, pk.bigbuf, std::min(n, pk.bigbuf2size));
        pk.bbcout = n;
        return PK_OK;
    }
    pk.result = explode(cgetnext, cputnext, pk.tworkbuf, &pk);
    if (pk.bbcout > static_cast<std::uint32_t>(BIGBUF_SIZE)) return PK_OVERFLOW;
    return pk.bbcout == static_cast<std::uint32_t>(pk.osize) ? PK_OK : PK_BAD_SIZE;
}

ChunkDecode decode_chunk(std::span<const std::uint8_t> stored, std::int32_t osize,
                         std::uint8_t* out, std::uint8_t* work) {
    PkContext pk{.bigbuf = stored.data(),
                 .bigbuf2 = out,
                 .bigbuf2size = static_cast<std::uint32_t>(osize),
                 .tworkbuf = work,
                 .osize = osize,
                 .csize = static_cast<std::int32_t>(stored.size())};
    // The verdict is dropped here; delivered and explode_result carry what it was drawn from.
    pkuncomp(pk);
    return {.delivered = pk.bbcout, .explode_result = pk.result, .stored = pk.osize == pk.csize};
}

}  // namespace cv
