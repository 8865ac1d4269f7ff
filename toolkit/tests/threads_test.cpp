// The first exception of a parallel region: kept while the threads go on and thrown again once
// the region has ended, so that the region's loops end and nothing escapes them.
#include "toolkit/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FirstException, AnIterationThatThrowsIsThrownAgainAfterTheRegion)
{
    qem::threads::thread_count_scope scope(4);
    for (const int failing : {0, 1, 3}) {
        SCOPED_TRACE(failing);
        qem::threads::first_exception failure;
        std::vector<int> done(64, 0);
#pragma omp parallel for schedule(static, 1)
        for (int i = 0; i < 64; ++i) {
            try {
                if (i % 16 == failing) throw std::runtime_error("iteration " + std::to_string(i));
                done[static_cast<std::size_t>(i)] = 1;
            } catch (...) {
                failure.capture();
            }
        }
        int count = 0;
        for (int d : done) count += d;
        EXPECT_EQ(count, 60);  // the other iterations ran to their end
        try {
            failure.rethrow();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("iteration ", 0), 0u);
        }
    }
    qem::threads::first_exception none;
    EXPECT_NO_THROW(none.rethrow());
}

// The exception thrown again is that of the lowest failing index for every schedule and thread
// count, also when a later iteration fails first in time; every other iteration runs once.
TEST(ParallelFor, ThrowsTheFailureOfTheLowestIndexAfterEveryIterationHasRun)
{
    using qem::threads::schedule;
    constexpr std::size_t n = 48;
    for (const schedule how : {schedule::blocks, schedule::cyclic, schedule::dynamic})
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "schedule " << static_cast<int>(how) << ", threads " << threads);
            qem::threads::thread_count_scope scope(threads);
            std::vector<std::atomic<int>> runs(n);
            try {
                qem::threads::parallel_for(
                    n,
                    [&](std::size_t i) {
                        runs[i] += 1;
                        if (i == 5) {
                            // Late, so that index 40 has failed by then on any other thread.
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            throw std::runtime_error("iteration 5");
                        }
                        if (i == 40 || i == 41) throw std::runtime_error("iteration " + std::to_string(i));
                    },
                    how);
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "iteration 5");
            }
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "iteration " << i;
        }
    std::vector<int> squares(10, 0);
    EXPECT_NO_THROW(qem::threads::parallel_for(squares.size(), [&](std::size_t i) { squares[i] = static_cast<int>(i * i); }));
    EXPECT_EQ(squares[9], 81);
    EXPECT_NO_THROW(qem::threads::parallel_for(0, [](std::size_t) { throw std::runtime_error("never"); }));
}

}  // namespace
