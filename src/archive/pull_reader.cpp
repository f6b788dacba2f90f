// The reader fed by reading a descriptor.  Headers and framing come through a
// read-ahead block; chunk data and EA blocks are read straight into the
// machine's buffer once the block is used up, and chunk data that is not
// wanted is seeked over where the input can seek.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cv/archive.h"

namespace cv {

namespace {

// Read-ahead for headers and framing.  Passing over data, it is small: most
// of what a large block holds would be seeked over anyway.
constexpr std::size_t kBlockSize = 65536;
constexpr std::size_t kSkippingBlockSize = 4096;

}  // namespace

struct ArchiveReader::State {
    PushReader push;
    int fd = -1;
    std::vector<std::uint8_t> block;
    std::span<const std::uint8_t> pending;  // read ahead, not yet given to the machine

    std::size_t block_size;

    State(int descriptor, ReaderOptions options)
        : push(options),
          fd(descriptor),
          block_size(options.skip_data ? kSkippingBlockSize : kBlockSize) {}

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
    // many.  0 when the input cannot seek or is at its end.
    std::uint64_t seek_over(std::uint64_t n) const {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || st.st_size <= at) return 0;
        const std::uint64_t k =
            std::min<std::uint64_t>(n, static_cast<std::uint64_t>(st.st_size - at));
        if (lseek(fd, static_cast<off_t>(k), SEEK_CUR) < 0) return 0;
        return k;
    }

    Event next() {
        for (;;) {
            const Event e = push.next(pending);
            if (e.kind != EventKind::need_input) return e;
            std::size_t got = 0;
            if (const auto window = push.input_window(); !window.empty()) {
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
                    continue;
                }
            }
            if (block.size() < block_size) block.resize(block_size);
            if (!read_some(block.data(), block_size, got)) continue;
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
    if (at >= 0) lseek(s_->fd, at, SEEK_SET);
}

ArchiveReader::~ArchiveReader() = default;

Event ArchiveReader::next() {
    return s_->next();
}

std::uint64_t ArchiveReader::offset() const {
    return s_->push.offset();
}

}  // namespace cv
