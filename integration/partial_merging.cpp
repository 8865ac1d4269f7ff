// Partial merging: the parts of one observation brought together across batches and tasks,
// their sums turned into the 21 items of a VIVOVADOD.HKL data line, and the file itself.
#include "integration/partial_merging.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>

#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::dvec3;
using toolkit::fortran_format;

constexpr const char* merge_assertion = "\"MERGHKL\": ASSERT VIOLATION";
constexpr const char* cannot_write = "CANNOT WRITE \"VIVOVADOD.HKL\"";

// Recorded fractions and vector lengths at or below this count as nothing.
constexpr double negligible = 0x1p-23;
// No peak value above this is trusted (overloaded or corrupt pixels).
constexpr double largest_peak = 2e9;
// Widest field written for a value that overflows its columns (a double in F notation).
constexpr int widest_item = 400;
// The most parts the index sort orders.
constexpr std::size_t max_parts = 2000000000;
constexpr std::size_t write_block = std::size_t{1} << 20;

constexpr double radians_per_degree = std::numbers::pi / 180.0;

double degrees(double radians)
{
    const double a = radians / radians_per_degree;
    return a <= -180.0 ? a + 360.0 : a;  // (-180, 180]
}

double azimuth(const dvec3& u)
{
    if (u[0] == 0 && u[1] == 0) return 0;
    return degrees(std::atan2(u[1], u[0]));
}

double polar_angle(const dvec3& u) { return degrees(std::atan2(std::sqrt(u[0] * u[0] + u[1] * u[1]), u[2])); }

// `v` divided by its length; a vector of no length breaks an invariant of the batch records.
dvec3 unit(const dvec3& v)
{
    const double length = toolkit::norm(v);
    QEM_CHECK(length > negligible, merge_assertion);
    return {v[0] / length, v[1] / length, v[2] / length};
}

std::int32_t frame_key(float z)
{
    const float key = std::round(10.0f * z);  // halves away from zero
    if (!(key > -2e9f)) return -2000000000;
    if (!(key < 2e9f)) return 2000000000;
    return static_cast<std::int32_t>(key);
}

std::int64_t nearest(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The running sums of one group; w is the recorded fraction R14 of a part.
struct group_sums {
    std::array<double, 7> weighted{};  // w * R1 ... w * R7
    double weighted_cos = 0, weighted_sin = 0;  // of PSI
    dvec3 weighted_beam{};                      // w * S0 of the part's batch
    std::array<double, 9> sums{};               // R10 ... R18
    double largest_peak = 0;
    bool negative_r13 = false;
};

void add_part(group_sums& g, const integrate_reflection_record& p, const batch_geometry_record& batch)
{
    const double w = p.sums[4];
    const float r[7] = {p.x, p.y, p.z, p.s[0], p.s[1], p.s[2], p.inverse_lp};
    for (std::size_t i = 0; i < 7; ++i) g.weighted[i] += w * r[i];
    const double psi = p.psi * radians_per_degree;
    g.weighted_cos += w * std::cos(psi);
    g.weighted_sin += w * std::sin(psi);
    for (std::size_t i = 0; i < 3; ++i) g.weighted_beam[i] += w * batch.experiment.incident_beam[i];
    for (std::size_t i = 0; i < 9; ++i) g.sums[i] += p.sums[i];
    g.largest_peak = std::max(g.largest_peak, static_cast<double>(p.peak));
    g.negative_r13 = g.negative_r13 || p.sums[3] < 0;
}

// The observation of a group, or false when the group is rejected.
bool observation(const group_sums& g, const integrate_reflection_record& first, double minimum_fraction,
                 merged_observation& o)
{
    const auto& s = g.sums;
    const double fraction = s[4];
    if (fraction <= negligible) return false;
    const dvec3 diffracted = unit({g.weighted[3], g.weighted[4], g.weighted[5]});
    const dvec3 beam = unit(g.weighted_beam);
    const double r16 = s[6], r17 = s[7], r18 = s[8];
    if (!(r17 >= 0 && r18 >= 0 && std::min(r16, r17 + r18) > 0 && g.largest_peak <= largest_peak &&
          fraction >= minimum_fraction))
        return false;

    const variance_model& v = hkl_variance_model;
    o.h = first.h;
    o.k = first.k;
    o.l = first.l;
    o.segment = first.segment;
    o.iobs = s[5] / fraction;
    o.sigma = std::sqrt(v.a * (r16 + v.b * s[5] * s[5])) / fraction;
    o.xcal = g.weighted[0] / fraction;
    o.ycal = g.weighted[1] / fraction;
    o.zcal = g.weighted[2] / fraction;
    o.rlp = g.weighted[6] / fraction;
    o.peak = 100.0 * std::min(fraction, 1.0);
    o.correlation = (s[5] < 0 ? -1.0 : 1.0) * std::sqrt(r18 / (r17 + r18));
    o.corr = static_cast<std::int32_t>(std::max<std::int64_t>(-99, nearest(100.0 * o.correlation)));
    o.maxc = nearest(g.largest_peak);
    if (s[3] > 0 && !g.negative_r13) {
        o.xobs = s[0] / s[3];
        o.yobs = s[1] / s[3];
        o.zobs = s[2] / s[3];
    } else {
        o.xobs = o.yobs = o.zobs = 0;
    }
    o.alf0 = azimuth(beam);
    o.bet0 = polar_angle(beam);
    o.alf1 = azimuth(diffracted);
    o.bet1 = polar_angle(diffracted);
    o.psi = degrees(std::atan2(g.weighted_sin, g.weighted_cos));
    return true;
}

// One item of a data line: its field without leading blanks and one blank after it, in as many
// columns beyond `w` as the value needs.
template <typename Put>
void append_item(std::string& line, int w, const Put& put)
{
    std::string field;
    for (;; ++w) {
        field.clear();
        put(field, w);
        if (field.find('*') == std::string::npos || w >= widest_item) break;
    }
    line += trim(field);
    line += ' ';
}

void append_i(std::string& line, long long v, int w)
{
    append_item(line, w, [v](std::string& f, int width) { toolkit::put_i(f, v, width); });
}

void append_f(std::string& line, double v, int w, int d)
{
    append_item(line, w, [v, d](std::string& f, int width) { toolkit::put_f(f, v, width, d); });
}

void append_es(std::string& line, double v, int w, int d)
{
    append_item(line, w, [v, d](std::string& f, int width) { toolkit::put_es(f, v, width, d); });
}

}  // namespace

void merge_partials(const partial_merge_input& input, float minpk, float maxgap,
                    const std::function<void(const merged_observation&)>& accept)
{
    // ends[b]: one past the last part of batch b.
    std::vector<std::size_t> ends;
    ends.reserve(input.part_counts.size());
    std::size_t total = 0;
    for (std::int32_t m : input.part_counts) ends.push_back(total += static_cast<std::size_t>(std::max(m, 0)));
    QEM_CHECK(total == input.parts.size() && input.geometry.size() == input.part_counts.size() &&
                  total <= max_parts,
              merge_assertion);

    const std::size_t n = input.parts.size();
    std::vector<std::array<std::int16_t, 4>> indices(n);
    std::vector<std::int32_t> keys(n), order(n);
    for (std::size_t p = 0; p < n; ++p) {
        const integrate_reflection_record& r = input.parts[p];
        indices[p] = {r.h, r.k, r.l, r.segment};
        keys[p] = frame_key(r.z);
        order[p] = static_cast<std::int32_t>(p);
    }
    toolkit::qsorti(indices, keys, order);

    const double minimum_fraction = static_cast<double>(minpk) / 100.0;
    merged_observation o;
    for (std::size_t i = 0; i < n;) {
        const std::size_t first = static_cast<std::size_t>(order[i]);
        const integrate_reflection_record& opening = input.parts[first];
        group_sums g;
        std::size_t j = i;
        for (; j < n; ++j) {
            const std::size_t p = static_cast<std::size_t>(order[j]);
            if (j > i) {
                if (indices[p] != indices[first]) break;
                const double gap = 0.1 * std::abs(static_cast<double>(keys[p]) - keys[first]) * opening.inverse_lp;
                if (!(gap <= maxgap)) break;
            }
            const integrate_reflection_record& part = input.parts[p];
            if (!(part.sums[4] > negligible)) continue;
            const std::size_t batch = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), p) - ends.begin());
            add_part(g, part, input.geometry[batch]);
        }
        if (observation(g, opening, minimum_fraction, o)) accept(o);
        i = j;
    }
}

std::string hkl_data_line(const merged_observation& o)
{
    std::string line = " ";
    append_i(line, o.h, 7);
    append_i(line, o.k, 7);
    append_i(line, o.l, 7);
    append_es(line, o.iobs, 11, 3);
    append_es(line, o.sigma, 11, 3);
    for (double v : {o.xcal, o.ycal, o.zcal}) append_f(line, v, 10, 1);
    append_f(line, o.rlp, 10, 5);
    append_f(line, o.peak, 10, 5);
    append_i(line, o.corr, 5);
    append_i(line, o.maxc, 11);
    for (double v : {o.xobs, o.yobs, o.zobs}) append_f(line, v, 10, 1);
    for (double v : {o.alf0, o.bet0, o.alf1, o.bet1, o.psi}) append_f(line, v, 8, 2);
    append_i(line, o.segment, 5);
    return line;
}

std::size_t correlation_bin(double q)
{
    const double low = std::trunc(q + 3.0);
    if (!(low >= 0)) return 0;  // also a NaN ratio
    if (low < 6) return static_cast<std::size_t>(low);
    const double high = std::trunc(q / 3.0) + 5.0;
    return high >= 25 ? 25 : static_cast<std::size_t>(high);
}

void add_observation(correlation_bins& bins, const merged_observation& o)
{
    const std::size_t b = correlation_bin(o.iobs / o.sigma);
    bins.count[b] += 1;
    bins.sum_iobs[b] += o.iobs;
    bins.sum_corr[b] += o.correlation;
    bins.sum_corr2[b] += o.correlation * o.correlation;
}

std::vector<std::string> correlation_table(const correlation_bins& bins)
{
    static const fortran_format heading(
        "(/,/,'      CORRELATION BETWEEN OBSERVED AND EXPECTED PROFILES',/,/,"
        "'  I/Sigma  = mean of intensity/Sigma, where',/,"
        "'  Sigma^2  =',F5.1,'*[variance(I; from counting statistics)',/,"
        "'                   +',F8.5,'*I^2]',/,"
        "'  CORR     = mean correlation factor between observed and',/,"
        "'             expected reflection profiles.',/,"
        "'  E.S.D.   = estimated standard deviation of CORR.',/,"
        "'  <I>      = mean LP-corrected reflection intensity,',/,"
        "'             assuming unpolarized incident beam.',/,"
        "'  NUMBER   = number of accepted reflections used to calculate',/,"
        "'             I/Sigma, CORR, E.S.D., and <I>.',/,/,"
        "'       I/Sigma        CORR      E.S.D.      <I>      NUMBER',/)");
    static const fortran_format row("(I9,'...',I2,F12.3,F11.3,F11.0,I11)");

    std::vector<std::string> lines = split_lines(heading(hkl_variance_model.a, hkl_variance_model.b));
    for (std::size_t b = 0; b < correlation_bin_count; ++b) {
        const std::int32_t n = bins.count[b];
        if (n <= 0) continue;
        const int bin = static_cast<int>(b);
        const int lower = bin < 6 ? bin - 3 : 3 * bin - 15;
        const double mean = bins.sum_corr[b] / n;
        // Equal correlations can leave a variance a rounding error below zero; it is zero.
        const double v = (bins.sum_corr2[b] - bins.sum_corr[b] * bins.sum_corr[b] / n) / n;
        lines.push_back(row(lower, lower + (bin < 6 ? 1 : 3), mean, std::sqrt(std::max(v, 0.0)), bins.sum_iobs[b] / n, n));
    }
    return lines;
}

std::string hkl_header_text(const integrate_hkl_header& header)
{
    static const fortran_format f_date("('!OUTPUT_FILE=VIVOVADOD.HKL    DATE=',A11)");
    static const fortran_format f_version("('!Generated by VIVOVADOD   (VERSION ',A,')')");
    static const fortran_format f_template("('!NAME_TEMPLATE_OF_DATA_FRAMES=',A)");
    static const fortran_format f_frame("('!STARTING_FRAME=',I8)");
    static const fortran_format f_angle("('!STARTING_ANGLE=',F10.3)");
    static const fortran_format f_range("('!OSCILLATION_RANGE=',F10.6)");
    static const fortran_format f_axis("('!ROTATION_AXIS=',3F10.6)");
    static const fortran_format f_wavelength("('!X-RAY_WAVELENGTH=',F10.6)");
    static const fortran_format f_beam("('!INCIDENT_BEAM_DIRECTION=',3F10.6)");
    static const fortran_format f_group("('!SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format f_cell("('!UNIT_CELL_CONSTANTS=',3F10.3,3F8.3)");
    static const fortran_format f_a("('!UNIT_CELL_A-AXIS=',3F10.3)");
    static const fortran_format f_b("('!UNIT_CELL_B-AXIS=',3F10.3)");
    static const fortran_format f_c("('!UNIT_CELL_C-AXIS=',3F10.3)");
    static const fortran_format f_divergence("('!BEAM_DIVERGENCE_E.S.D.=',F10.3)");
    static const fortran_format f_mosaicity("('!REFLECTING_RANGE_E.S.D.=',F10.3)");
    static const fortran_format f_fitting("('!PROFILE_FITTING=',A6)");
    static const fortran_format f_minpk("('!MINPK=',F10.5)");
    static const fortran_format f_cut("('!CUT=',F8.2)");
    static const fortran_format f_variance("('!VARIANCE_MODEL=',2ES11.3)");
    static const fortran_format f_gap("('!MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS=',F8.1)");
    static const fortran_format f_detector("('!DETECTOR=',A50)");
    static const fortran_format f_nseg("('!NUMBER OF DETECTOR SEGMENTS',I4)");
    static const fortran_format f_size("('!NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6)");
    static const fortran_format f_origin("('!ORGX=',F10.2,'  ORGY=',F10.2,'  DETECTOR_DISTANCE=',F10.3)");
    static const fortran_format f_x_axis("('!DIRECTION_OF_DETECTOR_X-AXIS=',3F10.6)");
    static const fortran_format f_y_axis("('!DIRECTION_OF_DETECTOR_Y-AXIS=',3F10.6)");
    static const fortran_format f_segment("('!SEGMENT=',4I5,'  ! x1,x2,y1,y2 (pixel units)')");
    static const fortran_format f_segment_origin(
        "('!   SEGMENT_ORGX=',F10.2,'   SEGMENT_ORGY=',F10.2,'   SEGMENT_DISTANCE=',F9.2)");
    static const fortran_format f_segment_x("('!   DIRECTION_OF_SEGMENT_X-AXIS=',3F10.6)");
    static const fortran_format f_segment_y("('!   DIRECTION_OF_SEGMENT_Y-AXIS=',3F10.6)");

    const toolkit::diffraction_parameters& g = header.geometry;
    const toolkit::vec3& s0 = g.incident_beam;
    const double beam_length = std::sqrt(static_cast<double>(s0[0]) * s0[0] + static_cast<double>(s0[1]) * s0[1] +
                                         static_cast<double>(s0[2]) * s0[2]);
    if (!(beam_length > 0)) fail("CANNOT READ XPARM.QEM");

    std::string out;
    const auto line = [&out](const fortran_format& f, const auto&... items) {
        f.append(out, items...);
        out += '\n';
    };
    const auto vector_line = [&line](const fortran_format& f, const float* v) { line(f, v[0], v[1], v[2]); };

    line(f_date, std::string_view(header.date));
    line(f_version, rtrim(header.version));
    line(f_template, rtrim(header.name_template));
    line(f_frame, g.starting_frame);
    line(f_angle, g.starting_angle);
    line(f_range, g.oscillation_range);
    vector_line(f_axis, g.rotation_axis.data());
    line(f_wavelength, g.wavelength);
    line(f_beam, s0[0] / beam_length, s0[1] / beam_length, s0[2] / beam_length);
    line(f_group, g.space_group_number == 0 ? 1 : g.space_group_number);
    const toolkit::cell_constants& cell = g.cell;
    line(f_cell, cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]);
    vector_line(f_a, g.cell_axes.data());
    vector_line(f_b, g.cell_axes.data() + 3);
    vector_line(f_c, g.cell_axes.data() + 6);
    line(f_divergence, header.beam_divergence_esd);
    line(f_mosaicity, header.reflecting_range_esd);
    line(f_fitting, std::string_view(header.profile_fitting ? " TRUE " : " FALSE"));
    line(f_minpk, header.minpk);
    line(f_cut, header.cut);
    line(f_variance, hkl_variance_model.a, hkl_variance_model.b);
    line(f_gap, header.maxgap);
    line(f_detector, fixed(header.detector, 50));
    line(f_nseg, g.segments.size());
    line(f_size, g.nx, g.ny, g.qx, g.qy);
    line(f_origin, g.orgx, g.orgy, g.distance);
    vector_line(f_x_axis, g.detector_axes.data());
    vector_line(f_y_axis, g.detector_axes.data() + 3);
    if (g.segments.size() > 1) {
        for (const toolkit::segment_parameters& s : g.segments) {
            line(f_segment, s.x1, s.x2, s.y1, s.y2);
            line(f_segment_origin, s.orgx, s.orgy, s.distance);
            vector_line(f_segment_x, s.axes.data());
            vector_line(f_segment_y, s.axes.data() + 3);
        }
    }
    out += "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=21\n"
           "!H,K,L,IOBS,SIGMA,XCAL,YCAL,ZCAL,RLP,PEAK,CORR,MAXC,\n"
           "!             XOBS,YOBS,ZOBS,ALF0,BET0,ALF1,BET1,PSI,ISEG\n"
           "!Items are separated by a blank and can be read in free-format\n"
           "!END_OF_HEADER\n";
    return out;
}

namespace {

merge_report write_hkl_file(const std::string& path, const integrate_hkl_header& header,
                            const partial_merge_input& input)
{
    std::string block = hkl_header_text(header);
    block.reserve(write_block + 4096);
    toolkit::atomic_output_file file(path);
    if (!file.ok()) fail(cannot_write);

    merge_report report;
    correlation_bins bins;
    merge_partials(input, header.minpk, header.maxgap, [&](const merged_observation& o) {
        block += hkl_data_line(o);
        block += '\n';
        ++report.lines;
        add_observation(bins, o);
        if (block.size() >= write_block) {
            if (!file.write(block)) fail(cannot_write);
            block.clear();
        }
    });
    // The temporary file goes with `file` when this throws.
    if (report.lines == 0) fail("USELESS DATA SET");
    block += "!END_OF_DATA\n";
    if (!file.write(block) || !file.commit()) fail(cannot_write);

    static const fortran_format saved("(/,I8,' REFLECTIONS SAVED ON FILE \"VIVOVADOD.HKL\"',/)");
    report.table = correlation_table(bins);
    report.saved = split_lines(saved(report.lines));
    return report;
}

}  // namespace

merge_report merghkl(const std::string& path, const integrate_hkl_header& header, const partial_merge_input& input)
{
    try {
        return write_hkl_file(path, header, input);
    } catch (const fatal_error&) {
        // A file of an earlier run must not stand in for the result of this one.
        std::remove(path.c_str());
        throw;
    }
}

}  // namespace qem::integration
