// Threads that do jobs handed to them, for a caller that takes each result
// in an order of its own (its entries' order): it asks whether a job is done,
// or waits for that one.  Private to the library and the programs built on
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace cv {

class JobThreads {
  public:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        std::atomic<bool> done{false};

      private:
        friend class JobThreads;
        std::size_t bytes_ = 0;
    };

    // The threads start when the first work is handed over.
    explicit JobThreads(unsigned threads);
    // Every job handed over is done first.
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Jobs go to the threads a few at a time, so that many small ones do not
    // wake a thread each; the job must live until it is done.
    void add(Job* job, std::size_t bytes);
    // Until the job (one added) is done.
    void wait_for(const Job& job);

  private:
    // A lock for the queue, whose holders only move pointers: a thread that
    // finds it taken waits on the spot, where a mutex would sleep and be
    // woken, a system call on each side.
    class QueueLock {
      public:
        void lock();
        void unlock() { held_.store(false, std::memory_order_release); }

      private:
        std::atomic<bool> held_{false};
    };

    // How long a thread out of work, or a caller waiting for a job, keeps
    // looking before it sleeps.  It follows how long the waits last: through
    // the short gaps of a steady stream of small files it spins, where each
    // sleep would cost a system call on each side to fall asleep and be
    // woken.  A wait longer than any spin (a slow read, a large file) halves
    // it, so that a run that keeps stalling soon sleeps almost at once.
    class Patience {
      public:
        // Whether ready() came true in time; if not, the caller sleeps until
        // it does, and then tells slept().
        template <class Ready>
        bool spin(Ready ready);
        void slept();

      private:
        using Clock = std::chrono::steady_clock;
        // A small file's few system calls take tens of microseconds; a wait
        // much longer than a millisecond is a real one, which a spin would
        // only burn a CPU through.
        static constexpr Clock::duration kLeast = std::chrono::microseconds(20);
        static constexpr Clock::duration kMost = std::chrono::milliseconds(1);
        Clock::duration limit_ = kLeast;
        Clock::time_point began_;
    };

    // Oldest first, in one array that stops growing: no memory is taken or
    // given back under the lock once it holds as many as a run has in flight.
    class Queue {
      public:
        bool empty() const { return head_ == jobs_.size(); }
        std::size_t size() const { return jobs_.size() - head_; }
        Job* front() const { return jobs_[head_]; }
        Job* const* begin() const { return jobs_.data() + head_; }
        void drop(std::size_t n) {
            head_ += n;
            if (empty()) jobs_.clear(), head_ = 0;
        }
        void append(const std::vector<Job*>& more) {
            if (head_ > 0 && head_ >= size()) {
                jobs_.erase(jobs_.begin(), jobs_.begin() + static_cast<long>(head_));
                head_ = 0;
            }
            jobs_.insert(jobs_.end(), more.begin(), more.end());
        }

      private:
        std::vector<Job*> jobs_;
        std::size_t head_ = 0;
    };

    void start();
    void hand_over(bool waiting = false);
    void work();
    // Takes the oldest queued job, null if none; tells, if asked, how many
    // jobs and bytes are left.
    Job* take_one(std::size_t* left = nullptr, std::size_t* left_bytes = nullptr);
    // Wakes a sleeping thread.
    void wake_one();
    // Does the job on this thread and marks it done.
    static void run_here(Job* job);

    std::vector<Job*> batch_;  // the caller's, not yet handed over
    std::size_t batch_bytes_ = 0;
    QueueLock q_;  // over queue_ and queued_bytes_
    Queue queue_;
    std::size_t queued_bytes_ = 0;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
    // Sleeping and waking only.
    std::mutex sleep_m_;
    std::condition_variable work_cv_, done_cv_;
    std::atomic<unsigned> idle_{0};  // threads asleep or going to sleep
    std::atomic<bool> stopping_{false};
    std::atomic<const Job*> awaited_{nullptr};
    Patience caller_patience_;
    unsigned wanted_;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cv
