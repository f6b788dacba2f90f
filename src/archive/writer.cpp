// The packed-file writer.  Output goes to the sink as a queue of pieces in
// file order: header and EA-block bytes, ready as soon as they are queued, and
// chunks, ready once compressed.  With one thread each chunk is compressed
// where it is queued; with more, workers take chunks from the queue, and the
// caller's thread hands the finished front of the queue to the sink, so the
// bytes come out in the same order and are the same bytes as with one thread.
// The queue holds at most a few full chunks' worth of bytes per thread, and
// the caller waits for the front when it is full.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "cv/archive.h"

namespace cv {

using Bytes = std::vector<std::uint8_t>;

ByteSink sink_to_vector(Bytes& out) {
    return [&out](std::span<const std::uint8_t> bytes, Error&) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    };
}

ByteSink sink_to_fd(int fd) {
    return [fd](std::span<const std::uint8_t> bytes, Error& why) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = n < 0 ? system_error(errno) : refusal(EIO, "nothing could be written");
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    };
}

namespace {

// Chunk bytes in flight per compressing thread: as many as this many full
// chunks.  Small files make small chunks, and a bound by count alone would
// leave the threads idle behind one large chunk at the front; the count is
// bounded too, far above, for what each piece costs to keep.
constexpr std::size_t kChunksPerThread = 3;
constexpr std::size_t kMaxChunksPerThread = 64;
// Header and EA-block bytes that may wait behind an unfinished chunk.
constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;

// One chunk's framing and body, in out (its old contents dropped, its room
// kept): kept stored unless compression makes it smaller (equal sizes are
// what marks a stored chunk).
void frame_chunk(const Bytes& plain, const WriterOptions& options, Bytes& out) {
    Bytes packed;
    if (options.compress) packed = implode(plain.data(), plain.size(), options.implode);
    const bool keep_packed = options.compress && packed.size() < plain.size();
    const Bytes& body = keep_packed ? packed : plain;
    out.resize(CHUNK_FRAME_SIZE);
    put_le32(out.data(), static_cast<std::uint32_t>(plain.size()));
    put_le32(out.data() + 4, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

struct Piece {
    Bytes plain;                 // a chunk's bytes, until compressed
    Bytes out;                   // what goes to the sink
    std::size_t plain_size = 0;  // of a chunk
    bool chunk = false;
    bool ready = false;
};

std::string printable(const std::string& name) {
    std::string s;
    for (const char c : name.substr(0, 60)) s += c == '\0' ? '?' : c;
    return name.size() > 60 ? s + "..." : s;
}

}  // namespace

struct CV_LOCAL ArchiveWriter::State {
    ByteSink sink;
    WriterOptions options;
    Error error;
    std::uint64_t written = 0;

    // The file being written.
    bool in_file = false;
    std::string name;
    Bytes eas;
    std::uint64_t size = 0, given = 0;
    Bytes chunk;  // its bytes not yet queued
    // With one thread, the framed chunk on its way to the sink.  It and
    // `chunk` keep their room from chunk to chunk: new room for each would
    // cost page faults as the heap grows and shrinks again.
    Bytes framed;

    // The queue: pieces are added at the back, handed to the sink from the
    // front.  Workers compress chunks from `to_compress`.
    std::mutex m;
    std::condition_variable work_to_do, piece_ready;
    std::deque<std::unique_ptr<Piece>> queue;
    std::deque<Piece*> to_compress;
    std::size_t chunks_queued = 0, chunk_bytes_queued = 0, bytes_waiting = 0;
    // A wake-up costs a system call each, so only a thread that waits gets
    // one: the caller waiting for the front, a worker waiting for work.
    bool front_wanted = false;
    std::size_t idle_workers = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    bool fail(std::string why, int err = EINVAL) {
        if (!error.is_set()) error = refusal(err, std::move(why));
        return false;
    }

    bool check_options() {
        const auto& o = options;
        if (o.chunk_size < 1 || o.chunk_size > static_cast<std::size_t>(MAX_CHUNK_SIZE))
            return fail("chunk size " + std::to_string(o.chunk_size) + " is not 1 to " +
                        std::to_string(MAX_CHUNK_SIZE));
        if (o.threads < 1) return fail("threads " + std::to_string(o.threads) + " is below 1");
        if (o.compress &&
            (o.implode.litmode < 0 || o.implode.litmode > 1 || o.implode.dictbits < 4 ||
             o.implode.dictbits > 6 || o.implode.level < 1 || o.implode.level > 9))
            return fail("compression options out of range (litmode " +
                        std::to_string(o.implode.litmode) + ", dictbits " +
                        std::to_string(o.implode.dictbits) + ", level " +
                        std::to_string(o.implode.level) + ")");
        return true;
    }

    void start_workers() {
        for (int i = 0; i < options.threads; i++)
            workers.emplace_back([this] {
                std::unique_lock lock(m);
                for (;;) {
                    ++idle_workers;
                    work_to_do.wait(lock, [this] { return stopping || !to_compress.empty(); });
                    --idle_workers;
                    if (stopping) return;
                    Piece* p = to_compress.front();
                    to_compress.pop_front();
                    lock.unlock();
                    Bytes out;
                    frame_chunk(p->plain, options, out);
                    lock.lock();
                    p->out = std::move(out);
                    p->plain = Bytes();
                    p->ready = true;
                    if (front_wanted && queue.front().get() == p) piece_ready.notify_one();
                }
            });
    }

    void stop_workers() {
        {
            std::lock_guard lock(m);
            stopping = true;
        }
        work_to_do.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }

    bool emit(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return true;
        Error why;
        if (!sink(bytes, why)) return fail("cannot write the packed file: " + why.reason, why.err);
        written += bytes.size();
        return true;
    }

    // Hands the finished front of the queue to the sink; with `all`, waits
    // for the whole queue, otherwise only while it is over its bounds.
    bool drain(bool all) {
        std::unique_lock lock(m);
        for (;;) {
            const bool over =
                chunk_bytes_queued > kChunksPerThread * workers.size() * options.chunk_size ||
                chunks_queued > kMaxChunksPerThread * workers.size() ||
                bytes_waiting > kMaxWaitingBytes;
            if (queue.empty()) return true;
            if (!queue.front()->ready) {
                if (!all && !over) return true;
                front_wanted = true;
                piece_ready.wait(lock, [this] { return queue.front()->ready; });
                front_wanted = false;
            }
            std::unique_ptr<Piece> p = std::move(queue.front());
            queue.pop_front();
            if (p->chunk) {
                chunks_queued--;
                chunk_bytes_queued -= p->plain_size;
            } else {
                bytes_waiting -= p->out.size();
            }
            lock.unlock();
            const bool ok = emit(p->out);
            lock.lock();
            if (!ok) return false;
        }
    }

    bool put_bytes(Bytes bytes) {
        if (workers.empty()) return emit(bytes);
        auto p = std::make_unique<Piece>();
        p->out = std::move(bytes);
        p->ready = true;
        {
            std::lock_guard lock(m);
            bytes_waiting += p->out.size();
            queue.push_back(std::move(p));
        }
        return drain(false);
    }

    // Queues the bytes in `chunk` as a chunk and empties it.
    bool put_chunk() {
        if (workers.empty()) {
            frame_chunk(chunk, options, framed);
            chunk.clear();
            return emit(framed);
        }
        Bytes plain = std::exchange(chunk, Bytes());
        auto p = std::make_unique<Piece>();
        p->plain_size = plain.size();
        p->plain = std::move(plain);
        p->chunk = true;
        bool wake;
        {
            std::lock_guard lock(m);
            to_compress.push_back(p.get());
            chunks_queued++;
            chunk_bytes_queued += p->plain_size;
            queue.push_back(std::move(p));
            wake = idle_workers > 0;
        }
        if (wake) work_to_do.notify_one();
        return drain(false);
    }

    // Checks the entry and makes its EA block (empty for an entry without
    // EAs) in `block`.
    bool check_meta(const EntryMeta& meta, Bytes& block) {
        if (error.is_set()) return false;
        if (in_file)
            return fail("entry " + printable(meta.name) + " begun before file " + printable(name) +
                        " was ended");
        if (meta.name.empty()) return fail("entry name is empty");
        if (meta.name.size() >= static_cast<std::size_t>(FNAME_SIZE))
            return fail("entry name " + printable(meta.name) + " is " +
                        std::to_string(meta.name.size()) + " bytes, more than " +
                        std::to_string(FNAME_SIZE - 1));
        if (meta.name.find('\0') != std::string::npos)
            return fail("entry name " + printable(meta.name) + " holds a NUL");
        if (!meta.directory() && meta.fsize < 0)
            return fail("file " + printable(meta.name) + " has a size below 0");
        block.clear();
        if (meta.eas.empty()) return true;
        for (const Fea2Item& ea : meta.eas)
            if (Error why; !fea2_item_fits(ea, why))
                return fail("EA " + printable(ea.name) + " of " + printable(meta.name) +
                            " cannot be stored: " + why.reason);
        block = build_fea2list(meta.eas);
        if (block.size() > static_cast<std::size_t>(MAX_EA_BLOCK_SIZE))
            return fail("EA block of " + printable(meta.name) + " is " +
                        std::to_string(block.size()) + " bytes, more than " +
                        std::to_string(MAX_EA_BLOCK_SIZE));
        return true;
    }

    bool put_header(const EntryMeta& meta, const Bytes& block) {
        EntryMeta h = meta;
        h.eas.clear();
        h.feasize = static_cast<std::int32_t>(block.size());
        if (h.directory()) h.fsize = 0;
        const auto raw = encode_header(h);
        return put_bytes(Bytes(raw.begin(), raw.end()));
    }
};

ArchiveWriter::ArchiveWriter(ByteSink sink, WriterOptions options) : s_(std::make_unique<State>()) {
    s_->sink = std::move(sink);
    s_->options = options;
    if (s_->check_options() && options.threads > 1) s_->start_workers();
}

ArchiveWriter::~ArchiveWriter() {
    s_->stop_workers();
}

bool ArchiveWriter::add_directory(const EntryMeta& meta) {
    State& s = *s_;
    Bytes block;
    if (!s.check_meta(meta, block)) return false;
    EntryMeta dir = meta;
    dir.is_directory = true;
    return s.put_header(dir, block) && s.put_bytes(std::move(block));
}

bool ArchiveWriter::begin_file(const EntryMeta& meta) {
    State& s = *s_;
    EntryMeta file = meta;
    file.is_directory = false;
    if (!s.check_meta(file, s.eas)) return false;
    s.in_file = true;
    s.name = meta.name;
    s.size = static_cast<std::uint64_t>(meta.fsize);
    s.given = 0;
    s.chunk.clear();
    return s.put_header(file, s.eas);
}

bool ArchiveWriter::write(std::span<const std::uint8_t> bytes) {
    State& s = *s_;
    if (s.error.is_set()) return false;
    if (!s.in_file) return s.fail("bytes written outside a file");
    if (bytes.size() > s.size - s.given)
        return s.fail("file " + printable(s.name) + " is given more than its " +
                      std::to_string(s.size) + " bytes");
    s.given += bytes.size();
    const std::size_t chunk_size = s.options.chunk_size;
    while (!bytes.empty()) {
        if (s.chunk.capacity() < chunk_size) s.chunk.reserve(chunk_size);
        const std::size_t n = std::min(chunk_size - s.chunk.size(), bytes.size());
        s.chunk.insert(s.chunk.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
        bytes = bytes.subspan(n);
        if (s.chunk.size() == chunk_size && !s.put_chunk()) return false;
    }
    return true;
}

bool ArchiveWriter::end_file() {
    State& s = *s_;
    if (s.error.is_set()) return false;
    if (!s.in_file) return s.fail("end of a file that was not begun");
    if (s.given < s.size)
        return s.fail("file " + printable(s.name) + " ended after " + std::to_string(s.given) +
                      " of its " + std::to_string(s.size) + " bytes");
    s.in_file = false;
    if (!s.chunk.empty() && !s.put_chunk()) return false;
    return s.put_bytes(std::exchange(s.eas, Bytes()));
}

bool ArchiveWriter::finish() {
    State& s = *s_;
    if (s.error.is_set()) return false;
    if (s.in_file)
        return s.fail("file " + printable(s.name) + " was not ended (" + std::to_string(s.given) +
                      " of its " + std::to_string(s.size) + " bytes given)");
    return s.drain(true);
}

std::uint64_t ArchiveWriter::bytes_written() const {
    return s_->written;
}

const Error& ArchiveWriter::error() const {
    return s_->error;
}

}  // namespace cv
