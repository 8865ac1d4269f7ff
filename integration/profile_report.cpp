// Run averages, spot shape, counts and correlations of the reference profiles of a run.
#include "integration/profile_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "integration/profile_moments.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::integration {

namespace {

using toolkit::fortran_format;

constexpr std::size_t positions = 9;

// One column of the profiles array: m values, then m mask values.
struct profile_column {
    std::span<const float> values, mask;
};

class report_lines {
public:
    void add(std::string_view text)
    {
        for (std::string& l : split_lines(text)) lines_.push_back(std::move(l));
    }
    void add_all(const std::vector<std::string>& lines) { lines_.insert(lines_.end(), lines.begin(), lines.end()); }
    std::vector<std::string> take() { return std::move(lines_); }

private:
    std::vector<std::string> lines_;
};

// The column header of every table of nine positions.
void add_column_header(report_lines& out)
{
    static const fortran_format header(
        "(' BATCH-',27X,'PROFILE NUMBER',/,' NUMBER   ','   1      2      3      4      5      6      7      8      9')");
    out.add(header());
}

// A row of a table: the leading item (a batch number, or nothing for a margin row) and the
// nine values.
template <class T>
void add_row(report_lines& out, const fortran_format& f, const std::vector<toolkit::format_item>& lead,
             const std::array<T, positions>& values)
{
    std::vector<toolkit::format_item> items = lead;
    for (const T v : values) {
        if constexpr (std::is_integral_v<T>)
            items.emplace_back(static_cast<long long>(v));
        else
            items.emplace_back(static_cast<double>(v));
    }
    out.add(f.write(items));
}

template <class T>
void add_batch_row(report_lines& out, const fortran_format& f, std::int32_t batch, const std::array<T, positions>& values)
{
    add_row(out, f, {static_cast<long long>(batch)}, values);
}

// The nearest integer, kept within a range that still overflows any report field, so that a
// huge or undefined count prints as asterisks.
long long nearest(float v)
{
    constexpr float limit = 1.0e12f;
    if (std::isnan(v)) return static_cast<long long>(limit);
    return std::llround(std::clamp(v, -limit, limit));
}

std::int32_t domain_size(std::span<const float> mask)
{
    return static_cast<std::int32_t>(std::count_if(mask.begin(), mask.end(), [](float w) { return w > 0.5f; }));
}

// The mean of the positive values; `current` when they add up to nothing.
float positive_mean(const std::vector<float>& values, float current)
{
    double sum = 0;
    int count = 0;
    for (const float v : values)
        if (v > 0) {
            sum += v;
            ++count;
        }
    return sum > 0 ? static_cast<float>(sum / count) : current;
}

// Run-averaged profile of one position into `out` (2 m reals).
void run_average(const std::vector<profile_column>& batch_columns, float cut, std::span<float> out)
{
    const std::size_t m = out.size() / 2;
    const std::span<float> values = out.first(m), mask = out.subspan(m, m);
    float largest = 0;
    for (std::size_t e = 0; e < m; ++e) {
        double sum = 0;
        int count = 0;
        for (const profile_column& c : batch_columns)
            if (c.mask[e] > 0.5f) {
                sum += c.values[e];
                ++count;
            }
        values[e] = count > 0 ? static_cast<float>(sum / count) : 0.0f;
        mask[e] = count > 0 ? 1.0f : 0.0f;
        largest = std::max(largest, values[e]);
    }
    const float scale = largest > 0 ? 100.0f / largest : 0.0f;
    for (std::size_t e = 0; e < m; ++e) {
        values[e] *= scale;
        if (values[e] < cut || mask[e] == 0) {
            values[e] = 0;
            mask[e] = 0;
        } else {
            mask[e] = 1;
        }
    }
}

}  // namespace

float profile_correlation(std::span<const float> x, std::span<const float> x_mask, std::span<const float> y,
                          std::span<const float> y_mask)
{
    const std::size_t m = std::min({x.size(), x_mask.size(), y.size(), y_mask.size()});
    std::size_t n = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    float x_low = 0, x_high = 0, y_low = 0, y_high = 0;
    for (std::size_t e = 0; e < m; ++e) {
        if (!(x_mask[e] >= 0.5f) || !(y_mask[e] >= 0.5f)) continue;
        const double a = x[e], b = y[e];
        if (n == 0) {
            x_low = x_high = x[e];
            y_low = y_high = y[e];
        }
        x_low = std::min(x_low, x[e]);
        x_high = std::max(x_high, x[e]);
        y_low = std::min(y_low, y[e]);
        y_high = std::max(y_high, y[e]);
        ++n;
        sx += a;
        sy += b;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
    }
    // A constant side has no variance; rounding in the sums below must not make one up.
    if (n == 0 || x_low == x_high || y_low == y_high) return 0;
    const auto count = static_cast<double>(n);
    const double d = (sxx - sx * sx / count) * (syy - sy * sy / count);
    return d > 0 ? static_cast<float>((sxy - sx * sy / count) / std::sqrt(d)) : 0.0f;
}

namespace {

// The profiles of every batch at the nine positions, then the run-averaged ones, each column
// of m values and m mask values.
struct profile_table {
    std::span<float> profiles;
    std::size_t m = 0;   // points of one profile
    std::size_t nb = 0;  // batches

    profile_column column(std::size_t c) const
    {
        const std::span<const float> all = profiles.subspan(c * 2 * m, 2 * m);
        return profile_column{all.first(m), all.subspan(m, m)};
    }
    profile_column average_column(std::size_t r) const { return column(positions * nb + r); }
};

// The counts of every position over the batches, also stored in the run-average's column.
std::array<float, positions> total_counts_of(std::span<float> counts, std::size_t nb)
{
    std::array<float, positions> total_counts{};
    for (std::size_t r = 0; r < positions; ++r) {
        double sum = 0;
        for (std::size_t b = 0; b < nb; ++b) sum += counts[positions * b + r];
        total_counts[r] = static_cast<float>(sum);
        counts[positions * nb + r] = total_counts[r];
    }
    return total_counts;
}

void average_over_run(const profile_table& t, float cut)
{
    for (std::size_t r = 0; r < positions; ++r) {
        std::vector<profile_column> batch_columns;
        for (std::size_t b = 0; b < t.nb; ++b) batch_columns.push_back(t.column(positions * b + r));
        run_average(batch_columns, cut, t.profiles.subspan((positions * t.nb + r) * 2 * t.m, 2 * t.m));
    }
}

// The integration volume of every profile (the run-averaged last), and the smallest of the
// batches'.
struct profile_volumes {
    std::vector<std::array<std::int32_t, positions>> volumes;
    std::int32_t minimum = 0;
};

profile_volumes volumes_of(const profile_table& t)
{
    profile_volumes out;
    out.volumes.resize(t.nb + 1);
    out.minimum = static_cast<std::int32_t>(t.m);
    for (std::size_t c = 0; c < positions * (t.nb + 1); ++c) {
        const std::int32_t v = domain_size(t.column(c).mask);
        out.volumes[c / positions][c % positions] = v;
        if (c < positions * t.nb) out.minimum = std::min(out.minimum, v);
    }
    return out;
}

// The positions of the profiles and the run-averaged profile of each.
void add_run_averages(report_lines& out, const profile_report_setup& setup, const profile_table& t)
{
    static const fortran_format header(
        "(/,/,1X,39('**'),/,'  REFERENCE PROFILES AS FUNCTION OF DETECTOR POSITION',/,1X,39('**'),/,/,"
        "' PROFILES ARE DETERMINED AT 9',' POSITIONS ON THE DETECTOR SURFACE.',/,' POSITION NUMBER     ',"
        "9(I4,3X),/,' X-COORDINATE (pixel)',9F7.1,/,' Y-COORDINATE (pixel)',9F7.1,/,/)");
    std::vector<toolkit::format_item> header_items;
    for (std::size_t r = 0; r < positions; ++r) header_items.emplace_back(static_cast<long long>(r + 1));
    for (std::size_t r = 0; r < positions; ++r) header_items.emplace_back(static_cast<double>(setup.position_x[r]));
    for (std::size_t r = 0; r < positions; ++r) header_items.emplace_back(static_cast<double>(setup.position_y[r]));
    out.add(header.write(header_items));
    static const fortran_format average_title("(/,/,' ***** RUN-AVERAGE OF PROFILE #',I3,' *****')");
    for (std::size_t r = 0; r < positions; ++r) {
        out.add(average_title(static_cast<std::int32_t>(r + 1)));
        out.add_all(format_profiles(setup.n, static_cast<std::int32_t>(t.m), t.average_column(r).values));
    }
}

// The tables of the beam divergence and the reflecting range of every batch and position, and
// the input values they suggest; `esd` takes the means of their positive values.
void add_spot_shape_tables(report_lines& out, const profile_report_setup& setup, const profile_table& t,
                           spot_shape_esd& esd)
{
    const std::size_t nb = t.nb;
    std::vector<std::array<float, 9>> moments;
    for (std::size_t c = 0; c < positions * nb; ++c)
        moments.push_back(moment(setup.n, setup.n_gamma, t.column(c).values, t.column(c).mask));

    // A table of one e.s.d. per batch and position, `sigma`(b, moments); the mean of its
    // positive values, or `current` when there is none.
    const auto add_sigma_table = [&](std::string_view title, auto sigma, float current) {
        static const fortran_format sigma_row("(I6,2X,9F7.3)");
        out.add(title);
        add_column_header(out);
        std::vector<float> all;
        for (std::size_t b = 0; b < nb; ++b) {
            std::array<float, positions> row{};
            for (std::size_t r = 0; r < positions; ++r) {
                row[r] = sigma(b, moments[positions * b + r]);
                all.push_back(row[r]);
            }
            add_batch_row(out, sigma_row, static_cast<std::int32_t>(b + 1), row);
        }
        return positive_mean(all, current);
    };
    static const fortran_format divergence_title("(/,/,' STANDARD DEVIATION (DEGREES) OF BEAM DIVERGENCE')");
    esd.sigma_b = add_sigma_table(
        divergence_title(),
        [&](std::size_t b, const std::array<float, 9>& s) {
            const float step = setup.delta_b[b] / (static_cast<float>(setup.n) + 0.5f);
            return std::sqrt((s[0] + s[4]) / 2) * step;
        },
        esd.sigma_b);
    static const fortran_format range_title("(/,/,' STANDARD DEVIATION (DEGREES) OF REFLECTING RANGE')");
    esd.sigma_r = add_sigma_table(
        range_title(),
        [&](std::size_t b, const std::array<float, 9>& s) {
            const float step = setup.delta_r[b] / (static_cast<float>(setup.n_gamma) + 0.5f);
            return step > 0 && s[8] > 0 ? std::sqrt(s[8]) * step : 0.0f;
        },
        esd.sigma_r);

    static const fortran_format suggested(
        "(/,/,' ***** SUGGESTED VALUES FOR INPUT PARAMETERS *****',/,' BEAM_DIVERGENCE= ',F9.5,"
        "'  BEAM_DIVERGENCE_E.S.D.= ',F9.5,/,' REFLECTING_RANGE=',F9.5,'  REFLECTING_RANGE_E.S.D.=',F9.5,/)");
    out.add(suggested(2 * setup.relrad * esd.sigma_b, esd.sigma_b, 2 * setup.relbet * esd.sigma_r, esd.sigma_r));
}

// The tables of the strong reflections that taught the profiles and of the profiles' volumes.
void add_count_tables(report_lines& out, const profile_report_setup& setup, std::span<const float> counts,
                      const std::array<float, positions>& total_counts, const profile_volumes& v, std::size_t nb)
{
    static const fortran_format count_row("(I6,2X,9I7)");
    static const fortran_format count_margin("(' margin ',9I7,/)");
    static const fortran_format strong_title(
        "(/,/,' NUMBER OF STRONG REFLECTIONS USED FOR LEARNING',' REFERENCE PROFILES',/)");
    out.add(strong_title());
    add_column_header(out);
    for (std::size_t b = 0; b < nb; ++b) {
        std::array<long long, positions> row{};
        for (std::size_t r = 0; r < positions; ++r) row[r] = nearest(counts[positions * b + r]);
        add_batch_row(out, count_row, static_cast<std::int32_t>(b + 1), row);
    }
    std::array<long long, positions> total_row{};
    for (std::size_t r = 0; r < positions; ++r) total_row[r] = nearest(total_counts[r]);
    add_row(out, count_margin, {}, total_row);

    static const fortran_format domain_title(
        "(/,/,' NUMBER OF GRID POINTS IN REFERENCE PROFILES WITH ',' SIGNAL >',F5.0,'% OF MAXIMUM',/)");
    out.add(domain_title(setup.cut));
    add_column_header(out);
    for (std::size_t b = 0; b < nb; ++b) add_batch_row(out, count_row, static_cast<std::int32_t>(b + 1), v.volumes[b]);
    add_row(out, count_margin, {}, v.volumes[nb]);
    static const fortran_format minimum_line("(' MINIMUM INTEGRATION VOLUME IS ',I4,' GRID POINTS',/)");
    out.add(minimum_line(v.minimum));
}

// The correlations of every profile with the central one and with the run-averaged one.
void add_correlation_tables(report_lines& out, const profile_table& t)
{
    const std::size_t nb = t.nb;
    const auto correlation = [](const profile_column& x, const profile_column& y) {
        return profile_correlation(x.values, x.mask, y.values, y.mask);
    };
    static const fortran_format correlation_row("(I6,2X,9F7.2)");
    static const fortran_format correlation_margin("(' margin ',9F7.2,/)");
    // Each table: one row per batch correlating its profile r with `partner(b, r)`, and the
    // margin row correlating run-averaged profile r with `average_partner(r)`.
    const auto add_correlations = [&](std::string_view title, auto partner, auto average_partner) {
        out.add(title);
        add_column_header(out);
        for (std::size_t b = 0; b < nb; ++b) {
            std::array<float, positions> row{};
            for (std::size_t r = 0; r < positions; ++r)
                row[r] = correlation(t.column(positions * b + r), partner(b, r));
            add_batch_row(out, correlation_row, static_cast<std::int32_t>(b + 1), row);
        }
        std::array<float, positions> margin{};
        for (std::size_t r = 0; r < positions; ++r) margin[r] = correlation(t.average_column(r), average_partner(r));
        add_row(out, correlation_margin, {}, margin);
    };
    static const fortran_format central_title(
        "(/,/,' CORRELATIONS BETWEEN REFERENCE PROFILES WITH CENTRAL',' PROFILE #1',/)");
    add_correlations(
        central_title(), [&](std::size_t b, std::size_t) { return t.column(positions * b); },
        [&](std::size_t) { return t.average_column(0); });
    static const fortran_format average_title_line(
        "(/,/,' CORRELATIONS BETWEEN REFERENCE PROFILES WITH RUN-','AVERAGED PROFILES',/)");
    add_correlations(
        average_title_line(), [&](std::size_t, std::size_t r) { return t.average_column(r); },
        [&](std::size_t r) { return t.average_column(r); });
}

}  // namespace

std::vector<std::string> profcor(const profile_report_setup& setup, std::span<float> profiles, std::span<float> counts,
                                 spot_shape_esd& esd)
{
    QEM_CHECK(setup.batches >= 0 && setup.n >= 0 && setup.n_gamma >= 0, "ASSERTION \"PROFCOR\"");
    const auto nb = static_cast<std::size_t>(setup.batches);
    const auto side = static_cast<std::size_t>(2 * setup.n + 1);
    const std::size_t m = side * side * static_cast<std::size_t>(2 * setup.n_gamma + 1);
    const std::size_t columns = positions * (nb + 1);
    QEM_CHECK(setup.delta_b.size() >= nb && setup.delta_r.size() >= nb && setup.position_x.size() >= positions &&
                  setup.position_y.size() >= positions && profiles.size() >= columns * 2 * m &&
                  counts.size() >= columns,
              "ASSERTION \"PROFCOR\"");
    const profile_table table{profiles, m, nb};

    const std::array<float, positions> total_counts = total_counts_of(counts, nb);
    average_over_run(table, setup.cut);
    const profile_volumes volumes = volumes_of(table);

    report_lines out;
    add_run_averages(out, setup, table);
    add_spot_shape_tables(out, setup, table, esd);
    add_count_tables(out, setup, counts, total_counts, volumes, nb);
    add_correlation_tables(out, table);
    return out.take();
}

}  // namespace qem::integration
