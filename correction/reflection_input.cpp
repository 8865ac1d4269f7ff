// Reading, selecting and re-correcting the integrated reflections.
#include "correction/reflection_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "correction/cell_refit.hpp"
#include "correction/reference_data_set.hpp"
#include "correction/removal_list.hpp"
#include "formats/free_format.hpp"
#include "formats/reflection_records.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/input_reader.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;
using toolkit::vec3;

// The longest line the record formats allow.
constexpr std::size_t data_line_length = 200;
constexpr int warned_lines = 49;
// 0.05 degrees in radians: the uncertainty of the rotation angle.
constexpr double rotation_uncertainty = 0.0008726646;

constexpr std::string_view cannot_read = "CANNOT READ \"VIVOVADOD.HKL\"";

bool fits_16_bits(std::int32_t v) { return v >= -32768 && v <= 32767; }

// The largest |RLP| the reflection files hold (F9.5); RLP, a reciprocal Lorentz-polarization
// factor, stays far below it.
constexpr float largest_rlp = 999.99f;
// The strong reflections of the overload check, and the fraction of them that OVERLOAD= may
// take before the user hears of it.
constexpr float strong_i_over_sigma = 10.0f;
constexpr float largest_overloaded_fraction = 0.05f;
// A few overloaded reflections among a few strong ones are the saturation of a good detector.
constexpr std::int64_t fewest_overloaded_to_warn = 10;
// Highest pixels up to this multiple of OVERLOAD= stand where the detector clipped (a detector
// may clip a little above its stated cutoff).
constexpr double saturation_margin = 1.01;

// Whether a record's positions lie on the detector or near it: calculated and observed x, y
// within one detector size of its edges, z (frames) within the frame columns' range.
bool near_detector(const formats::vivovadod_hkl_record& r, std::int32_t nx, std::int32_t ny)
{
    const auto within = [](float v, std::int32_t size) {
        return v >= -static_cast<float>(size) && v <= 2.0f * static_cast<float>(size);
    };
    const auto frame = [](float z) { return std::fabs(z) <= static_cast<float>(formats::largest_frame_number); };
    return within(r.xcal, nx) && within(r.xobs, nx) && within(r.ycal, ny) && within(r.yobs, ny) && frame(r.zcal) &&
           frame(r.zobs);
}

// Whether the beam angles and PSI lie within one turn and CORR, a correlation in percent,
// within -100...100: what the integration step writes.
bool plausible_angles_and_correlation(const formats::vivovadod_hkl_record& r)
{
    for (float a : {r.alf0, r.bet0, r.alf1, r.bet1, r.psi})
        if (!(std::fabs(a) <= 360)) return false;
    return r.corr >= -100 && r.corr <= 100;
}

// The boxes of FILTER.HKL: reflections whose calculated position lies inside a box of their
// indices are left out.
class reflection_filter {
public:
    // Reads FILTER.HKL when it exists; an absent or empty file gives no filter.
    explicit reflection_filter(const std::string& path);

    std::int32_t size() const { return static_cast<std::int32_t>(boxes_.size()); }
    // The line at which the reading stopped before the end of the file, when it holds text.
    const std::string& unusable_line() const { return unusable_line_; }

    bool matches(const formats::vivovadod_hkl_record& r) const
    {
        if (boxes_.empty()) return false;
        const std::int32_t s = toolkit::hash_lookup(keys_, slots_, index_key(r.h, r.k, r.l));
        if (s <= 0) return false;
        const std::int32_t j = slots_[static_cast<std::size_t>(s - 1)];
        if (j <= 0) return false;
        const std::size_t first = static_cast<std::size_t>(first_[static_cast<std::size_t>(j - 1)]);
        const std::size_t n = static_cast<std::size_t>(count_[static_cast<std::size_t>(j - 1)]);
        for (std::size_t m = first; m < first + n; ++m) {
            const std::array<float, 6>& b = boxes_[m];
            if (std::fabs(r.xcal - b[0]) < b[3] && std::fabs(r.ycal - b[1]) < b[4] && std::fabs(r.zcal - b[2]) < b[5])
                return true;
        }
        return false;
    }

private:
    std::vector<std::int64_t> keys_;
    std::vector<std::int32_t> slots_;
    std::vector<std::array<float, 6>> boxes_;  // x, y, z and the half-widths dx, dy, dz, by key index
    std::vector<std::int32_t> first_, count_;
    std::string unusable_line_;
};

// One FILTER.HKL line: h k l x y z dx dy dz.
bool filter_line(const std::string& line, std::int32_t hkl[3], std::array<float, 6>& box)
{
    if (line.size() > data_line_length) return false;
    formats::token_stream ts(line);
    std::string_view tok;
    for (int i = 0; i < 3; ++i)
        if (!ts.next(tok) || !toolkit::parse_int_token(tok, hkl[i])) return false;
    for (float& v : box)
        if (!ts.next(tok) || !formats::parse_real_item(tok, v)) return false;
    return true;
}

reflection_filter::reflection_filter(const std::string& path)
{
    std::FILE* f = toolkit::open_regular_file(path, "r");
    if (!f) return;
    std::string line;
    bool error = false;
    std::int32_t hkl[3];
    std::array<float, 6> box;
    std::size_t n = 0;
    bool more = false;
    while ((more = formats::read_whole_line(f, line, error)) && filter_line(line, hkl, box)) ++n;
    if (more && !is_blank(line)) unusable_line_ = line;
    if (n == 0) {
        std::fclose(f);
        return;
    }
    const std::size_t p = static_cast<std::size_t>(toolkit::prime(static_cast<std::int32_t>(2 * n + 2)));
    keys_.assign(p, 0);
    slots_.assign(p, 0);
    toolkit::rebuild_hash_slots(keys_, slots_);
    std::vector<std::int32_t> key_index;
    std::rewind(f);
    for (std::size_t m = 0; m < n; ++m) {
        if (!formats::read_whole_line(f, line, error) || !filter_line(line, hkl, box)) break;
        if (!fits_16_bits(hkl[0]) || !fits_16_bits(hkl[1]) || !fits_16_bits(hkl[2])) break;
        const std::int64_t key = index_key(hkl[0], hkl[1], hkl[2]);
        const std::int32_t s = toolkit::hash_lookup(keys_, slots_, key);
        if (s <= 0) break;  // cannot happen while the table is at most half full
        std::int32_t& slot = slots_[static_cast<std::size_t>(s - 1)];
        if (slot < 0) {
            slot = -slot;
            keys_[static_cast<std::size_t>(slot - 1)] = key;
        }
        key_index.push_back(slot);
        boxes_.push_back(box);
    }
    std::fclose(f);
    toolkit::sort_with_six_reals(key_index, boxes_);
    first_.assign(p, 0);
    count_.assign(p, 0);
    for (std::size_t m = boxes_.size(); m-- > 0;) {
        const std::size_t j = static_cast<std::size_t>(key_index[m] - 1);
        first_[j] = static_cast<std::int32_t>(m);
        ++count_[j];
    }
}

vec3 beam_direction(float alf_degrees, float bet_degrees, float wavelength)
{
    const double alf = alf_degrees / 57.29577951308232;
    const double bet = bet_degrees / 57.29577951308232;
    return {static_cast<float>(std::sin(bet) * std::cos(alf) / wavelength),
            static_cast<float>(std::sin(bet) * std::sin(alf) / wavelength),
            static_cast<float>(std::cos(bet) / wavelength)};
}

void write_summary(toolkit::report_sink& report, const reflection_input_counts& c, std::int32_t first_frame,
                   std::int32_t last_frame)
{
    static const fortran_format read("(I8,' REFLECTIONS ON FILE \"VIVOVADOD.HKL\"')");
    static const fortran_format corrupted("(I8,' CORRUPTED REFLECTION RECORDS (IGNORED)')");
    static const fortran_format unusable("(I8,' UNUSABLE REFLECTION RECORDS (IGNORED)')");
    static const fortran_format filtered("(I8,' MATCHING REFLECTIONS SPECIFIED IN FILE \"FILTER.HKL\"')");
    static const fortran_format frames("(I8,' REFLECTIONS INCOMPLETE OR OUTSIDE IMAGE RANGE',I8,' ...',I8)");
    static const fortran_format overloaded("(I8,' OVERLOADED REFLECTIONS (IGNORED)')");
    static const fortran_format resolution("(I8,' REFLECTIONS OUTSIDE ACCEPTED RESOLUTION RANGES')");
    static const fortran_format accepted("(I8,' REFLECTIONS ACCEPTED')");
    report.both("");
    report.both(read(c.read));
    report.both(corrupted(c.corrupted));
    if (c.unusable > 0) report.both(unusable(c.unusable));
    report.both(filtered(c.filtered));
    report.both(frames(c.outside_frames, first_frame, last_frame));
    report.both(overloaded(c.overloaded));
    report.both(resolution(c.outside_resolution));
    report.both(std::string(8, ' ') + "        OR TOO CLOSE TO ROTATION AXIS (IGNORED)");
    report.both(accepted(c.accepted));
    report.both("");
}

// More than a small fraction of the strong reflections lost to OVERLOAD=: a value below the
// detector's saturation.
void warn_of_overloads(toolkit::report_sink& report, const reflection_input_counts& c, std::int32_t overload)
{
    if (c.overloaded < fewest_overloaded_to_warn) return;
    if (!(c.overloaded > largest_overloaded_fraction * static_cast<float>(c.strong))) return;
    static const fortran_format counts("(I8,' OF',I8,' STRONG REFLECTIONS (I/SIGMA >=',F5.1,') ARE OVERLOADED AT OVERLOAD=',I10)");
    static const fortran_format highest("(' THE HIGHEST PIXEL VALUE OF THE REFLECTIONS IS',I12)");
    report.warning("MANY STRONG REFLECTIONS ARE IGNORED AS OVERLOADED:");
    report.both(counts(c.overloaded, c.strong, static_cast<double>(strong_i_over_sigma), overload));
    report.both(highest(c.highest_pixel));
    // Pixels that stop at OVERLOAD= are where the detector clipped: a higher OVERLOAD= would
    // only let clipped pixels in.
    if (static_cast<double>(c.highest_pixel) <= saturation_margin * static_cast<double>(overload)) {
        report.both(" THE DETECTOR SATURATED: THE HIGHEST PIXELS OF THESE REFLECTIONS STAND AT OVERLOAD=.");
        report.both(" A PASS WITH LESS EXPOSURE OR AN ATTENUATED BEAM RECORDS THEM.");
    } else {
        report.both(" SET OVERLOAD= TO THE SATURATION VALUE OF THE DETECTOR AND REPEAT VIVOVADOD AND VODIDAZ.");
    }
    report.both("");
}

// The size of FILTER.HKL, and the line that ended its reading early.
void report_filter(toolkit::report_sink& report, const reflection_filter& filter)
{
    if (filter.size() > 0) {
        static const fortran_format filter_count("(' NUMBER OF REFLECTIONS IN FILE \"FILTER.HKL\"',I8)");
        report.both("");
        report.both(filter_count(filter.size()));
        report.both("");
    }
    if (!filter.unusable_line().empty()) {
        // The boxes before it stay in force; the user learns which line ended them.
        report.warning("UNUSABLE RECORD OF \"FILTER.HKL\" ENDS ITS READING:");
        report.both(" " + std::string(rtrim(filter.unusable_line())));
        report.both("");
    }
}

// d*^2 of a record's indices in the reciprocal basis `b`, in double precision.
double reciprocal_length_squared(const formats::vivovadod_hkl_record& r, const toolkit::cell_basis& b)
{
    double dstar2 = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double x = double(r.h) * b[i] + double(r.k) * b[3 + i] + double(r.l) * b[6 + i];
        dstar2 += x * x;
    }
    return dstar2;
}

// Whether a record with a measurement is strong enough in its peak and lies within the frames
// of the data range and outside every excluded range.
bool within_frames(const formats::vivovadod_hkl_record& r, const correct_arguments& args)
{
    if (!(r.sigma > 0) || r.peak < args.minpk || r.zcal >= static_cast<float>(args.data_range_last) ||
        r.zcal < static_cast<float>(args.data_range_first - 1))
        return false;
    bool excluded = false;
    for (const control::frame_pair& x : args.exclude_data_range)
        if (static_cast<float>(x.first) <= r.zcal && r.zcal <= static_cast<float>(x.last)) excluded = true;
    return !excluded;
}

// |cos| of the angle between the rotation axis `u` (of length `u_length`) and the normal of
// the plane of the incident and the diffracted beam.
float lorentz_zeta(const vec3& s0, const vec3& s1, const vec3& u, float u_length)
{
    const vec3 axis_normal = toolkit::cross(s1, s0);
    const float along = std::fabs(toolkit::dot(axis_normal, u));
    const float denominator = toolkit::norm(axis_normal) * u_length;
    return denominator == 0 ? along : along / denominator;
}

// Whether d*^2 lies in the accepted resolution range and outside every excluded shell; in
// double precision, as the reference data set's resolution window is tested.
bool within_resolution(double dstar2, const correct_arguments& args)
{
    const float r1 = args.include_resolution_range[0], r2 = args.include_resolution_range[1];
    const double dstar = std::sqrt(dstar2);
    if (dstar * r1 < 1 || dstar * r2 > 1) return false;
    bool excluded_shell = false;
    for (const control::resolution_range& x : args.exclude_resolution_range)
        if (dstar * x.first > 1 && dstar * x.second < 1) excluded_shell = true;
    return !excluded_shell;
}

correct_observation_record observation_of(const formats::vivovadod_hkl_record& r, float iobs, float sigma, float rlp)
{
    correct_observation_record o;
    o.h = static_cast<std::int16_t>(r.h);
    o.k = static_cast<std::int16_t>(r.k);
    o.l = static_cast<std::int16_t>(r.l);
    o.segment = static_cast<std::int16_t>(r.iseg);
    o.iobs = iobs;
    o.sigma = sigma;
    o.xcal = r.xcal, o.ycal = r.ycal, o.zcal = r.zcal;
    o.rlp = rlp;
    o.peak = r.peak;
    o.corr = static_cast<float>(r.corr);
    o.psi = r.psi;
    o.xobs = r.xobs, o.yobs = r.yobs, o.zobs = r.zobs;
    return o;
}

// The mean direction of the incident beams summed in `beam_sum`, scaled to length 1/lambda;
// `beam` stays as it is when there is none.
void set_mean_incident_beam(const double (&beam_sum)[3], float lambda, vec3& beam)
{
    const double beam_length =
        std::sqrt(beam_sum[0] * beam_sum[0] + beam_sum[1] * beam_sum[1] + beam_sum[2] * beam_sum[2]);
    if (beam_length > 0)
        for (std::size_t i = 0; i < 3; ++i) beam[i] = static_cast<float>(beam_sum[i] / (lambda * beam_length));
}

}  // namespace

bool correction_factors(const beam_corrections& c, const vec3& s0, const vec3& s1,
                        const toolkit::segment_geometry_record& segment, record_factors& out)
{
    using toolkit::dot;
    const vec3 normal = toolkit::column(segment.axes, 2);
    const float cos_incidence = std::fabs(dot(s1, normal));
    if (!(cos_incidence > 0)) return false;
    const float s1_length = toolkit::norm(s1);
    const float eta = s1_length / cos_incidence - 1;  // extra path relative to perpendicular incidence

    const float air = std::exp(std::fabs(c.air * segment.dist * eta));

    float sensor = 1;
    if (c.silicon > 0 && c.sensor_thickness > 0) {
        const float mut = c.silicon * c.sensor_thickness;
        const float e = std::exp(-mut);
        if (1 - e > 0.01f) sensor = 1 / (1 + e * (1 - std::exp(-mut * eta)) / (1 - e));
    }

    float polarization = 1;
    const float p = c.fraction_of_polarization;
    if (std::fabs(p - 0.5f) > 0.01f) {
        const float s0_2 = dot(s0, s0);
        const float c2 = dot(s0, s1) / s0_2;
        const float unpolarized = (1 + c2 * c2) / 2;
        polarization = unpolarized;
        const vec3& n = c.polarization_plane_normal;
        if (dot(n, n) > 1e-5f && p >= 0 && p <= 1) {
            const float s0n = dot(s0, n);
            const vec3 v = {n[0] * s0_2 - s0[0] * s0n, n[1] * s0_2 - s0[1] * s0n, n[2] * s0_2 - s0[2] * s0n};
            const float v_length = toolkit::norm(v);
            const float s0_length = std::sqrt(s0_2);
            if (v_length < 1e-6f || s0_length < 1e-6f) return false;
            const vec3 en = {v[0] / v_length, v[1] / v_length, v[2] / v_length};
            const vec3 s0u = {s0[0] / s0_length, s0[1] / s0_length, s0[2] / s0_length};
            const vec3 ep = toolkit::cross(s0u, en);
            const float a = dot(s1, ep), b = dot(s1, en);
            const float polarized = 1 - (p * a * a + (1 - p) * b * b) / s0_2;
            if (!(polarized > 0)) return false;
            polarization = unpolarized / polarized;
        }
    }
    out.intensity = air * sensor * polarization;
    out.polarization = polarization;
    return true;
}

float rotation_widened_sigma(float iobs, float sigma, float zeta)
{
    const float q = iobs * static_cast<float>(rotation_uncertainty) / (zeta * sigma);
    return sigma * std::sqrt(1 + q * q);
}

reflection_input_result read_integrate(toolkit::report_sink& report, const correct_arguments& args,
                                       std::span<const toolkit::segment_geometry_record> segments,
                                       formats::vivovadod_hkl_header& header)
{
    reflection_input_result result;
    reflection_input_counts& n = result.counts;

    const reflection_filter filter{std::string(filter_file_name)};
    result.filter_entries = filter.size();
    report_filter(report, filter);

    observation_records& observations = result.observations;
    formats::vivovadod_hkl_data_lines input{std::string(formats::vivovadod_hkl_name)};
    if (!input.ok() || !input.skip_header()) report.fatal_free_format(cannot_read);
    std::string line;

    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(header.geometry.cell);
    if (!(reciprocal.volume > 0)) report.fatal_free_format("UNIT CELL VOLUME MUST BE POSITIVE");
    const toolkit::cell_basis b = toolkit::standard_basis(reciprocal.cell);
    std::int32_t system = toolkit::crystal_system_from_number(header.geometry.space_group_number, header.geometry.cell);
    if (system < 2) system = 1;
    cell_refit refit(system, rotation_datum{header.geometry.starting_frame, header.geometry.starting_angle,
                                            header.geometry.oscillation_range, header.geometry.rotation_axis});

    const beam_corrections corrections{args.air, args.silicon, args.sensor_thickness, args.fraction_of_polarization,
                                       args.polarization_plane_normal};
    const float minimum_zeta = std::max(args.minimum_zeta, 1e-6f);
    const float lambda = header.geometry.wavelength;
    const vec3& u = header.geometry.rotation_axis;
    const float u_length = toolkit::norm(u);
    std::int32_t passed_filter = 0, in_frames = 0, not_overloaded = 0;
    double beam_sum[3] = {0, 0, 0};
    double dstar2_min = 0, dstar2_max = 0;

    auto warn = [&](std::int32_t count, std::string_view warning, std::string_view text) {
        if (count > warned_lines) return;
        const std::string echo = " " + std::string(rtrim(text));
        report.console(warning);
        report.console(echo);
        if (report.has_file()) {
            report.line(warning);
            report.line(echo);
        }
    };
    auto corrupted = [&](std::string_view text) {
        warn(++n.corrupted, " !!! WARNING !!! SKIPPING CORRUPTED INPUT LINE.", text);
    };
    // A record that reads but cannot be an observation of this crystal on this detector: an
    // index beyond the sphere of reflection, a position far off the detector, an intensity or
    // standard deviation that is no measurement.
    auto unusable = [&](std::string_view text) {
        warn(++n.unusable, " !!! WARNING !!! SKIPPING UNUSABLE RECORD OF \"VIVOVADOD.HKL\".", text);
    };
    // No reflection lies beyond d* = 2/lambda; the margin leaves room for the header cell's error.
    const double dstar2_limit = 4.0 * 1.1 * 1.1 / (double(header.geometry.wavelength) * header.geometry.wavelength);

    formats::vivovadod_hkl_record r;
    for (;;) {
        const formats::vivovadod_hkl_data_lines::status st = input.next(line);
        if (st == formats::vivovadod_hkl_data_lines::status::read_error) report.fatal_free_format(cannot_read);
        if (st == formats::vivovadod_hkl_data_lines::status::end) {
            // A file cut at a line boundary would be taken for a smaller data set.
            if (!input.ended_by_end_line())
                report.fatal_free_format("INCOMPLETE FILE \"VIVOVADOD.HKL\" (NO !END_OF_DATA LINE)");
            break;
        }
        // A line longer than the record formats allow is not cut inside a number: it is corrupted.
        if (line.size() > data_line_length || !formats::parse_vivovadod_hkl_record(line, header.items_per_record, r) ||
            !fits_16_bits(r.h) || !fits_16_bits(r.k) || !fits_16_bits(r.l) || r.iseg < 1 ||
            r.iseg > static_cast<std::int32_t>(segments.size())) {
            corrupted(line);
            continue;
        }
        const double dstar2 = reciprocal_length_squared(r, b);
        if (!(dstar2 <= dstar2_limit) || !near_detector(r, header.geometry.nx, header.geometry.ny) ||
            !formats::usable_measurement(r.iobs, r.sigma) || !(std::fabs(r.rlp) <= largest_rlp) ||
            !(r.peak >= 0 && r.peak <= 100) || !plausible_angles_and_correlation(r)) {
            unusable(line);
            continue;
        }
        ++n.read;
        if (filter.matches(r)) continue;
        ++passed_filter;
        if (!within_frames(r, args)) continue;
        ++in_frames;
        n.highest_pixel = std::max<std::int64_t>(n.highest_pixel, r.maxc);
        if (r.maxc > args.overload || r.iobs >= strong_i_over_sigma * r.sigma) ++n.strong;
        if (r.maxc > args.overload) continue;
        ++not_overloaded;

        const vec3 s0 = beam_direction(r.alf0, r.bet0, lambda);
        const vec3 s1 = beam_direction(r.alf1, r.bet1, lambda);
        const float zeta = lorentz_zeta(s0, s1, u, u_length);
        if (zeta <= minimum_zeta) continue;
        if (!within_resolution(dstar2, args)) continue;

        record_factors factors;
        if (!correction_factors(corrections, s0, s1, segments[static_cast<std::size_t>(r.iseg - 1)], factors)) continue;
        const float iobs = factors.intensity * r.iobs;
        const float sigma = rotation_widened_sigma(iobs, factors.intensity * r.sigma, zeta);
        const float rlp = r.rlp * factors.polarization;
        if (!std::isfinite(iobs) || !std::isfinite(sigma) || !(sigma > 0) || !(std::fabs(rlp) <= largest_rlp)) {
            // The record passed every selection but its corrections cannot be formed.
            --n.read, --passed_filter, --in_frames, --not_overloaded;
            corrupted(line);
            continue;
        }

        observations.push_back(observation_of(r, iobs, sigma, rlp));
        ++n.accepted;

        if (std::fabs(r.xcal - r.xobs) < args.maximum_error_of_spot_position &&
            std::fabs(r.ycal - r.yobs) < args.maximum_error_of_spot_position &&
            std::fabs(r.zcal - r.zobs) < args.maximum_error_of_spindle_position &&
            sigma * args.minimum_i_over_sigma < iobs)
            ++result.refinement_reflections;

        refit.add(r.h, r.k, r.l, dstar2, s0, s1, r.zcal);
        for (int i = 0; i < 3; ++i) beam_sum[i] += s0[static_cast<std::size_t>(i)];
        if (n.accepted == 1 || dstar2 < dstar2_min) dstar2_min = dstar2;
        if (n.accepted == 1 || dstar2 > dstar2_max) dstar2_max = dstar2;
    }
    n.filtered = n.read - passed_filter;
    n.outside_frames = passed_filter - in_frames;
    n.overloaded = in_frames - not_overloaded;
    n.outside_resolution = not_overloaded - n.accepted;

    observations.push_back(correct_observation_record::end_record());
    write_summary(report, n, args.data_range_first, args.data_range_last);
    warn_of_overloads(report, n, args.overload);
    if (n.accepted == 0) report.fatal_free_format("0 REFLECTION ACCEPTED FROM \"VIVOVADOD.HKL\"");
    result.dstar2_min = dstar2_min;
    result.dstar2_max = dstar2_max;

    set_mean_incident_beam(beam_sum, lambda, header.geometry.incident_beam);

    result.refit_status = refit.solve(header.geometry.cell, header.geometry.cell_axes);
    read_reference_data_set(report, observations, args.reference_data_set, header.geometry.cell, dstar2_min,
                            dstar2_max);
    // They stay until they are loaded into the scaling arrays, side by side with them for a while.
    observations.shrink_to_fit();
    return result;
}

}  // namespace qem::correction
