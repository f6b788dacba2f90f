// What the readers share beyond the public interface.  Private to src/archive.
#pragma once

#include <string>

#include "cv/archive.h"

namespace cv {

// The text of a chunk_overflow error for this chunk of the entry at `path`.
std::string overflow_text(const ChunkInfo& chunk, const std::string& path);

}  // namespace cv
