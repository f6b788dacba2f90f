// Memory to memory, through the callback engine: the reads serve the input in
// 2048-byte pieces and the writes append to the output as far as it reaches.
#include <algorithm>
#include <cstring>

#include "cv/explode.h"

namespace cv {

namespace {

struct Buffers {
    const std::uint8_t* in;
    std::size_t n, taken;
    std::uint8_t* out;
    std::size_t capacity;
    std::uint64_t produced;
};

std::uint32_t read_memory(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& b = *static_cast<Buffers*>(param);
    const std::size_t k = std::min<std::size_t>(*size, b.n - b.taken);
    if (k > 0) std::memcpy(buf, b.in + b.taken, k);
    b.taken += k;
    return static_cast<std::uint32_t>(k);
}

void write_memory(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& b = *static_cast<Buffers*>(param);
    const std::uint64_t k = *size;
    if (b.produced < b.capacity) {
        const std::size_t room = b.capacity - static_cast<std::size_t>(b.produced);
        std::memcpy(b.out + b.produced, buf, std::min<std::uint64_t>(k, room));
    }
    b.produced += k;
}

}  // namespace

std::uint32_t explode_buffer(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                             std::size_t capacity, std::uint64_t* produced, std::uint8_t* work) {
    Buffers b{in, n, 0, out, capacity, 0};
    const std::uint32_t result = explode(read_memory, write_memory, work, &b);
    *produced = b.produced;
    return result;
}

}  // namespace cv
