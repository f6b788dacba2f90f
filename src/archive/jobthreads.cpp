#include "archive/jobthreads.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace cv {

namespace {
constexpr std::size_t kBatchJobs = 8, kBatchBytes = 256 * 1024;
// A sleeping thread is woken for this much waiting work, or when the caller
// waits: each wake costs both threads a system call, and a thread woken for
// one small file is soon asleep again.
constexpr std::size_t kWakeJobs = 16, kWakeBytes = 256 * 1024;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void JobThreads::QueueLock::lock() {
    while (held_.exchange(true, std::memory_order_acquire))
        while (held_.load(std::memory_order_relaxed)) pause();
}

template <class Ready>
bool JobThreads::Patience::spin(Ready ready) {
    began_ = Clock::now();
    const Clock::time_point end = began_ + limit_;
    for (unsigned i = 1;; i++) {
        if (ready()) return true;
        pause();
        if (i % 64 == 0 && Clock::now() > end) break;
    }
    return ready();
}

void JobThreads::Patience::slept() {
    const Clock::duration d = Clock::now() - began_;  // the whole wait
    limit_ = d <= kMost ? std::clamp<Clock::duration>(2 * d, limit_, kMost)
                        : std::max<Clock::duration>(limit_ / 2, kLeast);
}

JobThreads::JobThreads(unsigned threads) : wanted_(threads) {}

// With the first work handed over: a run that hands over none (one large
// file, say) never pays for them.
void JobThreads::start() {
    started_ = true;
    try {
        for (unsigned i = 0; i < wanted_; i++) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer threads; with none, the caller does every job as it is handed over.
    }
}

JobThreads::~JobThreads() {
    hand_over();
    {
        std::lock_guard lock(sleep_m_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void JobThreads::add(Job* job, std::size_t bytes) {
    job->bytes_ = bytes;
    batch_.push_back(job);
    batch_bytes_ += bytes;
    if (batch_.size() >= kBatchJobs || batch_bytes_ >= kBatchBytes) hand_over();
}

JobThreads::Job* JobThreads::take_one(std::size_t* left, std::size_t* left_bytes) {
    std::lock_guard lock(q_);
    if (queue_.empty()) return nullptr;
    Job* job = queue_.front();
    queue_.drop(1);
    queued_bytes_ -= job->bytes_;
    queued_ = queue_.size();
    if (left != nullptr) *left = queue_.size();
    if (left_bytes != nullptr) *left_bytes = queued_bytes_;
    return job;
}

void JobThreads::run_here(Job* job) {
    job->run();
    job->done = true;
}

void JobThreads::wake_one() {
    // Taken and let go, so that a thread between seeing no work and sleeping
    // is asleep by the time it is told.
    { std::lock_guard lock(sleep_m_); }
    work_cv_.notify_one();
}

void JobThreads::wait_for(const Job& job) {
    hand_over(true);
    // Jobs still queued, oldest first, are done here meanwhile: the threads
    // are behind, and this one would only wait.
    while (!job.done) {
        Job* next = take_one();
        if (next == nullptr) break;
        run_here(next);
    }
    if (caller_patience_.spin([&] { return job.done.load(); })) return;
    awaited_ = &job;
    {
        std::unique_lock lock(sleep_m_);
        done_cv_.wait(lock, [&] { return job.done.load(); });
    }
    awaited_ = nullptr;
    caller_patience_.slept();
}

void JobThreads::hand_over(bool waiting) {
    if (batch_.empty() && !waiting) return;
    if (!started_ && !batch_.empty()) start();
    if (threads_.empty()) {
        for (Job* job : batch_) run_here(job);
        batch_.clear();
        batch_bytes_ = 0;
        return;
    }
    std::size_t jobs, bytes;
    {
        std::lock_guard lock(q_);
        queue_.append(batch_);
        queued_bytes_ += batch_bytes_;
        queued_ = jobs = queue_.size();
        bytes = queued_bytes_;
    }
    // One thread is woken; it wakes the next while a batch's worth is left,
    // so that a short batch does not wake them all.
    if (idle_ > 0 && jobs != 0 && (waiting || jobs >= kWakeJobs || bytes >= kWakeBytes)) wake_one();
    batch_.clear();
    batch_bytes_ = 0;
}

void JobThreads::work() {
    Patience patience;
    for (;;) {
        if (!patience.spin([&] { return queued_ != 0 || stopping_; })) {
            {
                std::unique_lock lock(sleep_m_);
                idle_++;
                work_cv_.wait(lock, [&] { return stopping_ || queued_ != 0; });
                idle_--;
            }
            patience.slept();
        }
        // One job at a time, so that the rest stay where a waiting caller can
        // do them itself.  A share taken at once sat in this thread's hands
        // while the caller, with the queue empty, could only wait for it, and
        // slept when the share outlasted its spin.
        std::size_t left = 0, bytes = 0;
        Job* job = take_one(&left, &bytes);
        if (job == nullptr) {
            if (stopping_) return;
            continue;
        }
        if (idle_ > 0 && (left >= kWakeJobs || bytes >= kWakeBytes)) wake_one();
        // The caller may be waiting for it: it sees either that here or the
        // job done when it checks.
        run_here(job);
        if (awaited_ == job) {
            // As in wake_one: the caller is asleep by the time it is told, and
            // wakes to a free lock.
            { std::lock_guard lock(sleep_m_); }
            done_cv_.notify_one();
        }
    }
}

}  // namespace cv
