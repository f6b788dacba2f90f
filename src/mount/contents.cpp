/*
 * Copies a range of an entry's bytes out chunk by chunk: stored chunks straight from the packed
 * file, the others through the cache, which has the index decode them on a miss. A chunk found
 * unreadable is noted in damaged_, reported once, and refused by later reads without another try.
 * One bad chunk fails the whole read with -EIO, even when earlier ones were already copied.
 */
#include "mount/contents.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace cvmount {

namespace {

// Entry 2, chunk 3 gives 0x200000003; a chunk number of 2^32 or more would run into the entry's
// half.
std::uint64_t chunk_key(const cv::IndexedEntry& entry, std::size_t chunk) {
    // An entry takes at least a header's 308 bytes, so an archive would need
    // more than a terabyte to hold 2^32 of them.
    return static_cast<std::uint64_t>(entry.index) << 32 | chunk;
}

// Loops because pread may return fewer bytes than asked; it leaves the descriptor's position
// alone, so reads sharing `fd` do not disturb each other.
bool pread_all(int fd, std::uint8_t* to, std::size_t n, std::uint64_t at, cv::Error& why) {
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = r < 0 ? cv::system_error(errno)
                        : cv::refusal(EIO, "the packed file is shorter than it was");
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

// A null `text` only asks whether the chunk is noted. Otherwise the chunk is noted, and on_damage_
// runs just for the caller whose insert came first, after the lock is released so that a slow
// report holds up no other reader.
bool Contents::damaged(const cv::IndexedEntry& entry, std::size_t chunk, const std::string* text) {
    const std::uint64_t key = chunk_key(entry, chunk);
    {
        std::lock_guard lock(damage_mutex_);
        if (text == nullptr) return damaged_.count(key) != 0;
        if (!damaged_.insert(key).second) return true;
    }
    if (on_damage_) on_damage_(entry, *text);
    return true;
}

long Contents::read(const cv::IndexedEntry& entry, std::uint64_t offset,
                    std::span<std::uint8_t> out) {
    const std::uint64_t size = entry.size();
    if (offset >= size) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    std::size_t done = 0;
    while (done < want) {
        const std::uint64_t at = offset + done;
        const std::size_t c = cv::ArchiveIndex::chunk_at(entry, at);
        if (c == entry.chunks.size()) return -EIO;  // the index holds whole entries only
        const cv::ChunkPlace& place = entry.chunks[c];
        const std::uint64_t from = at - place.file_offset;
        // Stops at the chunk's end: in a chunk of 32768 bytes that starts at 32768, a read at
        // 40000 has `from` 7232 and gets at most 25536 bytes in this round.
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(want - done, static_cast<std::uint64_t>(place.osize) - from));
        if (damaged(entry, c, nullptr)) return -EIO;
        const auto which = [&] {
            return "chunk " + std::to_string(c + 1) + " of " + std::to_string(entry.chunks.size());
        };
        if (place.stored()) {
            cv::Error why;
            if (!pread_all(fd_, out.data() + done, n, place.offset + cv::CHUNK_FRAME_SIZE + from,
                           why)) {
                const std::string text = which() + " cannot be read: " + why.reason;
                damaged(entry, c, &text);
                return -EIO;
            }
        } else {
            const ChunkCache::Chunk chunk =
                cache_.get(chunk_key(entry, c), [&]() -> ChunkCache::Chunk {
                    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
                    cv::Error why;
                    // The maximum stands for "no size delivered": if it is still there after a
                    // failure, the message takes its reason from `why` instead of comparing sizes.
                    cv::ChunkDecode decode{.delivered = std::numeric_limits<std::uint64_t>::max()};
                    if (index_.read_chunk(entry, c, *bytes, why, &decode)) return bytes;
                    const std::string text =
                        decode.delivered != std::numeric_limits<std::uint64_t>::max()
                            ? which() + " decodes to " + std::to_string(decode.delivered) +
                                  " bytes instead of " + std::to_string(place.osize)
                            : which() + " cannot be read: " + why.reason;
                    damaged(entry, c, &text);
                    return nullptr;
                });
            // Also null when the decoding threw; nothing was noted as damaged if that came before
            // the call above, so a later read tries again.
            if (!chunk) return -EIO;
            std::memcpy(out.data() + done, chunk->data() + from, n);
        }
        done += n;
    }
    return static_cast<long>(done);
}

}  // namespace cvmount
