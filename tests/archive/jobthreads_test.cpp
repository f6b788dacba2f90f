// Threads that finish jobs for a caller that waits for them in an order of
// its own, doing queued ones itself meanwhile.
#include "archive/jobthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Counted final : cv::JobThreads::Job {
    std::atomic<int> runs{0};
    void run() override { runs++; }
};

// Every job runs once, whether a thread or the waiting caller takes it, and
// a wait returns only once its job is done: with waits now for the newest,
// now for one far back, and none at all for most.
TEST(JobThreads, EveryJobRunsOnceWhoeverTakesIt) {
    for (unsigned threads : {0u, 1u, 2u, 3u}) {
        std::vector<std::unique_ptr<Counted>> jobs;
        {
            cv::JobThreads pool(threads);
            for (int i = 0; i < 20000; i++) {
                jobs.push_back(std::make_unique<Counted>());
                pool.add(jobs.back().get(), i % 7 == 0 ? 300 * 1024 : 64);
                if (i % 37 == 0) {
                    const Counted& awaited = *jobs[jobs.size() - 1 - (i % 5) * (jobs.size() / 6)];
                    pool.wait_for(awaited);
                    EXPECT_TRUE(awaited.done.load());
                    EXPECT_EQ(awaited.runs.load(), 1);
                }
            }
        }
        for (const auto& job : jobs) {
            ASSERT_TRUE(job->done.load()) << threads << " threads";
            ASSERT_EQ(job->runs.load(), 1) << threads << " threads";
        }
    }
}

// A thread held up by a long job keeps no others from a caller that waits:
// the jobs queued behind it are done on the caller's thread.  Here the
// first job lasts until the last one has run (or gives up after seconds),
// so a thread that took the queue's jobs along with it would hold the last
// one back until the first gave up.
TEST(JobThreads, ALongJobHoldsBackNoneQueuedBehindIt) {
    std::atomic<bool> started{false}, last_ran{false};
    struct Long final : cv::JobThreads::Job {
        std::atomic<bool>* started;
        std::atomic<bool>* last_ran;
        bool gave_up = false;
        void run() override {
            *started = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!*last_ran && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gave_up = !*last_ran;
        }
    };
    struct Last final : cv::JobThreads::Job {
        std::atomic<bool>* last_ran;
        void run() override { *last_ran = true; }
    };
    Long first;
    first.started = &started;
    first.last_ran = &last_ran;
    std::vector<std::unique_ptr<Counted>> between;
    Last last;
    last.last_ran = &last_ran;
    cv::JobThreads pool(1);
    // Enough jobs to be handed over at once, without a wait.
    pool.add(&first, 64);
    for (int i = 0; i < 6; i++) {
        between.push_back(std::make_unique<Counted>());
        pool.add(between.back().get(), 64);
    }
    pool.add(&last, 64);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pool.wait_for(last);
    pool.wait_for(first);
    EXPECT_FALSE(first.gave_up);
    for (const auto& job : between) EXPECT_EQ(job->runs.load(), 1);
}

}  // namespace
