// An index of a packed file for reading its members anywhere: one pass over
// the framing (chunk data seeked over, nothing decoded) records every entry,
// with its EAs, and where each of its chunks lies.  A read then decodes only
// the chunks it touches: each chunk is a stream of its own, so a byte deep in
// a large member costs one chunk's decoding, never the member's start.
//
// The index holds, per entry, its EntryMeta (EAs included) and 24 bytes per
// chunk; no chunk data.  Reads go through pread(2) on the descriptor given,
// which must stay open (and unchanged) while the index is used; they never
// move its offset.  Once built, the index is read-only and its reads may run
// on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cv/api.h"
#include "cv/archive.h"
#include "cv/error.h"
#include "cv/format.h"
#include "cv/salvage.h"

namespace cv {

struct CV_API ChunkPlace {
    std::uint64_t offset = 0;       // of the chunk's framing in the packed file
    std::uint64_t file_offset = 0;  // where its bytes go in the entry's contents
    std::int32_t osize = 0, csize = 0;
    bool stored() const { return osize == csize; }
};

struct CV_API IndexedEntry {
    std::int64_t index = 0;    // 0-based
    std::uint64_t offset = 0;  // of the header in the packed file
    EntryMeta meta;            // with its EAs, as far as the block is sound
    std::string path;          // trimmed_name(meta.name)
    std::string ea_fault;      // what is wrong with the EA block, if anything
    std::vector<ChunkPlace> chunks;
    // Salvaging: where its framing broke (the damage found there and the
    // bytes of the packed file passed over); the chunks it lost there are
    // not in `chunks`, nor is a chunk cut short by the end of the file.
    std::optional<LostRange> broken;
    // Salvaging: the ranges of its contents that no chunk in `chunks`
    // holds, in order.  A chunk that decodes short is found only when read.
    std::vector<ByteRange> lost;
    bool directory() const { return meta.directory(); }
    // The contents' size: fsize (0 for a directory or a size below 0).
    std::uint64_t size() const;
};

struct CV_API IndexOptions {
    // Read on past damage as a salvaging reader does (ReaderOptions::
    // salvage): every entry it finds is indexed, one whose framing broke
    // with what it kept (IndexedEntry::broken, lost), and every range passed
    // over is kept (salvage()).  Chunk data is then read, not seeked over (the
    // search may need it), and the reader holds what a salvaging one does.
    bool salvage = false;
};

class CV_API ArchiveIndex {
  public:
    // Reads the framing of the packed file from the start of `fd` (which
    // must be able to pread and seek): every entry up to the end or the
    // first damage; the damage, if any, is kept (damage()).  The entry the
    // damage lies in is left out.  Salvaging, every entry found, and no
    // damage() but a read error.  False with `why` set only when the file
    // cannot be read at all.
    bool build(int fd, Error& why, IndexOptions options = {});

    const std::vector<IndexedEntry>& entries() const { return entries_; }
    const std::optional<ArchiveError>& damage() const { return damage_; }
    // Salvaging: what the framing lost, fed every event of the reading:
    // the ranges of the packed file passed over, the entries not whole.
    // Chunks are not decoded here, so one that decodes short is not in it.
    // Names in it are as stored.
    const SalvageReport& salvage() const { return salvage_; }

    // Decodes one chunk of an entry into `out` (resized to osize; a stream
    // that falls short leaves zeros where its missing bytes go).  False with
    // `why` set when the chunk cannot be read, or decodes to another size
    // than osize (`out` then holds what it decoded).  `decoded`, when given,
    // receives what the decoding gave (untouched when the chunk's bytes
    // could not be read).
    bool read_chunk(const IndexedEntry& entry, std::size_t chunk, std::vector<std::uint8_t>& out,
                    Error& why, ChunkDecode* decoded = nullptr) const;
    // The same straight into `out`, which must hold at least the chunk's
    // osize bytes (the rest is left alone).  For a reader that decodes into
    // its caller's buffer.
    bool read_chunk(const IndexedEntry& entry, std::size_t chunk, std::span<std::uint8_t> out,
                    Error& why, ChunkDecode* decoded = nullptr) const;
    // Up to `out.size()` bytes of an entry's contents from `offset` (fewer at
    // its end): the number read, decoding only the chunks the range touches.
    // -1 with `why` set when a chunk in the range cannot be read or is
    // damaged.
    long read(const IndexedEntry& entry, std::uint64_t offset, std::span<std::uint8_t> out,
              Error& why) const;
    // The chunk of an entry that holds the byte at `offset`, or chunks.size().
    static std::size_t chunk_at(const IndexedEntry& entry, std::uint64_t offset);

  private:
    int fd_ = -1;
    std::vector<IndexedEntry> entries_;
    std::optional<ArchiveError> damage_;
    SalvageReport salvage_;
};

}  // namespace cv
