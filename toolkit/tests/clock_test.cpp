// Date text and midnight wrap of the elapsed time.
#include <gtest/gtest.h>

#include "toolkit/clock.hpp"

using namespace qem::toolkit;

TEST(Clock, DateTextRightJustifiesTheDay)
{
    EXPECT_EQ(format_date(5, 3, 2025), " 5-Mar-2025");
    EXPECT_EQ(format_date(15, 12, 2026), "15-Dec-2026");
    EXPECT_EQ(date_text().size(), 11u);
}

TEST(Clock, MillisecondsSinceMidnightAndWrap)
{
    EXPECT_EQ(ms_of_day(0, 0, 1, 250), 1250);
    EXPECT_EQ(elapsed_ms(86399000, 500), 1500);  // one passage of midnight
    EXPECT_EQ(elapsed_ms(1000, 4000), 3000);
    std::int32_t t = wall_clock_ms();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 86400000);
}
