// The chunk decoder: one chunk's stored bytes in bigbuf become its original
// bytes in bigbuf2, copied when the chunk is stored, expanded by the explode
// engine otherwise.  The buffers live for the whole run and serve every chunk.
#pragma once

#include <cstdint>

#include "cv/explode.h"

namespace cv {

constexpr std::int32_t BIGBUF_SIZE = 1000000;

extern std::uint8_t bigbuf[BIGBUF_SIZE];   // stored bytes of a chunk, or an EA block
extern std::uint8_t bigbuf2[BIGBUF_SIZE];  // decoded bytes of a chunk
extern std::uint8_t tworkbuf[EXPLODE_WORK_SIZE];
extern std::int32_t osize;  // the current chunk's original size
extern std::int32_t csize;  // the current chunk's stored size
extern std::uint32_t bbcsize, bbcin, bbcout;

// Results of pkuncomp.
constexpr int PK_OK = 0;
constexpr int PK_BAD_SIZE = 1;  // decoded to bbcout bytes, not osize
constexpr int PK_OVERFLOW = 2;  // the stream expands beyond bigbuf2

// Decodes bigbuf[0..csize) into bigbuf2[0..osize).  Needs 0 <= osize, csize <=
// BIGBUF_SIZE.  Whatever the stream holds, nothing is written past bigbuf2,
// and bytes the stream did not deliver up to osize are zeros, never what an
// earlier chunk left there.
int pkuncomp();

std::uint32_t cgetnext(std::uint8_t* buf, std::uint32_t* size, void* param);
void cputnext(std::uint8_t* buf, std::uint32_t* size, void* param);

}  // namespace cv
