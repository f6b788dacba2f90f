// The reader fed by reading a descriptor.  Headers and framing come through a
// read-ahead block; chunk data and EA blocks are read straight into the
// machine's buffer once the block is used up, and chunk data that is not
// wanted is seeked over where the input can seek.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cv/archive.h"

namespace cv {

namespace {

// Read-ahead for headers and framing.  Passing over data, it is small: most
// of what a large block holds would be seeked over anyway.  A block used up
// to its end (a run of small entries) makes the next one twice as large, up
// to kMaxBlockSize, so that a tree of small files costs a read now and then.
constexpr std::size_t kBlockSize = 65536;
constexpr std::size_t kMaxBlockSize = 4 * kBlockSize;
constexpr std::size_t kSkippingBlockSize = 4096;

// Stored chunks are handed out by position only from a regular file: from a
// pipe the bytes passed over would be gone.
ReaderOptions for_input(int fd, ReaderOptions options) {
    struct stat st;
    if (options.stored_by_position && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        options.stored_by_position = false;
    return options;
}

}  // namespace

struct CV_LOCAL ArchiveReader::State {
    PushReader push;
    int fd = -1;
    std::vector<std::uint8_t> block;
    std::span<const std::uint8_t> pending;  // read ahead, not yet given to the machine

    std::size_t block_size;
    std::size_t grown = 0;     // the size of the block read last
    bool after_block = false;  // nothing but that block was read since
    bool just_seeked = false;
    bool regular = false;        // the input can be seeked over
    std::uint64_t end_seen = 0;  // its size when last asked
    // Where in the descriptor the machine's offset 0 lies, and the chunk
    // handed out by position, with its position in the descriptor.
    std::uint64_t origin = 0;
    ChunkInfo by_position;

    State(int descriptor, ReaderOptions options)
        : push(for_input(descriptor, options)),
          fd(descriptor),
          block_size(options.skip_data ? kSkippingBlockSize : kBlockSize) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        origin = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        struct stat st;
        regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0;
        if (regular) end_seen = static_cast<std::uint64_t>(st.st_size);
        // Salvage reads a stored chunk passed over again, from the file, only
        // when its search must look into it.
        if (regular)
            push.read_again_with([this](std::uint64_t offset, std::span<std::uint8_t> into) {
                return read_at(origin + offset, into);
            });
    }

    // pread(2) of exactly into.size() bytes, again after a signal.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
        std::size_t got = 0;
        while (got < into.size()) {
            const ssize_t r =
                ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r == 0 || errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    Event placed(Event e) {
        if (e.kind != EventKind::chunk || !e.chunk->by_position) return e;
        by_position = *e.chunk;
        by_position.position += origin;
        e.chunk = &by_position;
        return e;
    }

    // One read(2), again after a signal; false (and the machine told) on an error.
    bool read_some(std::uint8_t* buf, std::size_t n, std::size_t& got) {
        for (;;) {
            const ssize_t r = ::read(fd, buf, n);
            if (r >= 0) {
                got = static_cast<std::size_t>(r);
                return true;
            }
            if (errno != EINTR) {
                push.fail_input(std::strerror(errno));
                return false;
            }
        }
    }

    // Seeks over up to n bytes of a regular file, never past its end (a seek
    // there would succeed, and the data's end would go unnoticed); returns how
    // many.  0 when the input cannot seek or is at its end.  The position is
    // ours to know (every byte read went to the machine, and nothing is
    // pending while it passes over data) and the file's size is asked again
    // only when the seek would reach past what it was: a file cut short by
    // another process meanwhile shows as a read of 0 bytes further on, or
    // as a copy from it that comes up short.
    std::uint64_t seek_over(std::uint64_t n) {
        if (!regular) return 0;
        const std::uint64_t at = origin + push.offset();
        if (at + n > end_seen) {
            struct stat st;
            if (fstat(fd, &st) != 0) return 0;
            end_seen = static_cast<std::uint64_t>(st.st_size);
        }
        if (end_seen <= at) return 0;
        const std::uint64_t k = std::min<std::uint64_t>(n, end_seen - at);
        if (lseek(fd, static_cast<off_t>(at + k), SEEK_SET) < 0) return 0;
        return k;
    }

    Event next() {
        for (;;) {
            const Event e = push.next(pending);
            if (e.kind != EventKind::need_input) return placed(e);
            std::size_t got = 0;
            if (const auto window = push.input_window(); !window.empty()) {
                after_block = false;
                if (!read_some(window.data(), window.size(), got)) continue;
                if (got == 0)
                    push.end_input();
                else
                    push.filled(got);
                continue;
            }
            if (const std::uint64_t n = push.skippable(); n > 0) {
                if (const std::uint64_t k = seek_over(n); k > 0) {
                    push.skipped(k);
                    just_seeked = true;
                    after_block = false;
                    continue;
                }
            }
            // After a seek the next bytes are framing, and likely more data
            // to pass over: a small block reads little of what is seeked
            // over next.
            grown =
                after_block ? std::min(2 * grown, std::max(block_size, kMaxBlockSize)) : block_size;
            const std::size_t ask = just_seeked ? kSkippingBlockSize : grown;
            just_seeked = false;
            after_block = true;
            if (block.size() < ask) block.resize(ask);
            if (!read_some(block.data(), ask, got)) continue;
            if (got == 0) push.end_input();
            pending = {block.data(), got};
        }
    }
};

ArchiveReader::ArchiveReader(int fd, ReaderOptions options)
    : s_(std::make_unique<State>(fd, options)) {}

ArchiveReader::ArchiveReader(std::FILE* file, ReaderOptions options)
    : s_(std::make_unique<State>(fileno(file), options)) {
    // Go on from the stream's position.  A stream that cannot seek must not
    // have read ahead (see archive.h): what it holds would be lost to us.
    const off_t at = ftello(file);
    if (at >= 0) {
        lseek(s_->fd, at, SEEK_SET);
        s_->origin = static_cast<std::uint64_t>(at);
    }
}

ArchiveReader::~ArchiveReader() = default;

Event ArchiveReader::next() {
    return s_->next();
}

std::uint64_t ArchiveReader::offset() const {
    return s_->push.offset();
}

}  // namespace cv
