// Wall-clock time of day, CPU time and the date text of the reports.
#pragma once

#include <cstdint>
#include <string>

namespace qem::toolkit {

// Milliseconds since local midnight: ((hour*60+minute)*60+second)*1000+millisecond.
std::int32_t wall_clock_ms();

// Elapsed milliseconds from start to end, with one passage of midnight allowed.
inline std::int32_t elapsed_ms(std::int32_t start, std::int32_t end)
{
    std::int32_t d = end - start;
    return d < 0 ? d + 86400000 : d;
}

// The process's CPU time in seconds.
double cpu_seconds();

// Date as DD-Mon-YYYY (11 characters, day right-justified in two characters).
std::string date_text();
std::string format_date(int day, int month, int year);

// ms since midnight of a given time of day (the formula of wall_clock_ms, for tests).
inline std::int32_t ms_of_day(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

}  // namespace qem::toolkit
