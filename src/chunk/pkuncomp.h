// The chunk decoder: one chunk's stored bytes in bigbuf become its original
// bytes in bigbuf2, copied when the chunk is stored, expanded by the explode
// engine otherwise.  Everything a decoding needs is in one PkContext, which
// the engine hands the callbacks as their parameter, so decoders on different
// threads never meet.
#pragma once

#include <cstdint>

#include "cv/archive.h"
#include "cv/explode.h"

namespace cv {

constexpr std::int32_t BIGBUF_SIZE = MAX_CHUNK_SIZE;

struct PkContext {
    const std::uint8_t* bigbuf = nullptr;  // the chunk's csize stored bytes
    std::uint8_t* bigbuf2 = nullptr;       // where its decoded bytes go
    std::uint32_t bigbuf2size = 0;         // room at bigbuf2; nothing is written past it
    std::uint8_t* tworkbuf = nullptr;      // EXPLODE_WORK_SIZE bytes lent to the engine
    std::int32_t osize = 0;                // the chunk's original size
    std::int32_t csize = 0;                // the chunk's stored size
    std::uint32_t bbcsize = 0;             // stored bytes the engine may read
    std::uint32_t bbcin = 0;               // of them, read so far
    std::uint32_t bbcout = 0;              // decoded bytes delivered, counted also past bigbuf2size
    std::uint32_t result = EXPLODE_OK;     // the engine's result; EXPLODE_OK for a stored chunk
};

// Results of pkuncomp.
constexpr int PK_OK = 0;
constexpr int PK_BAD_SIZE = 1;  // decoded to bbcout bytes, not osize
constexpr int PK_OVERFLOW = 2;  // the stream expands beyond BIGBUF_SIZE bytes

// Decodes bigbuf[0..csize) into bigbuf2.  Needs 0 <= osize, csize <=
// BIGBUF_SIZE.  A stored chunk (csize == osize) is copied, never decoded.  A
// stream is cut off once it has delivered more than BIGBUF_SIZE bytes.
// Writes at most min(bbcout, bigbuf2size) bytes at bigbuf2 and nothing past
// them: bytes a short stream did not deliver are left as they were.
int pkuncomp(PkContext& pk);

std::uint32_t cgetnext(std::uint8_t* buf, std::uint32_t* size, void* param);
void cputnext(std::uint8_t* buf, std::uint32_t* size, void* param);

}  // namespace cv
