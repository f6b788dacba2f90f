// The reader with its chunks decoded on several threads.  The caller's thread
// reads events ahead from an ArchiveReader that does not decode, copying
// what each event holds (the reader's buffers are reused at its next call);
// each compressed chunk goes to a queue that the decoding threads take from;
// events are handed out in the order they were read, each chunk's once its
// decoding is done.  Every chunk is a stream of its own with its own
// history, so the threads share nothing but the queue: a chunk decodes to
// the same bytes whichever thread decodes it and whatever was decoded
// before.
//
// What the decoding reader (ReaderOptions::decode) does beside decoding is
// done here for its events to come out the same: a stored chunk's bytes are
// its data, and a stream that expands beyond MAX_CHUNK_SIZE is an error in
// place of its chunk event, the last event of the reading; whatever was read
// ahead past it is dropped unseen.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/reader_texts.h"
#include "cv/archive.h"
#include "cv/explode.h"

namespace cv {

namespace {

// Counted for each event held, beside its bytes, so that a run of events
// without data (a tree of empty files) cannot grow the read-ahead unbounded.
constexpr std::size_t kEventCost = 1024;

// Memory for a chunk's bytes: reused from one chunk to the next, since fresh
// memory costs a page fault per page on its first use.
struct Room {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

struct Item {
    Event event;
    std::shared_ptr<EntryInfo> entry;
    ChunkInfo chunk;
    Room stored, out;
    std::vector<std::uint8_t> ea;
    ArchiveError error;
    std::uint64_t offset = 0;  // the reader's offset() after the event
    std::size_t cost = 0;
    std::any note;
    bool ready = true;  // decoded, or nothing to decode; guarded by the mutex
};

}  // namespace

struct CV_LOCAL ParallelReader::State {
    ArchiveReader reader;
    ParallelOptions parallel;
    bool decoding;  // chunks are decoded here, not by the reader

    std::deque<std::shared_ptr<Item>> ahead;  // read, not yet handed out
    std::shared_ptr<Item> current;            // handed out last
    std::shared_ptr<EntryInfo> entry;         // the entry being read ahead
    std::size_t held = 0;                     // cost of `ahead` and `current`
    bool read_all = false;                    // the reader gave end or error
    bool finished = false;                    // end or error handed out
    std::vector<Room> spare;
    std::size_t spare_bytes = 0;
    std::any no_note;

    std::mutex mutex;
    std::condition_variable work_ready, item_ready;
    std::deque<std::shared_ptr<Item>> work;  // chunks to decode, guarded by mutex
    bool stopping = false;                   // guarded by mutex
    std::vector<std::thread> threads;

    static ReaderOptions inner_options(ReaderOptions options, bool decoding) {
        if (decoding) options.decode = false;
        return options;
    }

    State(int fd, ReaderOptions options, ParallelOptions p)
        : reader(fd, inner_options(options, p.threads > 1 && options.decode && !options.skip_data)),
          parallel(std::move(p)),
          decoding(parallel.threads > 1 && options.decode && !options.skip_data) {
        if (!decoding) return;
        // A thread the system will not start is done without; with none at
        // all, next() decodes on the caller's thread.
        try {
            for (int i = 0; i < parallel.threads; i++)
                threads.emplace_back([this] { decode_loop(); });
        } catch (const std::system_error&) {
        }
    }

    ~State() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            work.clear();
        }
        work_ready.notify_all();
        for (auto& t : threads) t.join();
    }

    // Room for n bytes: a spare one no more than twice as large, or a new
    // one.  What is held counts the room's capacity.
    Room take_room(std::size_t n) {
        for (auto it = spare.begin(); it != spare.end(); ++it)
            if (it->capacity >= n && it->capacity / 2 <= n) {
                Room r = std::move(*it);
                spare_bytes -= r.capacity;
                spare.erase(it);
                return r;
            }
        const std::size_t cap = (n + 4095) & ~std::size_t{4095};
        return {std::unique_ptr<std::uint8_t[]>(new std::uint8_t[cap]), cap};
    }

    // Spare rooms are kept up to half the memory allowed; beyond, let go.
    void give_back(Room& r) {
        if (r.bytes != nullptr && spare_bytes + r.capacity <= parallel.memory / 2) {
            spare_bytes += r.capacity;
            spare.push_back(std::move(r));
        }
        r = Room{};
    }

    void release_current() {
        if (!current) return;
        held -= current->cost;
        // A decoding thread is done with an item once it is ready, and every
        // item handed out was ready.
        give_back(current->stored);
        give_back(current->out);
        current.reset();
    }

    void decode(Item& item, std::uint8_t* area) {
        ChunkInfo& c = item.chunk;
        // explode_buffer gives the result and the bytes that decode_chunk
        // gives, decoding straight into the room (the bytes past the output
        // that it may use are ours); only a stream that expands beyond
        // MAX_CHUNK_SIZE counts further than decode_chunk, which cuts it off
        // there, and that is an error either way.
        std::uint64_t produced = 0;
        const std::uint32_t result =
            explode_buffer(c.stored_bytes.data(), c.stored_bytes.size(), item.out.bytes.get(),
                           static_cast<std::size_t>(c.osize), &produced, area);
        c.decode = {.delivered = produced, .explode_result = result, .stored = false};
        c.decoded = true;
        c.data = {item.out.bytes.get(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(
                      c.decode.delivered, static_cast<std::uint64_t>(c.osize)))};
        if (parallel.chunk_work && !c.decode.overflow()) item.note = parallel.chunk_work(c);
    }

    void decode_loop() {
        std::vector<std::uint8_t> area(EXPLODE_WORK_SIZE);
        for (;;) {
            std::shared_ptr<Item> item;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [this] { return stopping || !work.empty(); });
                if (stopping) return;
                item = std::move(work.front());
                work.pop_front();
            }
            decode(*item, area.data());
            {
                std::lock_guard lock(mutex);
                item->ready = true;
            }
            item_ready.notify_all();
        }
    }

    // Copies the reader's next event into an item of its own.
    std::shared_ptr<Item> read_one() {
        const Event e = reader.next();
        auto item = std::make_shared<Item>();
        item->offset = reader.offset();
        item->event.kind = e.kind;
        // A copy per state of the entry: its EAs come with its EA block, and
        // the events read ahead before that must not show them.
        if (e.kind == EventKind::entry || e.kind == EventKind::ea_block)
            entry = std::make_shared<EntryInfo>(*e.entry);
        if (e.entry != nullptr) item->entry = entry;
        item->cost = kEventCost;
        switch (e.kind) {
            case EventKind::chunk: {
                ChunkInfo& c = item->chunk;
                c = *e.chunk;
                if (!c.stored_bytes.empty()) {
                    item->stored = take_room(c.stored_bytes.size());
                    std::memcpy(item->stored.bytes.get(), c.stored_bytes.data(),
                                c.stored_bytes.size());
                    c.stored_bytes = {item->stored.bytes.get(), c.stored_bytes.size()};
                    item->cost += item->stored.capacity;
                }
                if (c.by_position) break;
                if (c.stored) {
                    // The decoding reader's stored chunk: copied, never decoded.
                    c.decoded = true;
                    c.decode = {.delivered = static_cast<std::uint64_t>(c.osize),
                                .explode_result = EXPLODE_OK,
                                .stored = true};
                    c.data = c.stored_bytes;
                    if (parallel.chunk_work) item->note = parallel.chunk_work(c);
                    break;
                }
                item->out = take_room(static_cast<std::size_t>(c.osize));
                item->cost += item->out.capacity;
                item->ready = false;
                break;
            }
            case EventKind::ea_block:
                item->ea.assign(e.ea_block.begin(), e.ea_block.end());
                item->cost += item->ea.size();
                break;
            case EventKind::error:
                item->error = *e.error;
                [[fallthrough]];
            case EventKind::end:
                read_all = true;
                break;
            default:
                break;
        }
        return item;
    }

    // Reads ahead while less than the memory allowed is held.
    void read_ahead() {
        while (!read_all && (ahead.empty() || held < parallel.memory)) {
            std::shared_ptr<Item> item = read_one();
            held += item->cost;
            if (!item->ready && !threads.empty()) {
                {
                    std::lock_guard lock(mutex);
                    work.push_back(item);
                }
                work_ready.notify_one();
            }
            ahead.push_back(std::move(item));
        }
    }

    // The event that takes the place of a chunk that expanded too far, as
    // the decoding reader gives it; nothing is read or handed out after it.
    void overflowed(Item& item) {
        const ChunkInfo c = item.chunk;
        item.error = {};
        item.error.kind = ArchiveErrorKind::chunk_overflow;
        item.error.entry = item.entry->index;
        item.error.path = item.entry->path;
        item.error.offset = c.offset;
        item.error.text = overflow_text(c, item.entry->path);
        item.error.chunk = c.index;
        item.error.osize = c.osize;
        item.error.csize = c.csize;
        item.event.kind = EventKind::error;
        item.note.reset();
        {
            std::lock_guard lock(mutex);
            work.clear();
        }
        for (const auto& later : ahead) held -= later->cost;
        ahead.clear();
        read_all = true;
    }

    Event next() {
        if (!decoding) {
            const Event e = reader.next();
            current_note.reset();
            if (parallel.chunk_work && e.kind == EventKind::chunk && e.chunk->decoded)
                current_note = parallel.chunk_work(*e.chunk);
            return e;
        }
        if (finished) return current->event;
        release_current();
        read_ahead();
        current = std::move(ahead.front());
        ahead.pop_front();
        if (threads.empty()) {
            if (own_area.empty()) own_area.resize(EXPLODE_WORK_SIZE);
            if (!current->ready) decode(*current, own_area.data());
            current->ready = true;
        } else {
            std::unique_lock lock(mutex);
            item_ready.wait(lock, [this] { return current->ready; });
        }
        Item& item = *current;
        if (item.event.kind == EventKind::chunk && item.chunk.decode.overflow()) overflowed(item);
        Event& e = item.event;
        e.entry = item.entry.get();
        e.chunk = e.kind == EventKind::chunk ? &item.chunk : nullptr;
        e.ea_block = {item.ea.data(), item.ea.size()};
        e.error = e.kind == EventKind::error ? &item.error : nullptr;
        if (e.kind == EventKind::end || e.kind == EventKind::error) finished = true;
        return e;
    }

    std::any current_note;               // the note of the last event, without decoding threads
    std::vector<std::uint8_t> own_area;  // for decoding here, when no thread started
};

ParallelReader::ParallelReader(int fd, ReaderOptions options, ParallelOptions parallel)
    : s_(std::make_unique<State>(fd, options, std::move(parallel))) {}

ParallelReader::~ParallelReader() = default;

Event ParallelReader::next() {
    return s_->next();
}

std::uint64_t ParallelReader::offset() const {
    return s_->decoding && s_->current ? s_->current->offset : s_->reader.offset();
}

const std::any& ParallelReader::chunk_note() const {
    if (!s_->decoding) return s_->current_note;
    return s_->current && s_->current->event.kind == EventKind::chunk ? s_->current->note
                                                                      : s_->no_note;
}

}  // namespace cv
