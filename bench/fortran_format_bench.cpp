// Speed of writing reflection lines through fortran_format into one reused buffer, the hot
// path of every large output file, with snprintf of a similar line as a reference.
#include <benchmark/benchmark.h>

#include "toolkit/fortran_format.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using fortran_format_t = qem::toolkit::fortran_format;

// The indices are long long so that they match the %6lld of the snprintf reference without a cast.
struct reflection {
    long long h, k, l;
    double iobs, sigma, x, y, z;
};

std::vector<reflection> make_reflections(std::size_t n)
{
    // A fixed seed gives every benchmark here the same values, so their times compare formatting
    // alone.
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> index(-60, 60);
    std::uniform_real_distribution<double> intensity(-50.0, 1e5);
    std::uniform_real_distribution<double> pixel(0.0, 4000.0);
    std::vector<reflection> r(n);
    for (reflection& x : r)
        x = {index(rng), index(rng), index(rng), intensity(rng), intensity(rng) * 0.01 + 1,
             pixel(rng), pixel(rng), pixel(rng) * 0.1};
    return r;
}

const std::vector<reflection>& reflections()
{
    static const std::vector<reflection> r = make_reflections(4096);
    return r;
}

// Formats the lines into one buffer, emptied (not freed) at about 1 MB as a file writer would.
void run(benchmark::State& state, const char* format)
{
    // Constructed once, outside the loop, so that only appending is timed.
    const fortran_format_t f(format);
    const auto& refl = reflections();
    std::string buf;
    // Twice the size at which the buffer is emptied. A line takes 18 + 22 + 24 characters and a
    // newline, 65 in all, so the buffer never grows while being timed.
    buf.reserve(1 << 21);
    std::size_t i = 0;
    for (auto _ : state) {
        const reflection& r = refl[i++ & 4095];
        f.append(buf, r.h, r.k, r.l, r.iobs, r.sigma, r.x, r.y, r.z);
        buf += '\n';
        if (buf.size() > (1 << 20)) {
            benchmark::DoNotOptimize(buf.data());
            buf.clear();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

static void fortran_format_e_line(benchmark::State& state) { run(state, "(3I6,2E11.3,3F8.1)"); }
BENCHMARK(fortran_format_e_line);

// Differs from the line above only in the exponent form: 123.4 is written 0.123E+03 with E and
// 1.234E+02 with ES.
static void fortran_format_es_line(benchmark::State& state) { run(state, "(3I6,2ES11.3,3F8.1)"); }
BENCHMARK(fortran_format_es_line);

static void snprintf_reference_line(benchmark::State& state)
{
    const auto& refl = reflections();
    std::string buf;
    buf.reserve(1 << 21);
    char line[128];
    std::size_t i = 0;
    for (auto _ : state) {
        const reflection& r = refl[i++ & 4095];
        // The field widths equal those of the Fortran formats. The 65 characters fit the 128 of
        // the buffer, so n is the length actually written and can be used for the append
        // unchecked.
        const int n = std::snprintf(line, sizeof line, "%6lld%6lld%6lld%11.3E%11.3E%8.1f%8.1f%8.1f\n",
                                    r.h, r.k, r.l, r.iobs, r.sigma, r.x, r.y, r.z);
        buf.append(line, static_cast<std::size_t>(n));
        if (buf.size() > (1 << 20)) {
            benchmark::DoNotOptimize(buf.data());
            buf.clear();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(snprintf_reference_line);

BENCHMARK_MAIN();
