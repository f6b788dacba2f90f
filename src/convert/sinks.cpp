/*
 * Wraps a descriptor as a sink over pwrite; the caller must keep it open while the sink is used.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cv/convert.h"

namespace cv {

PositionalSink positional_sink_to_fd(int fd) {
    return [fd](std::uint64_t offset, std::span<const std::uint8_t> bytes, Error& why) {
        while (!bytes.empty()) {
            const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = n < 0 ? system_error(errno) : refusal(EIO, "nothing was written");
                return false;
            }
            // After a short write both move on: 4 of 10 bytes taken at offset 100 leaves 6 for
            // 104.
            offset += static_cast<std::uint64_t>(n);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    };
}

}  // namespace cv
