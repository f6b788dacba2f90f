// The reader with its chunks decoded on several threads.  The caller's thread
// reads events ahead from an ArchiveReader that does not decode, copying
// what each event holds (the reader's buffers are reused at its next call);
// compressed chunks are gathered into batches that the decoding threads take
// from a queue; events are handed out in the order they were read, each
// chunk's once its decoding is done.  Every chunk is a stream of its own with
// its own history, so the threads share nothing but the queue: a chunk
// decodes to the same bytes whichever thread decodes it and whatever was
// decoded before.
//
// Handing a chunk to another thread costs a wake-up or two, as much as
// decoding a few kilobytes, so a batch gathers chunks until it holds enough
// work to pay for that (or many of them); a batch not yet handed over, or
// handed over and not yet taken, is decoded on the caller's thread when the
// caller reaches it.  Reading ahead costs a copy of every event, so it
// starts only with a chunk worth a thread of its own or a run of events that
// carry enough to decode between them (a tree of headers, not one of tiny
// files).  So a run of tiny entries costs no more than one thread, and the
// threads start only with the first batch they are given.
//
// Each chunk is completed by the one function the decoding reader uses
// (complete_chunk), so the events come out the same: a stored chunk's bytes
// are its data, and a stream that expands beyond MAX_CHUNK_SIZE is an error
// in place of its chunk event, the last event of the reading; whatever was
// read ahead past it is dropped unseen.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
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

// A batch is handed over once it holds this many chunks, or bytes to
// decode and write as given by batch_work below.
constexpr std::size_t kBatchChunks = 256;
constexpr std::size_t kBatchWorkMin = 64u << 10;
constexpr std::size_t kBatchWorkMax = 1u << 20;
// Events read ahead past the last chunk worth a thread, to look for another;
// while none comes, nothing is read ahead.
constexpr std::size_t kPastWorth = 32;
// Small chunks pay for being read ahead when there are enough of them: each
// event read ahead costs its copy, about what decoding a KB does, so the
// events of late must carry on average this many bytes to decode for the
// reading ahead to start (a tree of headers carries several KB an event,
// one of tiny files a few hundred bytes), and a quarter of it for it to go
// on (else each folder of tiny headers stops it, and the batch it leaves
// goes back to the caller).  "Of late" is a sum that each event decays by
// 1/kRecentEvents.
constexpr std::size_t kWorkPerEvent = 2048;
constexpr std::size_t kWorkPerEventToGoOn = kWorkPerEvent / 4;
constexpr std::size_t kRecentEvents = 32;

// Memory for a chunk's bytes: reused from one chunk to the next, since fresh
// memory costs a page fault per page on its first use.
struct Room {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

struct Batch;

struct Item {
    Event event;
    std::shared_ptr<EntryInfo> entry;
    ChunkInfo chunk;
    Room stored, out;
    std::vector<std::uint8_t> ea;
    ArchiveError error;
    LostRange lost;
    bool overflowed = false;   // the chunk expanded too far: error is its event
    std::uint64_t offset = 0;  // the reader's offset() after the event
    std::size_t cost = 0;
    bool ready = true;        // decoded, or nothing to decode; guarded by the mutex
    std::uint64_t batch = 0;  // the batch it was decoded in; 0: nothing to decode
};

// Chunks to decode, in the order they were read; whoever takes the batch off
// the queue (or, before it is queued, the caller) decodes them all.
struct Batch {
    std::uint64_t id = 0;
    std::vector<std::shared_ptr<Item>> items;
    std::size_t work = 0;
};

void decode(Item& item, std::uint8_t* area) {
    item.overflowed =
        !complete_chunk(item.chunk, *item.entry, item.out.bytes.get(), area, item.error);
}

}  // namespace

struct CV_LOCAL ParallelReader::State {
    ArchiveReader reader;
    ParallelOptions parallel;
    bool decoding;  // chunks are decoded here, not by the reader
    bool salvage;   // a stream that expands too far is a chunk that is not sound

    std::deque<std::shared_ptr<Item>> ahead;  // read, not yet handed out
    std::shared_ptr<Item> current;            // handed out last
    std::shared_ptr<EntryInfo> entry;         // the entry being read ahead
    std::size_t held = 0;                     // cost of `ahead` and `current`
    bool read_all = false;                    // the reader gave end or error
    bool finished = false;                    // end or error handed out
    std::multimap<std::size_t, Room> spare;   // by capacity
    std::size_t spare_bytes = 0;
    std::size_t batch_work;              // what a batch gathers before it is handed over
    std::shared_ptr<Batch> gathering;    // chunks not yet handed over
    std::vector<std::uint8_t> own_area;  // for decoding on the caller's thread
    // The chunk of the event handed out as the reader gave it, and its room.
    ChunkInfo given_chunk;
    std::vector<std::uint8_t> given_out;
    ArchiveError given_error;
    bool threads_tried = false;
    std::uint64_t batches = 0;             // batches made so far
    std::size_t since_worth = kPastWorth;  // events read ahead since the last chunk worth a thread
    std::size_t recent_work = 0;           // bytes to decode in the events of late (kRecentEvents)

    std::mutex mutex;
    std::condition_variable work_ready, item_ready;
    std::deque<std::shared_ptr<Batch>> queue;  // handed over, not yet taken; guarded by mutex
    bool stopping = false;                     // guarded by mutex
    std::vector<std::thread> threads;

    static ReaderOptions inner_options(ReaderOptions options, bool decoding) {
        if (decoding) options.decode = false;
        return options;
    }

    State(int fd, ReaderOptions options, ParallelOptions p)
        : reader(fd, inner_options(options, p.threads > 1 && options.decode && !options.skip_data)),
          parallel(p),
          decoding(parallel.threads > 1 && options.decode && !options.skip_data),
          salvage(options.salvage) {
        // Small enough that the chunks the memory bound lets be read ahead
        // make a batch for each thread and as many again.
        batch_work = std::clamp(
            parallel.memory / (2 * static_cast<std::size_t>(std::max(parallel.threads, 1))),
            kBatchWorkMin, kBatchWorkMax);
    }

    ~State() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            queue.clear();
        }
        work_ready.notify_all();
        for (auto& t : threads) t.join();
    }

    // A thread the system will not start is done without; with none at all,
    // every batch is decoded on the caller's thread when it is reached.
    void start_threads() {
        threads_tried = true;
        try {
            for (int i = 0; i < parallel.threads; i++)
                threads.emplace_back([this] { decode_loop(); });
        } catch (const std::system_error&) {
        }
    }

    // Room for n bytes, in whole pages: the smallest spare one that fits,
    // if it is no more than twice that, or a new one.  What is held counts
    // the room's capacity.
    Room take_room(std::size_t n) {
        const std::size_t cap = (n + 4095) & ~std::size_t{4095};
        if (const auto it = spare.lower_bound(cap); it != spare.end() && it->first <= 2 * cap) {
            Room r = std::move(it->second);
            spare_bytes -= r.capacity;
            spare.erase(it);
            return r;
        }
        return {std::unique_ptr<std::uint8_t[]>(new std::uint8_t[cap]), cap};
    }

    // Spare rooms are kept up to a quarter of the memory allowed; beyond,
    // let go.
    void give_back(Room& r) {
        if (r.bytes != nullptr && spare_bytes + r.capacity <= parallel.memory / 4) {
            spare_bytes += r.capacity;
            spare.emplace(r.capacity, std::move(r));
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

    // Decodes a batch taken (by a thread or the caller) and marks its items
    // ready.
    void run(Batch& batch, std::uint8_t* area) {
        for (const auto& item : batch.items) decode(*item, area);
        {
            std::lock_guard lock(mutex);
            for (const auto& item : batch.items) item->ready = true;
        }
        item_ready.notify_all();
    }

    void decode_loop() {
        std::vector<std::uint8_t> area(EXPLODE_WORK_SIZE);
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [this] { return stopping || !queue.empty(); });
                if (stopping) return;
                batch = std::move(queue.front());
                queue.pop_front();
            }
            run(*batch, area.data());
        }
    }

    void hand_over() {
        if (!gathering) return;
        if (!threads_tried) start_threads();
        if (threads.empty()) return;  // kept: decoded here when reached
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(gathering));
        }
        gathering.reset();
        work_ready.notify_one();
    }

    // Copies the reader's next event into an item of its own.
    std::shared_ptr<Item> read_one() {
        const Event e = reader.next();
        note(e);
        return item_of(e);
    }

    // Counts an event the reader gave into the work of late.
    void note(const Event& e) {
        recent_work -= recent_work / kRecentEvents;
        if (e.kind == EventKind::chunk && !e.chunk->by_position && !e.chunk->stored)
            recent_work += static_cast<std::size_t>(e.chunk->osize);
    }

    // Whether the events of late carry enough to decode to pay for reading
    // them ahead.
    bool busy(std::size_t per_event = kWorkPerEvent) const {
        return recent_work >= kRecentEvents * per_event;
    }

    // Copies an event the reader just gave into an item of its own.
    std::shared_ptr<Item> item_of(const Event& e) {
        auto item = std::make_shared<Item>();
        item->offset = reader.offset();
        item->event.kind = e.kind;
        // A copy per state of the entry: its EAs come with its EA block, and
        // the events read ahead before that must not show them.  (An entry
        // whose first events were handed out as the reader gave them is
        // copied at its first event read ahead.)
        if (e.kind == EventKind::entry || e.kind == EventKind::ea_block ||
            (e.entry != nullptr && (!entry || entry->index != e.entry->index)))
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
                    decode(*item, nullptr);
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
            case EventKind::lost:
                item->lost = *e.lost;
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

    // Reads ahead while less than the memory allowed is held and a chunk
    // worth a thread came among the last events, gathering the chunks to
    // decode into batches; `first`, when given, is the event the reader gave
    // last, not yet taken.  (Reading ahead over small entries only to find
    // none would cost their copies and gain nothing.)
    void read_ahead(const Event* first = nullptr) {
        while (first != nullptr ||
               (!read_all &&
                (ahead.empty() || (held < parallel.memory &&
                                   (since_worth < kPastWorth || busy(kWorkPerEventToGoOn)))))) {
            if (first != nullptr) since_worth = worth_a_thread(*first) ? 0 : since_worth + 1;
            std::shared_ptr<Item> item = first != nullptr ? item_of(*first) : read_one();
            if (first == nullptr)
                since_worth = !item->ready && worth_a_thread(item->chunk) ? 0 : since_worth + 1;
            first = nullptr;
            held += item->cost;
            if (!item->ready) {
                if (!gathering) {
                    gathering = std::make_shared<Batch>();
                    gathering->id = ++batches;
                }
                gathering->items.push_back(item);
                item->batch = gathering->id;
                gathering->work +=
                    item->chunk.stored_bytes.size() + static_cast<std::size_t>(item->chunk.osize);
                if (gathering->work >= batch_work || gathering->items.size() >= kBatchChunks)
                    hand_over();
            }
            ahead.push_back(std::move(item));
        }
        // Stopped short of the bound: nothing joins the batch before the
        // caller reaches it, so a thread may as well decode it meanwhile.
        if (held < parallel.memory) hand_over();
    }

    // Makes the item ready: decodes its batch here unless a thread has it.
    void wait_for(Item& item) {
        if (item.batch == 0) return;
        std::shared_ptr<Batch> mine;
        if (gathering && item.batch == gathering->id) {
            // Not handed over: only this thread knows of it.
            mine = std::move(gathering);
            gathering.reset();
        } else {
            std::unique_lock lock(mutex);
            if (item.ready) return;
            const auto it = std::find_if(queue.begin(), queue.end(),
                                         [&](const auto& b) { return b->id == item.batch; });
            if (it == queue.end()) {
                // A thread is decoding it.
                item_ready.wait(lock, [&] { return item.ready; });
                return;
            }
            mine = std::move(*it);
            queue.erase(it);
        }
        if (own_area.empty()) own_area.resize(EXPLODE_WORK_SIZE);
        run(*mine, own_area.data());
    }

    // The event that takes the place of a chunk that expanded too far, as
    // the decoding reader gives it; nothing is read or handed out after it.
    void overflowed(Item& item) {
        item.event.kind = EventKind::error;
        {
            std::lock_guard lock(mutex);
            queue.clear();
        }
        gathering.reset();
        for (const auto& later : ahead) held -= later->cost;
        ahead.clear();
        read_all = true;
    }

    // Whether a thread should decode the chunk of this event: one of enough
    // bytes to pay for handing it over.
    bool worth_a_thread(const ChunkInfo& c) const {
        return !c.by_position && !c.stored &&
               c.stored_bytes.size() + static_cast<std::size_t>(c.osize) >= parallel.worth_a_thread;
    }
    bool worth_a_thread(const Event& e) const {
        return e.kind == EventKind::chunk && worth_a_thread(*e.chunk);
    }

    // Nothing is read ahead: the event as the decoding reader gives it, a
    // small chunk decoded here, with no copy of anything the reader holds.
    Event as_given(const Event& e) {
        if (e.kind != EventKind::chunk || e.chunk->by_position) return e;
        given_chunk = *e.chunk;
        if (given_chunk.stored) {
            complete_chunk(given_chunk, *e.entry, nullptr, nullptr, given_error);
        } else {
            if (own_area.empty()) own_area.resize(EXPLODE_WORK_SIZE);
            const auto osize = static_cast<std::size_t>(given_chunk.osize);
            if (given_out.size() < osize) given_out.resize(osize);
            if (!complete_chunk(given_chunk, *e.entry, given_out.data(), own_area.data(),
                                given_error) &&
                !salvage) {
                // The last event: kept as an item, handed out from now on.
                current = std::make_shared<Item>();
                current->event.kind = EventKind::error;
                current->entry = std::make_shared<EntryInfo>(*e.entry);
                current->error = given_error;
                current->offset = reader.offset();
                current->event.entry = current->entry.get();
                current->event.error = &current->error;
                finished = true;
                read_all = true;
                return current->event;
            }
        }
        Event out = e;
        out.chunk = &given_chunk;
        return out;
    }

    Event next() {
        if (!decoding) return reader.next();
        if (finished) return current->event;
        release_current();
        if (ahead.empty() && !read_all) {
            // Until a chunk comes that is worth a thread, events go out as
            // the reader gives them: a tree of small files costs what it
            // costs on one thread.
            const Event e = reader.next();
            note(e);
            if (e.kind != EventKind::end && e.kind != EventKind::error && !worth_a_thread(e) &&
                !busy())
                return as_given(e);
            read_ahead(&e);
        } else {
            read_ahead();
        }
        current = std::move(ahead.front());
        ahead.pop_front();
        wait_for(*current);
        Item& item = *current;
        if (item.event.kind == EventKind::chunk && item.overflowed && !salvage) overflowed(item);
        Event& e = item.event;
        e.entry = item.entry.get();
        e.chunk = e.kind == EventKind::chunk ? &item.chunk : nullptr;
        e.ea_block = {item.ea.data(), item.ea.size()};
        e.error = e.kind == EventKind::error ? &item.error : nullptr;
        e.lost = e.kind == EventKind::lost ? &item.lost : nullptr;
        if (e.kind == EventKind::end || e.kind == EventKind::error) finished = true;
        return e;
    }
};

ParallelReader::ParallelReader(int fd, ReaderOptions options, ParallelOptions parallel)
    : s_(std::make_unique<State>(fd, options, parallel)) {}

ParallelReader::~ParallelReader() = default;

Event ParallelReader::next() {
    return s_->next();
}

std::uint64_t ParallelReader::offset() const {
    return s_->decoding && s_->current ? s_->current->offset : s_->reader.offset();
}

}  // namespace cv
