// Threads that finish jobs for a caller that waits for them in an order of
// its own, doing queued ones itself meanwhile.
#include "archive/jobthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

}  // namespace
