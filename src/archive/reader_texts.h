// What the readers share beyond the public interface.  Private to src/archive.
#pragma once

#include <cstdint>

#include "cv/archive.h"

namespace cv {

// Completes the event of a chunk whose csize stored bytes are all in
// chunk.stored_bytes (salvaging, those of a chunk cut short by the end of the
// file: fewer), as every decoding reader hands it out: a stored chunk's
// data are those bytes; a compressed one is expanded into `out` (room for
// osize bytes, any content; nullptr for a stored chunk) with `work`
// (EXPLODE_WORK_SIZE bytes, any content), its decode says what the stream
// delivered, and its findings what a tester looks for.  A stream that expands
// beyond MAX_CHUNK_SIZE bytes returns false, with `error` the chunk_overflow
// error that takes the place of the chunk's event (a salvaging reader hands
// the chunk out instead, its data the first osize bytes).  Thread-safe for
// distinct chunks, outputs and work areas.
bool complete_chunk(ChunkInfo& chunk, const EntryInfo& entry, std::uint8_t* out, std::uint8_t* work,
                    ArchiveError& error);

}  // namespace cv
