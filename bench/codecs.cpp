/*
 * Puts zlib, libdeflate, zstd and the cv engine behind Codec, so that the benchmark times them
 * through the same compress() and decode() calls. Each object allocates its library state or work
 * buffer once, in its constructor, and reuses it, which keeps that cost out of the timed runs.
 * Errors end in fail(), which does not return. compress_all() makes one stream per chunk, in
 * order, and decode_all() relies on that order to lay the output end to end.
 */
#include "codecs.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "cv/explode.h"
#include "cv/implode.h"
#include "harness.h"

namespace bench {

namespace {

class Zlib final : public Codec {
  public:
    explicit Zlib(int level) : level_(level) {
        // Negative window bits ask zlib for raw deflate; inflate must be set up the same way, or
        // it would look for a zlib header. Both streams start zeroed, which selects zlib's default
        // allocator.
        if (deflateInit2(&def_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            fail("deflateInit2");
        if (inflateInit2(&inf_, -15) != Z_OK) fail("inflateInit2");
    }
    ~Zlib() override {
        deflateEnd(&def_);
        inflateEnd(&inf_);
    }
    std::string name() const override { return "zlib " + std::to_string(level_); }
    Bytes compress(const Bytes& chunk) override {
        // With deflateBound() bytes of room a single Z_FINISH call completes the stream; with
        // less, deflate() could stop before Z_STREAM_END.
        Bytes s(deflateBound(&def_, chunk.size()));
        def_.next_in = const_cast<Bytef*>(chunk.data());
        def_.avail_in = static_cast<uInt>(chunk.size());
        def_.next_out = s.data();
        def_.avail_out = static_cast<uInt>(s.size());
        if (deflate(&def_, Z_FINISH) != Z_STREAM_END) fail("deflate");
        // total_out counts from the last reset, so it is read before deflateReset() clears it. The
        // reset keeps the level and the allocated memory for the next chunk.
        s.resize(def_.total_out);
        deflateReset(&def_);
        return s;
    }
    std::size_t decode(const Bytes& stream, std::uint8_t* out, std::size_t room) override {
        inf_.next_in = const_cast<Bytef*>(stream.data());
        inf_.avail_in = static_cast<uInt>(stream.size());
        inf_.next_out = out;
        inf_.avail_out = static_cast<uInt>(room);
        // Z_STREAM_END comes only once the whole stream is decoded within room, so a cut stream or
        // too little room fails here.
        if (inflate(&inf_, Z_FINISH) != Z_STREAM_END) fail("inflate");
        const std::size_t made = inf_.total_out;
        inflateReset(&inf_);
        return made;
    }

  private:
    int level_;
    z_stream def_{}, inf_{};
};

class Libdeflate final : public Codec {
  public:
    explicit Libdeflate(int level)
        : level_(level),
          c_(libdeflate_alloc_compressor(level)),
          d_(libdeflate_alloc_decompressor()) {
        if (c_ == nullptr || d_ == nullptr) fail("libdeflate_alloc");
    }
    ~Libdeflate() override {
        libdeflate_free_compressor(c_);
        libdeflate_free_decompressor(d_);
    }
    std::string name() const override { return "libdeflate " + std::to_string(level_); }
    Bytes compress(const Bytes& chunk) override {
        Bytes s(libdeflate_deflate_compress_bound(c_, chunk.size()));
        const std::size_t n =
            libdeflate_deflate_compress(c_, chunk.data(), chunk.size(), s.data(), s.size());
        // Zero is how libdeflate reports output that did not fit; it is not an empty result.
        if (n == 0) fail("libdeflate_deflate_compress");
        s.resize(n);
        return s;
    }
    std::size_t decode(const Bytes& stream, std::uint8_t* out, std::size_t room) override {
        // Taking the size through made lets a stream fill less than room. Given a null pointer
        // instead, libdeflate would demand exactly room bytes, which a stream followed by others
        // in decode_all() does not make.
        std::size_t made = 0;
        if (libdeflate_deflate_decompress(d_, stream.data(), stream.size(), out, room, &made) !=
            LIBDEFLATE_SUCCESS)
            fail("libdeflate_deflate_decompress");
        return made;
    }

  private:
    int level_;
    libdeflate_compressor* c_;
    libdeflate_decompressor* d_;
};

class Zstd final : public Codec {
  public:
    explicit Zstd(int level) : level_(level), c_(ZSTD_createCCtx()), d_(ZSTD_createDCtx()) {
        if (c_ == nullptr || d_ == nullptr) fail("ZSTD_create");
    }
    ~Zstd() override {
        ZSTD_freeCCtx(c_);
        ZSTD_freeDCtx(d_);
    }
    std::string name() const override { return "zstd " + std::to_string(level_); }
    Bytes compress(const Bytes& chunk) override {
        Bytes s(ZSTD_compressBound(chunk.size()));
        const std::size_t n =
            ZSTD_compressCCtx(c_, s.data(), s.size(), chunk.data(), chunk.size(), level_);
        // The result is a size or an error code in the same type, so this test must come before
        // resize().
        if (ZSTD_isError(n)) fail("ZSTD_compressCCtx");
        s.resize(n);
        return s;
    }
    std::size_t decode(const Bytes& stream, std::uint8_t* out, std::size_t room) override {
        const std::size_t n = ZSTD_decompressDCtx(d_, out, room, stream.data(), stream.size());
        if (ZSTD_isError(n)) fail("ZSTD_decompressDCtx");
        return n;
    }

  private:
    int level_;
    ZSTD_CCtx* c_;
    ZSTD_DCtx* d_;
};

// What the engine's callbacks work on: the stream, served as asked, and the
// room the output is appended to.
struct Feed {
    const std::uint8_t* in;
    std::size_t left;
    std::uint8_t* out;
    std::size_t room;
};

// Serves the smaller of the request and what is left: with 10 bytes left, a request for 4096 gets
// 10 and the next one gets 0.
std::uint32_t feed_read(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(*size, f.left));
    std::memcpy(buf, f.in, n);
    f.in += n;
    f.left -= n;
    return n;
}

void feed_write(std::uint8_t* buf, std::uint32_t* size, void* param) {
    auto& f = *static_cast<Feed*>(param);
    // Clamped to the room, so f.out can reach the end of the buffer but not pass it.
    const std::size_t n = std::min<std::size_t>(*size, f.room);
    std::memcpy(f.out, buf, n);
    f.out += n;
    f.room -= n;
}

class Ours final : public Codec {
  public:
    // The work buffer belongs to the object and serves either engine, so decode() need not
    // allocate one.
    Ours(int level, Engine engine) : level_(level), engine_(engine), work_(cv::EXPLODE_WORK_SIZE) {}
    std::string name() const override {
        return engine_ == Engine::callback ? "explode" : "explode_buffer";
    }
    // engine_ plays no part here, so streams made by one object can be decoded by another with the
    // other engine, as bench_decoding() does.
    Bytes compress(const Bytes& chunk) override {
        return cv::implode(chunk.data(), chunk.size(), cv::ImplodeOptions{0, 6, level_});
    }
    std::size_t decode(const Bytes& stream, std::uint8_t* out, std::size_t room) override {
        if (engine_ == Engine::callback) {
            Feed f{stream.data(), stream.size(), out, room};
            if (cv::explode(feed_read, feed_write, work_.data(), &f) != cv::EXPLODE_OK)
                fail("explode");
            return static_cast<std::size_t>(f.out - out);
        }
        std::uint64_t made = 0;
        // A count above room is refused even on success: decode_all() adds it to its offset, and
        // an offset past out.size() would wrap the next room to a huge value.
        if (cv::explode_buffer(stream.data(), stream.size(), out, room, &made, work_.data()) !=
                cv::EXPLODE_OK ||
            made > room)
            fail("explode_buffer");
        return static_cast<std::size_t>(made);
    }

  private:
    int level_;
    Engine engine_;
    std::vector<std::uint8_t> work_;
};

}  // namespace

std::unique_ptr<Codec> zlib_codec(int level) {
    return std::make_unique<Zlib>(level);
}
std::unique_ptr<Codec> libdeflate_codec(int level) {
    return std::make_unique<Libdeflate>(level);
}
std::unique_ptr<Codec> zstd_codec(int level) {
    return std::make_unique<Zstd>(level);
}
std::unique_ptr<Codec> our_codec(int level, Engine engine) {
    return std::make_unique<Ours>(level, engine);
}

std::vector<Bytes> compress_all(Codec& codec, const std::vector<Bytes>& chunks) {
    std::vector<Bytes> out;
    out.reserve(chunks.size());
    for (const auto& c : chunks) out.push_back(codec.compress(c));
    return out;
}

void decode_all(Codec& codec, const std::vector<Bytes>& streams, Bytes& out) {
    std::size_t at = 0;
    // at is both the bytes made so far and the place of the next stream. Streams that decode to
    // 65536, 65536 and 1000 bytes are given rooms of 132072, 66536 and 1000.
    for (const auto& s : streams) at += codec.decode(s, out.data() + at, out.size() - at);
    // Only the total is checked here; comparing the contents is left to the caller.
    if (at != out.size()) fail(codec.name() + ": wrong decoded size");
}

}  // namespace bench
