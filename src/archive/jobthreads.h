// Threads that do jobs handed to them, for a caller that takes each result
// in an order of its own (its entries' order): it asks whether a job is done,
// or waits for that one.  Private to the library and the programs built on
// it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
    void start();
    void hand_over(bool waiting = false);
    void work();

    std::vector<Job*> batch_;  // the caller's, not yet handed over
    std::size_t batch_bytes_ = 0;
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<Job*> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    unsigned idle_ = 0;
    std::atomic<const Job*> awaited_{nullptr};
    unsigned wanted_;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cv
