#include "archive/jobthreads.h"

#include <algorithm>
#include <system_error>

namespace cv {

namespace {
constexpr std::size_t kBatchJobs = 8, kBatchBytes = 256 * 1024;
// A sleeping thread is woken for this much waiting work, or when the caller
// waits: each wake costs both threads a system call, and a thread woken for
// one small file is soon asleep again.
constexpr std::size_t kWakeJobs = 16, kWakeBytes = 256 * 1024;
}  // namespace

JobThreads::JobThreads(unsigned threads) : wanted_(threads) {}

// With the first work handed over: a run that hands over none (one large
// file, say) never pays for them.  Every one starts before a job is queued,
// so that the share a thread takes is of them all.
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
        std::lock_guard lock(m_);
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

void JobThreads::wait_for(const Job& job) {
    hand_over(true);
    if (job.done) return;
    awaited_ = &job;
    {
        std::unique_lock lock(m_);
        done_cv_.wait(lock, [&] { return job.done.load(); });
    }
    awaited_ = nullptr;
}

void JobThreads::hand_over(bool waiting) {
    if (batch_.empty() && !waiting) return;
    if (!started_ && !batch_.empty()) start();
    if (threads_.empty()) {
        for (Job* job : batch_) {
            job->run();
            job->done = true;
        }
        batch_.clear();
        batch_bytes_ = 0;
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(m_);
        queue_.insert(queue_.end(), batch_.begin(), batch_.end());
        queued_bytes_ += batch_bytes_;
        wake = idle_ > 0 && !queue_.empty() &&
               (waiting || queue_.size() >= kWakeJobs || queued_bytes_ >= kWakeBytes);
    }
    // One thread is woken; it wakes the next while a batch's worth is left,
    // so that a short batch does not wake them all.
    if (wake) work_cv_.notify_one();
    batch_.clear();
    batch_bytes_ = 0;
}

void JobThreads::work() {
    std::vector<Job*> mine;
    for (;;) {
        bool wake = false;
        {
            std::unique_lock lock(m_);
            idle_++;
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            idle_--;
            if (queue_.empty()) return;
            // A share of what waits, taken at once: one lock for many jobs.
            const std::size_t n = std::max<std::size_t>(1, queue_.size() / threads_.size());
            mine.assign(queue_.begin(), queue_.begin() + static_cast<long>(n));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
            for (const Job* job : mine) queued_bytes_ -= job->bytes_;
            wake = idle_ > 0 && (queue_.size() >= kWakeJobs || queued_bytes_ >= kWakeBytes);
        }
        if (wake) work_cv_.notify_one();
        for (Job* job : mine) {
            job->run();
            // The caller may be waiting for it: it sees either that here or
            // the job done when it checks.
            job->done = true;
            if (awaited_ == job) {
                std::lock_guard lock(m_);
                done_cv_.notify_one();
            }
        }
    }
}

}  // namespace cv
