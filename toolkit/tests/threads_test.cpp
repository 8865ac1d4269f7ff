// The first exception of a parallel region: kept while the threads go on and thrown again once
// the region has ended, so that the region's loops end and nothing escapes them.
#include "toolkit/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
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

}  // namespace
