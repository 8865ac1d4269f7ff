// Helpers of the INIT tests: synthetic background frames (dark current plus gain times Poisson
// counts, with module gaps), the tables that INIT reads, reading back what it wrote, and
// capturing standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "detector/init.hpp"
#include "formats/correction_grid.hpp"
#include "formats/tests/table_file_support.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::detector::init_testing {

// A frame of value dark + round(gain * k), k ~ Poisson(mu), and -1 where `gap` holds.
inline std::vector<std::int32_t> poisson_frame(std::int32_t nx, std::int32_t ny, std::int32_t dark, double gain,
                                               double mu, unsigned seed,
                                               const std::function<bool(std::int32_t, std::int32_t)>& gap = {})
{
    std::mt19937 rng(seed);
    std::poisson_distribution<int> counts(mu);
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            const int k = counts(rng);
            f[pixel_index(x, y, nx)] =
                gap && gap(x, y) ? -1 : dark + static_cast<std::int32_t>(std::lround(gain * k));
        }
    return f;
}

inline void write_cbf(const std::string& name, const std::vector<std::int32_t>& v, std::int32_t nx, std::int32_t ny)
{
    ASSERT_EQ(frames::write_cbf_frame(name, {}, v, nx, ny), 0) << name;
}

// X- and Y-CORRECTIONS.cbf for an NX x NY detector, `x` and `y` at every point.
inline void write_corrections(std::int32_t nx, std::int32_t ny, std::int32_t x = 0, std::int32_t y = 0)
{
    const formats::correction_grid g = formats::make_correction_grid(nx, ny);
    write_cbf("X-CORRECTIONS.cbf", std::vector<std::int32_t>(g.size(), x), g.width, g.height);
    write_cbf("Y-CORRECTIONS.cbf", std::vector<std::int32_t>(g.size(), y), g.width, g.height);
}

using formats::testing::read_back;
using formats::testing::read_table;

inline std::string file_text(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& l)
{
    for (const auto& x : lines)
        if (x == l) return true;
    return false;
}

// Standard output written while `f` runs (through a file, so nothing is lost when it throws).
inline std::string capture_stdout(const std::function<void()>& f)
{
    std::fflush(stdout);
    char path[] = "/tmp/qem-init-stdout-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(1);
    dup2(fd, 1);
    try {
        f();
    } catch (...) {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fd);
        std::remove(path);
        throw;
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string text = file_text(path);
    std::remove(path);
    return text;
}

// The arguments of a small run on frames "bkg_NNNN.cbf" of an NX x NY detector.
inline init_arguments small_run(std::int32_t nx, std::int32_t ny, std::int32_t first, std::int32_t last)
{
    init_arguments a;
    a.version = fixed("Jan 19, 2025  BUILT=20250327", 40);
    a.name_template = fixed("bkg_????.cbf CBF", 512);
    a.dark_current_image = fixed("", 512);
    a.background_first = first;
    a.background_last = last;
    a.nx = nx;
    a.ny = ny;
    a.nbx = 3;
    a.nby = 3;
    a.segments = {{1, nx, 1, ny}};
    return a;
}

// `text` followed by `v` in `w` columns.
inline std::string fixed_i(std::string text, long long v, int w)
{
    toolkit::put_i(text, v, w);
    return text;
}

inline std::string frame_name(std::int32_t f)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "bkg_%04d.cbf", f);
    return buf;
}

}  // namespace qem::detector::init_testing
