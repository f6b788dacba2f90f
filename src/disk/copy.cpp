// Bytes from one descriptor into an entry's file: a stored chunk straight
// from the packed file.  The kernel copies them where it can, so they never
// pass through our memory; where it refuses, they are read into one buffer
// and written in one write.
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "disk/disk.h"
#include "disk/testing.h"

namespace cv::disk {

namespace {

std::atomic<bool> no_copy_file_range{false};
std::atomic<std::uint64_t> in_kernel{0}, through_buffer{0};

// The errors that say the kernel will not copy between these two (another
// file system, a descriptor that is not a regular file, an old kernel), as
// against a failure of the copy itself (no room, an I/O error), which the
// buffer would meet as well.
bool kernel_refuses(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == EPERM || err == ETXTBSY;
}

// Reads up to n bytes at `position`; fewer only at the end of the source.
bool read_at(int from, std::uint8_t* buf, std::size_t n, std::uint64_t position, std::size_t& got,
             Error& why) {
    got = 0;
    while (got < n) {
        const ssize_t r = pread(from, buf + got, n - got, static_cast<off_t>(position + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = system_error(errno);
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all_at(int to, const std::uint8_t* buf, std::size_t n, std::uint64_t offset,
                  Error& why) {
    while (n > 0) {
        const ssize_t w = pwrite(to, buf, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            why = system_error(errno);
            return false;
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// Whether to ask the kernel to copy.  It copies through the page cache, and
// where both offsets lie at the same place within a page it moves whole
// pages; on a file system in memory (tmpfs) it beats a copy through our
// buffer however they lie.  On a disk file system a large range whose
// offsets lie apart within their pages costs it more than reading into a
// buffer and writing that (50 MB in 256 KB chunks onto ext4: 28 against
// 21 ms; a stored chunk's data starts 316 bytes and 8 per chunk into a page
// of the packed file, its place in the file at a multiple of the chunk
// size); a small range costs little either way, and one call beats two.
bool kernel_copy_pays(std::uint64_t offset, std::uint64_t position, std::uint64_t size,
                      bool memory_fs) {
    constexpr std::uint64_t kPage = 4096, kSmall = 16384;
    return memory_fs || size <= kSmall || (offset - position) % kPage == 0;
}

}  // namespace

bool copy_range(int to, std::uint64_t offset, int from, std::uint64_t position, std::uint64_t size,
                bool memory_fs, Error& why) {
    if (!no_copy_file_range.load(std::memory_order_relaxed) &&
        kernel_copy_pays(offset, position, size, memory_fs)) {
        // Both offsets are passed by pointer, so neither descriptor's own
        // offset moves: the reader's position in the packed file stays.
        loff_t in = static_cast<loff_t>(position), out = static_cast<loff_t>(offset);
        while (size > 0) {
            const ssize_t n = copy_file_range(from, &in, to, &out, size, 0);
            if (n > 0) {
                size -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !kernel_refuses(errno)) {
                why = system_error(errno);
                return false;
            }
            break;  // refused, or the source ended: the buffer goes on and tells which
        }
        position = static_cast<std::uint64_t>(in);
        offset = static_cast<std::uint64_t>(out);
        if (size == 0) {
            in_kernel.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    through_buffer.fetch_add(1, std::memory_order_relaxed);
    // A chunk at a time (at most a megabyte), so one write each, through a
    // buffer kept for the thread: fresh memory would cost a page fault per
    // page at every chunk.
    constexpr std::size_t kPiece = 1u << 20;
    thread_local std::vector<std::uint8_t> buffer;
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
    if (buffer.size() < room) buffer.resize(room);
    std::uint8_t* const buf = buffer.data();
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
        std::size_t got = 0;
        if (!read_at(from, buf, want, position, got, why)) return false;
        if (!write_all_at(to, buf, got, offset, why)) return false;
        if (got < want) {
            why = refusal(EIO, "the source ended " + std::to_string(size - got) +
                                   " bytes before the end of what was to be copied");
            return false;
        }
        size -= got;
        position += got;
        offset += got;
    }
    return true;
}

bool in_memory_fs(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

}  // namespace cv::disk

namespace cv::disk_testing {

CopyCounts copy_counts() {
    return {disk::in_kernel.load(), disk::through_buffer.load()};
}

void reset_copy_counts() {
    disk::in_kernel = 0;
    disk::through_buffer = 0;
}

void set_without_copy_file_range(bool on) {
    disk::no_copy_file_range = on;
}

}  // namespace cv::disk_testing
