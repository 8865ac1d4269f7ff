// Clock and date services of the reports.
#include "toolkit/clock.hpp"

#include <chrono>
#include <ctime>
#include <sys/time.h>

#include "toolkit/fortran_format.hpp"

namespace qem::toolkit {

// Microseconds are truncated to whole milliseconds. 01:02:03.004 local time gives 3723004. The
// value starts again at midnight, so differences should be taken with elapsed_ms.
std::int32_t wall_clock_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::time_t t = tv.tv_sec;
    std::tm lt{};
    localtime_r(&t, &lt);
    return ms_of_day(lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

double cpu_seconds()
{
    timespec ts{};
    // This clock adds up the time of all threads in the process, so it can advance faster than
    // wall time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::string format_date(int day, int month, int year)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string s;
    put_i(s, day, 2);
    s += '-';
    // Months count from 1, the table from 0.
    s += months[(month - 1) % 12];
    s += '-';
    put_i(s, year, 4);
    return s;
}

std::string date_text()
{
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    // The C library counts months from 0 and years from 1900, while format_date takes calendar
    // numbers.
    return format_date(lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900);
}

}  // namespace qem::toolkit
