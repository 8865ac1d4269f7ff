// The strategy simulation over half of the reciprocal lattice, and its report tables.
#include "planning/strategy_simulation.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::planning {

namespace {

using toolkit::fortran_format;
using toolkit::miller_index;
using toolkit::vec3;

using toolkit::dot;

// An index range of one enumeration line: the integers in [lo, hi]. Bounds are taken with
// floor and ceiling, so no lattice point outside the limiting sphere slips in (truncation
// toward zero would admit one whenever both bounds lie on the same side of 0).
struct index_range {
    std::int32_t first = 1, last = 0;
};
index_range integers_within(float lo, float hi)
{
    return {static_cast<std::int32_t>(std::ceil(lo)), static_cast<std::int32_t>(std::floor(hi))};
}

// Whether a bound can be taken as a 32-bit index; the work limit stops a lattice long before
// its indices come near this.
bool index_fits(float v) { return std::fabs(v) < 1.0e9f; }

// The image of h under one operator: indices h R (the rotation applied to the row of indices)
// and the phase h t in twelfths.
struct image {
    miller_index hkl;
    std::int32_t phase;
};

bool greater(const miller_index& a, const miller_index& b) { return a > b; }

// One enumerated reflection's images under the operators, in operator order.
void operator_images(const miller_index& h, std::span<const toolkit::symmetry_operator_record> ops,
                     std::vector<image>& out)
{
    out.resize(ops.size());
    for (std::size_t j = 0; j < ops.size(); ++j) {
        const auto& m = ops[j];
        image& im = out[j];
        for (int i = 0; i < 3; ++i) im.hkl[i] = h[0] * m[i] + h[1] * m[4 + i] + h[2] * m[8 + i];
        im.phase = h[0] * m[3] + h[1] * m[7] + h[2] * m[11];
    }
}

miller_index negated(const miller_index& h) { return {-h[0], -h[1], -h[2]}; }

// Where the counting of one group stands after its representative and absence tests.
enum class group_verdict { counted, not_representative, absent };

// The group of r is either the operator images of r (sign +1) or their negatives (sign -1),
// and with Friedel's law both. Only the operator images of r itself decide absence: a negated
// image equal to r marks a centric reflection, whose restricted phase is no absence.
group_verdict judge_group(const miller_index& r, const std::vector<image>& images, int sign, bool with_negatives)
{
    bool representative = true, absent = false;
    for (const image& im : images) {
        const miller_index x = sign > 0 ? im.hkl : negated(im.hkl);
        if (greater(x, r)) representative = false;
        if (x == r && im.phase % 12 != 0) absent = true;
        if (with_negatives && greater(negated(x), r)) representative = false;
    }
    if (absent) return group_verdict::absent;
    return representative ? group_verdict::counted : group_verdict::not_representative;
}

// The counts that one thread gathers: integers only, so that the sum over the threads does not
// depend on how the reflections were shared out.
struct tally {
    explicit tally(std::size_t scenarios, std::size_t shells)
        : hits(scenarios, 0), possible(shells, 0), observed(scenarios, 0), measurements(scenarios, 0),
          both(scenarios * shells, 0), newonly(scenarios * shells, 0), old(scenarios * shells, 0)
    {
    }
    std::vector<std::int32_t> hits;  // per scenario, the measurements of the current group
    std::vector<std::int64_t> possible, observed, measurements, both, newonly, old;
};

// Adds 1 to hits[c] for every scenario window c that holds the spindle angle phi:
// |x - 360 round(x / 360)| < R / 2 with x = phi - R / 2 - S. The rounding (halves away from
// zero) is written out with bit masks in place of branches so that the loop vectorises:
// v - trunc(v) is exact below 2^23, and from there on every float, and NaN, is its own
// rounding.
void count_windows(float phi, std::size_t nc, const float* half, const float* start, std::int32_t* hits)
{
#pragma omp simd
    for (std::size_t c = 0; c < nc; ++c) {
        const float x = phi - half[c] - start[c];
        const float v = x / 360.0f;
        const std::int32_t small = -static_cast<std::int32_t>(std::fabs(v) < 8388608.0f);
        const std::int32_t whole =
            static_cast<std::int32_t>(std::bit_cast<float>(std::bit_cast<std::int32_t>(v) & small));
        const float d = v - static_cast<float>(whole);
        const std::int32_t near =
            whole + static_cast<std::int32_t>(d >= 0.5f) - static_cast<std::int32_t>(d <= -0.5f);
        const float rounded = std::bit_cast<float>((std::bit_cast<std::int32_t>(static_cast<float>(near)) & small) |
                                                   (std::bit_cast<std::int32_t>(v) & ~small));
        hits[c] += static_cast<std::int32_t>(std::fabs(x - 360.0f * rounded) < half[c]);
    }
}

// One line of the enumeration: the reflections (h, k, l) for l in [first, last].
struct index_line {
    std::int32_t h, k;
    index_range l;
};

class simulation {
public:
    explicit simulation(const strategy_inputs& in) : in_(in) {}
    strategy_counts run();

private:
    // The lines of half of the lattice within the limiting sphere, in order, each handed to
    // `take` until it returns false; false also for bounds that are no 32-bit indices.
    template <class Take>
    bool for_each_line(Take&& take);
    void check_scenarios(std::size_t ranges, std::size_t starts) const;
    void check_reflections();
    void count_lines(std::span<const index_line> lines, std::vector<tally>& tallies) const;
    void count_line(const index_line& line, std::vector<image>& images, tally& t) const;
    void count_group(const miller_index& r, std::span<const image> images, int sign, bool with_negatives,
                     tally& t) const;
    void record_image(const miller_index& h, tally& t) const;
    bool on_trusted_pixel(const vec3& s) const;
    void limit(std::int32_t& lo, std::int32_t& hi);

    const strategy_inputs& in_;
    strategy_counts out_;
    // The reciprocal metric and the quantities of the enumeration derived from it.
    float gaa_ = 0, gab_ = 0, gac_ = 0, gbb_ = 0, gbc_ = 0, gcc_ = 0, det_ = 0, tk_ = 0, w_ = 0, q_ = 0;
    // The scenario windows side by side: half range and start of each scenario.
    std::vector<float> half_ranges_, starts_;
    // The trusted pixels of BKGPIX as bits, small enough to stay in the cache.
    std::vector<std::uint64_t> trusted_;
    bool use_old_ = false;
    float s2max_ = 0;
};

void simulation::limit(std::int32_t& lo, std::int32_t& hi)
{
    if (!use_old_) return;
    if (lo < -packed_index_limit) {
        lo = -packed_index_limit;
        out_.indices_limited = true;
    }
    if (hi > packed_index_limit) {
        hi = packed_index_limit;
        out_.indices_limited = true;
    }
}

bool simulation::on_trusted_pixel(const vec3& s) const
{
    for (const toolkit::segment_geometry_record& g : in_.segments) {
        const vec3 x{g.axes[0], g.axes[1], g.axes[2]}, y{g.axes[3], g.axes[4], g.axes[5]},
            n{g.axes[6], g.axes[7], g.axes[8]};
        const float sn = dot(s, n);
        if (!(g.dist * sn > 0)) continue;
        const float px = g.dist * dot(s, x) / (in_.qx * sn) + g.orgx;
        if (!(px >= static_cast<float>(g.x1) && px <= static_cast<float>(g.x2))) continue;
        const float py = g.dist * dot(s, y) / (in_.qy * sn) + g.orgy;
        if (!(py >= static_cast<float>(g.y1) && py <= static_cast<float>(g.y2))) continue;
        const long ix = std::lround(px), iy = std::lround(py);
        const std::size_t at = static_cast<std::size_t>(iy - 1) * static_cast<std::size_t>(in_.nx) +
                               static_cast<std::size_t>(ix - 1);
        return (trusted_[at >> 6] >> (at & 63)) & 1;
    }
    return false;
}

// Both diffracting positions of one image, each scored against every scenario. The image's own
// length places it: with a refined cell that is not exactly symmetric, symmetry images differ
// slightly in |p| and hence in their diffraction angles.
void simulation::record_image(const miller_index& h, tally& t) const
{
    const toolkit::cell_basis& b = in_.reciprocal;
    const float fh = static_cast<float>(h[0]), fk = static_cast<float>(h[1]), fl = static_cast<float>(h[2]);
    const vec3 p{fh * b[0] + fk * b[3] + fl * b[6], fh * b[1] + fk * b[4] + fl * b[7], fh * b[2] + fk * b[5] + fl * b[8]};
    const float p2 = dot(p, p);
    const float p1 = dot(p, in_.e1), p2c = dot(p, in_.e2), p3 = dot(p, in_.e3);
    const float q2 = -(p2 * 0.5f + in_.s1 * p1) / in_.s2;
    const float q3sq = p2 - p1 * p1 - q2 * q2;
    if (!(q3sq > 0.000001f)) return;
    const float q3abs = std::sqrt(q3sq);
    const float ewald = 1.0f / (in_.wavelength * in_.wavelength) - p2 * 0.25f;
    const float zeta_bound = in_.minimum_zeta * std::sqrt(p2) * std::sqrt(std::max(ewald, 0.0f));
    if (!(std::fabs(in_.s2 * q3abs) >= zeta_bound)) return;
    const std::size_t nc = half_ranges_.size();
    const float* half = half_ranges_.data();
    const float* start = starts_.data();
    std::int32_t* hits = t.hits.data();
    for (const float q3 : {-q3abs, q3abs}) {
        vec3 s;
        for (int i = 0; i < 3; ++i) s[i] = in_.s0[i] + p1 * in_.e1[i] + q2 * in_.e2[i] + q3 * in_.e3[i];
        if (!on_trusted_pixel(s)) continue;
        const float phi = std::atan2(q3 * p2c - q2 * p3, q2 * p2c + q3 * p3) * toolkit::degrees_per_radian;
        count_windows(phi, nc, half, start, hits);
    }
}

void simulation::count_group(const miller_index& r, std::span<const image> images, int sign, bool with_negatives,
                             tally& t) const
{
    const toolkit::cell_basis& b = in_.reciprocal;
    const float fh = static_cast<float>(r[0]), fk = static_cast<float>(r[1]), fl = static_cast<float>(r[2]);
    const vec3 p{fh * b[0] + fk * b[3] + fl * b[6], fh * b[1] + fk * b[4] + fl * b[7], fh * b[2] + fk * b[5] + fl * b[8]};
    const float p2 = dot(p, p);
    const float length = std::sqrt(p2);
    const std::vector<float>& d = in_.shells->limits;
    std::size_t shell = d.size() - 1;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d[i] * length <= 1.0f) {
            shell = i;
            break;
        }
    ++t.possible[shell];
    bool in_old = false;
    if (use_old_) {
        const std::int32_t key = pack_key(r);
        in_old = key != 0 && in_.old->contains(key);
    }
    std::fill(t.hits.begin(), t.hits.end(), 0);
    for (const image& im : images) {
        record_image(sign > 0 ? im.hkl : negated(im.hkl), t);
        if (with_negatives) record_image(negated(im.hkl), t);
    }
    const std::size_t m = out_.shells;
    for (std::size_t c = 0; c < t.hits.size(); ++c) {
        const std::size_t at = c * m + shell;
        const std::int32_t seen = t.hits[c] > 0 ? 1 : 0;
        t.measurements[c] += t.hits[c];
        t.observed[c] += seen;
        if (in_old) {
            t.both[at] += seen;
            ++t.old[at];
        } else {
            t.newonly[at] += seen;
        }
    }
}

void simulation::count_line(const index_line& line, std::vector<image>& images, tally& t) const
{
    const toolkit::cell_basis& b = in_.reciprocal;
    const vec3 as{b[0], b[1], b[2]}, bs{b[3], b[4], b[5]}, cs{b[6], b[7], b[8]};
    const float fh = static_cast<float>(line.h), fk = static_cast<float>(line.k);
    for (std::int32_t l = line.l.first; l <= line.l.last; ++l) {
        const miller_index hkl{line.h, line.k, l};
        const float fl = static_cast<float>(l);
        vec3 p;
        for (int i = 0; i < 3; ++i) p[i] = fh * as[i] + fk * bs[i] + fl * cs[i];
        if (dot(p, p) > s2max_) continue;
        operator_images(hkl, in_.operators, images);
        if (!in_.anomalous) {
            if (judge_group(hkl, images, +1, true) == group_verdict::counted) count_group(hkl, images, +1, true, t);
            continue;
        }
        const group_verdict first = judge_group(hkl, images, +1, false);
        if (first == group_verdict::absent) continue;
        if (first == group_verdict::counted) count_group(hkl, images, +1, false, t);
        const miller_index minus = negated(hkl);
        if (judge_group(minus, images, -1, false) == group_verdict::counted) count_group(minus, images, -1, false, t);
    }
}

void add_to(std::vector<std::int64_t>& sum, const std::vector<std::int64_t>& part)
{
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += part[i];
}

template <class Take>
bool simulation::for_each_line(Take&& take)
{
    const float s2max = s2max_;
    const float hbound = std::sqrt(s2max / q_);
    if (!index_fits(hbound)) return false;
    std::int32_t hmin = 0, hmax = static_cast<std::int32_t>(hbound);
    limit(hmin, hmax);
    for (std::int32_t h = 0; h <= hmax; ++h) {
        const float fh = static_cast<float>(h);
        const float dk = gcc_ * s2max / det_ + (fh * tk_) * (fh * tk_) - fh * fh * w_;
        if (dk < 0) continue;
        const float klo = fh * tk_ - std::sqrt(dk), khi = fh * tk_ + std::sqrt(dk);
        if (!index_fits(klo) || !index_fits(khi)) return false;
        index_range kr = integers_within(klo, khi);
        if (h == 0) kr.first = std::max(kr.first, 0);
        limit(kr.first, kr.last);
        for (std::int32_t k = kr.first; k <= kr.last; ++k) {
            const float fk = static_cast<float>(k);
            const float f = (fh * gac_ + fk * gbc_) / gcc_;
            const float dl = f * f - (fh * fh * gaa_ + 2.0f * fh * fk * gab_ + fk * fk * gbb_ - s2max) / gcc_;
            if (dl < 0) continue;
            const float llo = -(f + std::sqrt(dl)), lhi = std::sqrt(dl) - f;
            if (!index_fits(llo) || !index_fits(lhi)) return false;
            index_range lr = integers_within(llo, lhi);
            if (h == 0 && k == 0) lr.first = std::max(lr.first, 1);
            limit(lr.first, lr.last);
            if (lr.first <= lr.last && !take(index_line{h, k, lr})) return false;
        }
    }
    return true;
}

// A request for more scenarios than the limit is refused before they are laid out.
void simulation::check_scenarios(std::size_t ranges, std::size_t starts) const
{
    const double n = static_cast<double>(ranges) * static_cast<double>(starts);
    if (n <= static_cast<double>(strategy_scenario_limit)) return;
    throw fatal_error(std::vector<std::string>{
        " !!! ERROR !!! TOO MANY SCENARIOS TO SIMULATE: " +
            (ranges > strategy_scenario_limit || starts > strategy_scenario_limit
                 ? "MORE THAN " + std::to_string(strategy_scenario_limit)
                 : std::to_string(ranges * starts)) +
            " (AT MOST " + std::to_string(strategy_scenario_limit) + ")",
        "               USE LARGER STEPS IN STARTING_ANGLES_OF_SPINDLE_ROTATION= OR TOTAL_SPINDLE_ROTATION_RANGES="});
}

// The reflections are counted, without being simulated, up to the number that the work limit
// allows for the scenarios and operators; beyond it the simulation is refused.
void simulation::check_reflections()
{
    const double per_reflection = static_cast<double>(half_ranges_.size() + in_.operators.size());
    const double allowed = std::floor(in_.work_limit / std::max(per_reflection, 1.0));
    double counted = 0;
    const bool complete = for_each_line([&](const index_line& line) {
        counted += static_cast<double>(line.l.last) - static_cast<double>(line.l.first) + 1.0;
        return counted <= allowed;
    });
    if (complete) return;
    char limit_text[32];
    const auto end = std::to_chars(limit_text, limit_text + sizeof limit_text, allowed, std::chars_format::fixed).ptr;
    throw fatal_error(std::vector<std::string>{
        " !!! ERROR !!! TOO MANY REFLECTIONS TO SIMULATE: MORE THAN " + std::string(limit_text, end) + " FOR " +
            std::to_string(half_ranges_.size()) + " SCENARIOS",
        "               CHECK THE CELL, OR RAISE THE LAST LIMIT OF RESOLUTION_SHELLS= OR USE FEWER SCENARIOS"});
}

// Every thread counts into its own tally; the tallies are integers, so their sum is the same
// however the lines were shared out. A failure stays inside the parallel region and is raised
// after it.
void simulation::count_lines(std::span<const index_line> lines, std::vector<tally>& tallies) const
{
    const std::ptrdiff_t line_count = static_cast<std::ptrdiff_t>(lines.size());
    threads::first_exception failure;
#pragma omp parallel
    {
        tally& t = tallies[static_cast<std::size_t>(threads::thread_index())];
        std::vector<image> images;
        bool failed = false;
#pragma omp for schedule(dynamic, 4)
        for (std::ptrdiff_t i = 0; i < line_count; ++i) {
            if (failed) continue;
            try {
                count_line(lines[static_cast<std::size_t>(i)], images, t);
            } catch (...) {
                failure.capture();
                failed = true;
            }
        }
    }
    failure.rethrow();
}

strategy_counts simulation::run()
{
    const toolkit::cell_basis& b = in_.reciprocal;
    const vec3 as{b[0], b[1], b[2]}, bs{b[3], b[4], b[5]}, cs{b[6], b[7], b[8]};
    gaa_ = dot(as, as);
    gab_ = dot(as, bs);
    gac_ = dot(as, cs);
    gbb_ = dot(bs, bs);
    gbc_ = dot(bs, cs);
    gcc_ = dot(cs, cs);
    det_ = gbb_ * gcc_ - gbc_ * gbc_;
    if (!(det_ > 0) || !(gcc_ > 0)) fail("ILLEGAL CELL PARAMETERS");
    const float tl = (gbc_ * gab_ - gbb_ * gac_) / det_;
    tk_ = (gbc_ * gac_ - gcc_ * gab_) / det_;
    w_ = (gcc_ * gaa_ - gac_ * gac_) / det_;
    // The squared spacing of the reciprocal-lattice planes of constant h: 1/|a|^2.
    q_ = gbb_ * tk_ * tk_ + gaa_ + gcc_ * tl * tl + 2.0f * ((gbc_ * tl + gab_) * tk_ + tl * gac_);
    if (!(q_ > 0)) fail("ILLEGAL CELL PARAMETERS");
    s2max_ = in_.shells->s2max;

    use_old_ = in_.old != nullptr && in_.old->count() > 0;
    out_.shells = in_.shells->limits.size();
    const std::vector<float> ranges = series_values(in_.total_ranges, strategy_scenario_limit);
    const std::vector<float> starts = series_values(in_.starting_angles, strategy_scenario_limit);
    check_scenarios(ranges.size(), starts.size());
    for (float r : ranges) {
        out_.ranges.push_back(r);
        for (float s : starts) out_.scenarios.push_back({r, s});
    }
    const std::size_t nc = out_.scenarios.size();
    for (const scenario& s : out_.scenarios) {
        half_ranges_.push_back(s.range * 0.5f);
        starts_.push_back(s.start);
    }
    check_reflections();

    const std::size_t pixels = in_.background.size();
    trusted_.assign((pixels + 63) / 64, 0);
    const std::ptrdiff_t words = static_cast<std::ptrdiff_t>(trusted_.size());
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t w = 0; w < words; ++w) {
        const std::size_t first = static_cast<std::size_t>(w) * 64;
        std::uint64_t bits = 0;
        for (std::size_t i = first; i < std::min(pixels, first + 64); ++i)
            bits |= std::uint64_t(in_.background[i] != -3) << (i - first);
        trusted_[static_cast<std::size_t>(w)] = bits;
    }

    // The lines are counted a block at a time, so that the memory does not grow with them.
    constexpr std::size_t block = 1u << 16;
    std::vector<tally> tallies(static_cast<std::size_t>(std::max(1, threads::max_threads())), tally(nc, out_.shells));
    std::vector<index_line> lines;
    lines.reserve(block);
    for_each_line([&](const index_line& line) {
        lines.push_back(line);
        if (lines.size() == block) {
            count_lines(lines, tallies);
            lines.clear();
        }
        return true;
    });
    count_lines(lines, tallies);
    out_.possible.assign(out_.shells, 0);
    out_.observed.assign(nc, 0);
    out_.measurements.assign(nc, 0);
    out_.both.assign(nc * out_.shells, 0);
    out_.newonly.assign(nc * out_.shells, 0);
    out_.old.assign(nc * out_.shells, 0);
    for (const tally& t : tallies) {
        add_to(out_.possible, t.possible);
        add_to(out_.observed, t.observed);
        add_to(out_.measurements, t.measurements);
        add_to(out_.both, t.both);
        add_to(out_.newonly, t.newonly);
        add_to(out_.old, t.old);
    }
    return std::move(out_);
}

std::string padded(std::string s, std::size_t width = 132)
{
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

std::string stars() { return " " + std::string(72, '*'); }

void banner_block(toolkit::report_sink& report, std::string_view title, bool to_console)
{
    const std::string lines[] = {"", stars(), "", std::string(12, ' ') + std::string(title), "", stars(), ""};
    for (const std::string& l : lines) to_console ? report.both(l) : report.line(l);
}

}  // namespace

shell_list make_shell_list(std::span<const float> given, float dhigh)
{
    std::vector<float> l(given.begin(), given.end());
    if (l.empty()) l.push_back(0.0f);
    shell_list out;
    out.dlim = std::max(l.back(), dhigh);
    std::size_t i = 0;
    while (l[i] > out.dlim) ++i;  // ends at the latest on the last limit
    out.limits.assign(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(i));
    out.limits.push_back(out.dlim);
    out.s2max = 1.0f / (out.dlim * out.dlim);
    return out;
}

std::vector<float> series_values(const angle_series& s, std::size_t max_values)
{
    std::vector<float> v;
    for (float x = s[0]; x <= s[1] && v.size() <= max_values;) {
        v.push_back(x);
        const float next = x + s[2];
        if (!(next > x)) break;
        x = next;
    }
    return v;
}

std::int64_t strategy_counts::total_possible() const
{
    std::int64_t n = 0;
    for (std::int64_t p : possible) n += p;
    return n;
}

strategy_counts simulate_strategy(const strategy_inputs& in)
{
    QEM_CHECK(in.shells != nullptr && !in.shells->limits.empty(), "PROGRAMMING ERROR IN REZOR");
    return simulation(in).run();
}

void write_strategy_tables(toolkit::report_sink& report, const strategy_report_values& values,
                           const shell_list& shells, const strategy_counts& counts)
{
    static const fortran_format sg_line("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell_line("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format angle_line("(' STARTING_ANGLE=',F10.3)");
    static const fortran_format frame_line("(' STARTING_FRAME=',I6)");
    static const fortran_format guide_line("(1X,F10.2,F16.2,F17.2,F21.2)");
    static const fortran_format shell_line("(F9.2,20X,I10)");
    static const fortran_format range_line("(20X,'TOTAL ROTATION RANGE =',F8.2,' degrees')");
    static const fortran_format window_line("(' COMPLETENESS OF DATA COLLECTED IN THE OSCILLATION RANGE',F6.1,'...',F5.1,' DEGREES')");

    if (counts.indices_limited) report.warning("MAXIMUM INDICES REDUCED TO" + toolkit::fmt_i(packed_index_limit, 12));

    // The guide: for each total range the start that observes the most unique reflections.
    banner_block(report, "GUIDE FOR OPTIMAL SELECTION OF DATA COLLECTION STRATEGY", true);
    const auto& c = values.cell;
    const std::string guide_head[] = {
        " Assuming that the currently processed data satisfy",
        "",
        sg_line(values.space_group_number),
        cell_line(c[0], c[1], c[2], c[3], c[4], c[5]),
        " " + values.friedel_line,
        angle_line(values.starting_angle),
        frame_line(values.starting_frame),
        "",
        " you would collect a maximum of data for the following combinations",
        " of starting spindle_angle and total range of rotation (degrees):",
        "",
        " starting at     total rotation     completeness        multiplicity of",
        " spindle_angle       range          of data (%)        measurements",
        "",
    };
    for (const std::string& l : guide_head) report.both(l);
    const std::int64_t total = counts.total_possible();
    const std::size_t per_range = counts.ranges.empty() ? 0 : counts.scenarios.size() / counts.ranges.size();
    for (std::size_t r = 0; r < counts.ranges.size(); ++r) {
        std::size_t best = r * per_range;
        for (std::size_t j = best; j < (r + 1) * per_range; ++j)
            if (counts.observed[j] > counts.observed[best]) best = j;
        const double observed = static_cast<double>(counts.observed[best]);
        // With no reflection possible the completeness is 0, not a division by zero.
        const double completeness = total > 0 ? 100.0 * observed / static_cast<double>(total) : 0.0;
        const double multiplicity =
            counts.observed[best] > 0 ? static_cast<double>(counts.measurements[best]) / observed : 0.0;
        report.both(guide_line(counts.scenarios[best].start, counts.ranges[r], completeness, multiplicity));
    }

    // The detailed tables, per scenario and shell, to the report only.
    banner_block(report, "DETAILED REPORT FOR EACH DATA COLLECTION SCENARIO", false);
    report.line(" RESOLUTION       NUMBER OF UNIQUE POSSIBLE REFLECTIONS");
    const std::size_t m = counts.shells;
    for (std::size_t i = 0; i < m; ++i) report.line(shell_line(shells.limits[i], counts.possible[i]));
    std::string limits_row(12, ' ');
    for (std::size_t i = 0; i < m; ++i) {
        toolkit::put_f(limits_row, shells.limits[i], 7, 2);
        limits_row += ' ';
    }
    limits_row = padded(limits_row);
    auto percent_row = [&](std::string_view label, std::size_t sc, auto value) {
        std::string row(label);
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t p = counts.possible[i];
            toolkit::put_f(row, p > 0 ? 100.0 * static_cast<double>(value(sc * m + i)) / static_cast<double>(p) : 0.0, 6, 1);
            row += "% ";
        }
        report.line(padded(row));
    };
    for (std::size_t r = 0; r < counts.ranges.size(); ++r) {
        report.line("");
        report.line("");
        report.line(range_line(counts.ranges[r]));
        report.line(std::string(20, ' ') + std::string(38, '-'));
        report.line("");
        for (std::size_t sc = r * per_range; sc < (r + 1) * per_range; ++sc) {
            const scenario& s = counts.scenarios[sc];
            report.line("");
            report.line(window_line(s.start, s.start + s.range));
            report.line(limits_row);
            percent_row("   OLD DATA ", sc, [&](std::size_t at) { return counts.old[at]; });
            percent_row("   NEW DATA ", sc, [&](std::size_t at) { return counts.newonly[at]; });
            percent_row(" NEW or  OLD", sc, [&](std::size_t at) { return counts.newonly[at] + counts.old[at]; });
            percent_row(" NEW and OLD", sc, [&](std::size_t at) { return counts.both[at]; });
        }
    }
}

}  // namespace qem::planning
