// warpmap: reading WARPMAP.INP, computing the two tables in one pass and writing them as CBF.
#include "frametools/warpmap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "frames/cbf_writer.hpp"
#include "frametools/input_line.hpp"
#include "frametools/tool_messages.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/text.hpp"

namespace qem::frametools {

namespace {

constexpr int buffer_length = 512;
const std::string illegal_keyword = " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE";
const std::string cannot_read = " !!! ERROR !!! CANNOT READ WARPMAP.INP";

// The largest table pair that one allocation of 32-bit values may hold.
constexpr std::int64_t max_table_values = std::numeric_limits<std::int32_t>::max();

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

using toolkit::nint;

// The table values are hundredths of a pixel; this many and more are no displacement on any
// detector, and nint saturates near them.
constexpr double largest_table_value = 2.0e9;

// The matrix of the distortion: lengths kept along PHI, scaled by EPS across.
struct distortion {
    float u11, u12, u21, u22;
    explicit distortion(const warpmap_parameters& p)
    {
        const float rad = p.phi / 57.29578f;
        const float c = std::cos(rad);
        const float s = std::sin(rad);
        u11 = c * c + p.eps * s * s;
        u22 = p.eps * c * c + s * s;
        u12 = (1.0f - p.eps) * s * c;
        u21 = u12;
    }
};

// The largest |table value| over the detector: at one of its corners, in double precision.
double largest_displacement(const warpmap_parameters& p)
{
    const distortion u(p);
    double largest = 0;
    for (const double i : {1.0, double(p.nx)})
        for (const double j : {1.0, double(p.ny)}) {
            const double x = (i - p.xorg) * p.qx, y = (j - p.yorg) * p.qy;
            const double dx = (u.u11 * x + u.u12 * y) / p.qx + p.xorg - i;
            const double dy = (u.u21 * x + u.u22 * y) / p.qy + p.yorg - j;
            const double d = 100.0 * std::max(std::fabs(dx), std::fabs(dy));
            if (!(d <= largest)) largest = d;  // NaN stays
        }
    return largest;
}

}  // namespace

warpmap_parameters read_warpmap_input(std::FILE* f)
{
    warpmap_parameters p;
    if (!f) stop_free_format({cannot_read});
    struct real_key {
        std::string_view key;
        float* field;
    };
    struct int_key {
        std::string_view key;
        std::int32_t* field;
    };
    const real_key reals[] = {{" EPS=", &p.eps}, {" PHI=", &p.phi}, {" XORG=", &p.xorg},
                              {" YORG=", &p.yorg}, {" QX=", &p.qx}, {" QY=", &p.qy}};
    const int_key ints[] = {{" NX=", &p.nx}, {" NY=", &p.ny}};
    control::input_line line;
    for (;;) {
        const control::read_status st = read_short_line(f, buffer_length, line);
        if (st == control::read_status::end_of_file) break;
        if (st == control::read_status::error) stop_free_format({cannot_read});
        if (line.equals == 0) continue;
        const auto illegal = [&] { stop_free_format({std::string(rtrim(line.echo().substr(1))), illegal_keyword}); };
        int consumed = 0;
        for (const real_key& k : reals)
            if (const int pos = control::find_keyword(line, k.key)) {
                if (!control::read_reals(line, pos + int(k.key.size()), line.end, k.field, 1)) illegal();
                ++consumed;
            }
        for (const int_key& k : ints)
            if (const int pos = control::find_keyword(line, k.key)) {
                if (!control::read_ints(line, pos + int(k.key.size()), line.end, k.field, 1)) illegal();
                ++consumed;
            }
        if (consumed != line.equals) illegal();
    }
    // The tables are allocated from NX and NY and divided by QX and QY.
    if (p.nx < 1 || p.ny < 1 || 2 * std::int64_t(p.nx) * p.ny > max_table_values || !(p.qx > 0.0f) ||
        !(p.qy > 0.0f) || !std::isfinite(p.qx) || !std::isfinite(p.qy))
        stop_free_format({illegal_keyword});
    // A scale factor of zero or below folds the detector over; the displacement is linear in
    // the pixel position, so its largest values stand at the corners, and there it must fit
    // the 32-bit table values.
    if (!(p.eps > 0.0f) || !std::isfinite(p.eps) || !std::isfinite(p.phi))
        stop_free_format({" !!! ERROR !!! EPS= MUST BE A POSITIVE SCALE FACTOR"});
    if (!(largest_displacement(p) < largest_table_value))
        stop_free_format({" !!! ERROR !!! DISTORTION TOO LARGE FOR THE TABLES: CHECK EPS=, PHI=, XORG=, YORG="});
    return p;
}

std::vector<std::int32_t> warpmap_table(const warpmap_parameters& p, char axis)
{
    const distortion u(p);
    const std::size_t n = std::size_t(p.nx) * std::size_t(p.ny);
    std::vector<std::int32_t> t(n);
    std::size_t k = 0;
    for (std::int32_t j = 1; j <= p.ny; ++j) {
        const float fj = static_cast<float>(j);
        const float y = (fj - p.yorg) * p.qy;
        for (std::int32_t i = 1; i <= p.nx; ++i, ++k) {
            const float fi = static_cast<float>(i);
            const float x = (fi - p.xorg) * p.qx;
            if (axis == 'X') {
                const float xd = (u.u11 * x + u.u12 * y) / p.qx + p.xorg;
                t[k] = nint(100.0f * (xd - fi));
            } else {
                const float yd = (u.u21 * x + u.u22 * y) / p.qy + p.yorg;
                t[k] = nint(100.0f * (yd - fj));
            }
        }
    }
    return t;
}

std::vector<std::int32_t> warpmap_tables(const warpmap_parameters& p)
{
    std::vector<std::int32_t> t = warpmap_table(p, 'X');
    const std::vector<std::int32_t> y = warpmap_table(p, 'Y');
    t.insert(t.end(), y.begin(), y.end());
    return t;
}

std::string warpmap_header(char axis, const warpmap_parameters& p)
{
    static const toolkit::fortran_format head("(A,F8.3,'  PHI=',F8.3)");
    return head(std::string(" ") + axis + "-correction:: eps=", p.eps, p.phi);
}

int warpmap_program()
{
    std::unique_ptr<std::FILE, file_closer> f(std::fopen("WARPMAP.INP", "r"));
    const warpmap_parameters p = read_warpmap_input(f.get());
    f.reset();
    // One table at a time: the memory of the largest sizes is that of one table and its file.
    for (const char axis : {'X', 'Y'}) {
        const std::string name = std::string(1, axis) + "-warpmap.cbf";
        const std::string lines[] = {warpmap_header(axis, p)};
        std::int32_t status = 0;
        try {
            status = frames::write_cbf_frame(name, lines, warpmap_table(p, axis), p.nx, p.ny);
        } catch (const std::bad_alloc&) {
            static const toolkit::fortran_format memory("(' !!! ERROR !!! CANNOT ALLOCATE MEMORY FOR A TABLE OF NX=',"
                                                        "I6,' NY=',I6,' (',I5,' MB)')");
            const long long mb = std::int64_t(p.nx) * p.ny * 4 / 1000000;
            stop_on_stderr(memory(p.nx, p.ny, mb));
        }
        if (status != 0) stop_on_stderr(" !!! ERROR !!! CANNOT WRITE " + name);
    }
    return 0;
}

}  // namespace qem::frametools
