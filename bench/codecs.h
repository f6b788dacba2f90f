// The codecs the benchmark compares, each behind one interface: a chunk is
// compressed as a stream of its own, and a stream is decoded into the room
// left in one output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"

namespace bench {

class Codec {
  public:
    virtual ~Codec() = default;
    virtual std::string name() const = 0;
    virtual Bytes compress(const Bytes& chunk) = 0;
    // Decodes one stream into out[0..room) and returns how many bytes it made;
    // fails the benchmark on an error.
    virtual std::size_t decode(const Bytes& stream, std::uint8_t* out, std::size_t room) = 0;
};

// zlib's deflate and inflate on raw deflate streams (no header, no check
// value, like ours).
std::unique_ptr<Codec> zlib_codec(int level);
// libdeflate on raw deflate streams.
std::unique_ptr<Codec> libdeflate_codec(int level);
// zstd frames without a checksum (its default).
std::unique_ptr<Codec> zstd_codec(int level);
// Ours: the compressor at the given level (binary literals, 4096-byte
// dictionary), decoded by the callback engine fed from memory the way the
// chunk decoder feeds it, or by explode_buffer.
enum class Engine { callback, buffer };
std::unique_ptr<Codec> our_codec(int level, Engine engine);

std::vector<Bytes> compress_all(Codec& codec, const std::vector<Bytes>& chunks);
// Decodes the streams one after another into out, which must come out full.
void decode_all(Codec& codec, const std::vector<Bytes>& streams, Bytes& out);

}  // namespace bench
