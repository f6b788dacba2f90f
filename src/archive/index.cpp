// The index: the reader passing over chunk data, its events kept; reads
// decode the chunks they touch, from where the index says they lie.
#include "cv/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "cv/explode.h"

namespace cv {

std::uint64_t IndexedEntry::size() const {
    return directory() ? 0 : static_cast<std::uint64_t>(std::max<std::int32_t>(meta.fsize, 0));
}

bool ArchiveIndex::build(int fd, Error& why, IndexOptions options) {
    fd_ = fd;
    entries_.clear();
    damage_.reset();
    salvage_ = SalvageReport();
    struct stat st {};
    if (lseek(fd, 0, SEEK_SET) != 0 || fstat(fd, &st) != 0) {
        why = system_error(errno);
        return false;
    }
    ArchiveReader reader(fd, {.skip_data = true, .salvage = options.salvage});
    IndexedEntry current;
    // Salvaging, what came of the entry in hand: its chunks are not decoded
    // here, so what it lost is what its framing lost.
    EntryRecovery recovery;
    for (;;) {
        const Event e = reader.next();
        // Salvaging, a chunk cut short by the end of the file cannot be read
        // from its place as a whole one: it is left out, lost.  (A plain
        // reading ends there in damage; a device's size is not its st_size.)
        const bool cut =
            options.salvage && S_ISREG(st.st_mode) && e.kind == EventKind::chunk &&
            e.chunk->offset + CHUNK_FRAME_SIZE + static_cast<std::uint64_t>(e.chunk->csize) >
                static_cast<std::uint64_t>(st.st_size);
        if (options.salvage && !cut) {
            salvage_.feed(e);
            recovery.feed(e);
        }
        switch (e.kind) {
            case EventKind::entry:
                current = IndexedEntry{.index = e.entry->index,
                                       .offset = e.entry->offset,
                                       .meta = e.entry->meta,
                                       .path = e.entry->path};
                break;
            case EventKind::chunk: {
                if (cut) break;
                const ChunkInfo& c = *e.chunk;
                current.chunks.push_back({.offset = c.offset,
                                          .file_offset = c.file_offset,
                                          .osize = c.osize,
                                          .csize = c.csize});
                break;
            }
            case EventKind::ea_block:
                current.meta.eas = e.entry->meta.eas;
                current.ea_fault = e.entry->ea_fault;
                break;
            case EventKind::lost:
                if (e.entry != nullptr) current.broken = *e.lost;
                break;
            case EventKind::entry_end:
                if (options.salvage) current.lost = recovery.lost_ranges();
                entries_.push_back(std::move(current));
                current = IndexedEntry{};
                break;
            case EventKind::end:
                return true;
            case EventKind::error:
                if (e.error->kind == ArchiveErrorKind::read_failed && entries_.empty() &&
                    e.error->offset == 0) {
                    why = refusal(EIO, e.error->text);
                    return false;
                }
                damage_ = *e.error;
                return true;
            case EventKind::need_input:
                break;
        }
    }
}

bool ArchiveIndex::read_chunk(const IndexedEntry& entry, std::size_t chunk,
                              std::vector<std::uint8_t>& out, Error& why,
                              ChunkDecode* decoded) const {
    out.resize(static_cast<std::size_t>(entry.chunks.at(chunk).osize));
    return read_chunk(entry, chunk, std::span<std::uint8_t>(out), why, decoded);
}

bool ArchiveIndex::read_chunk(const IndexedEntry& entry, std::size_t chunk,
                              std::span<std::uint8_t> out, Error& why, ChunkDecode* decoded) const {
    const ChunkPlace& c = entry.chunks.at(chunk);
    const auto osize = static_cast<std::size_t>(c.osize);
    assert(out.size() >= osize);
    // A stored chunk is read straight into its room; a compressed one's
    // stream is decoded straight into it (explode_buffer works only inside
    // the osize bytes it is given).
    std::vector<std::uint8_t> stream(c.stored() ? 0 : static_cast<std::size_t>(c.csize));
    std::uint8_t* const to = c.stored() ? out.data() : stream.data();
    const auto size = static_cast<std::size_t>(c.csize);
    const off_t at = static_cast<off_t>(c.offset + CHUNK_FRAME_SIZE);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = pread(fd_, to + got, size - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n < 0 ? system_error(errno)
                        : refusal(EIO, "the packed file is shorter than it was");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    ChunkDecode d{.delivered = osize, .stored = c.stored()};
    if (!d.stored) {
        // explode_buffer gives decode_chunk's result (it counts on past
        // MAX_CHUNK_SIZE, where decode_chunk stops: an error either way);
        // what it leaves of the output is cleared.
        thread_local std::vector<std::uint8_t> work(EXPLODE_WORK_SIZE);
        d.explode_result = explode_buffer(stream.data(), stream.size(), out.data(), osize,
                                          &d.delivered, work.data());
        if (d.delivered < osize)
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(d.delivered),
                      out.begin() + static_cast<std::ptrdiff_t>(osize), 0);
    }
    if (decoded != nullptr) *decoded = d;
    if (d.delivered != static_cast<std::uint64_t>(c.osize)) {
        why = refusal(EIO, "chunk " + std::to_string(chunk + 1) + " of " + entry.path +
                               " decodes to " + std::to_string(d.delivered) + " bytes instead of " +
                               std::to_string(c.osize));
        return false;
    }
    return true;
}

std::size_t ArchiveIndex::chunk_at(const IndexedEntry& entry, std::uint64_t offset) {
    const auto& chunks = entry.chunks;
    auto it = std::upper_bound(
        chunks.begin(), chunks.end(), offset,
        [](std::uint64_t off, const ChunkPlace& c) { return off < c.file_offset; });
    if (it == chunks.begin()) return chunks.size();
    --it;
    if (offset >= it->file_offset + static_cast<std::uint64_t>(it->osize)) return chunks.size();
    return static_cast<std::size_t>(it - chunks.begin());
}

long ArchiveIndex::read(const IndexedEntry& entry, std::uint64_t offset,
                        std::span<std::uint8_t> out, Error& why) const {
    const std::uint64_t size = entry.size();
    if (offset >= size) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    std::vector<std::uint8_t> bytes;
    std::size_t done = 0;
    while (done < want) {
        const std::uint64_t at = offset + done;
        const std::size_t c = chunk_at(entry, at);
        if (c == entry.chunks.size()) {
            why = refusal(EIO, entry.path + " has no chunk at byte " + std::to_string(at));
            return -1;
        }
        if (!read_chunk(entry, c, bytes, why)) return -1;
        const std::size_t from = static_cast<std::size_t>(at - entry.chunks[c].file_offset);
        const std::size_t n = std::min(want - done, bytes.size() - from);
        std::memcpy(out.data() + done, bytes.data() + from, n);
        done += n;
    }
    return static_cast<long>(done);
}

}  // namespace cv
