// Wilson statistics of merged intensities and their report.
#include "scaling/wilson_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "toolkit/erfint.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/space_group.hpp"

namespace qem::scaling {

namespace {

constexpr float degrees_per_radian = 57.29578f;
// Row 0 is centric and row 1 acentric, the class order of the statistics; the columns hold <I^2>,
// <I^3> and <I^4> for a mean of 1. They follow from 1*3*5*7 for the centric and from k! for the
// acentric distribution.
constexpr std::array<std::array<double, 3>, 2> theoretical_moments = {{{3, 15, 105}, {2, 6, 24}}};

// Returns the cosine after snapping an angle within 0.0009 degrees of a whole number to it, so
// that rounding does not tilt a cell with right angles: 89.9995 becomes 90.
float reciprocal_angle_cosine(float c)
{
    // Rounding can push the quotient slightly past 1, for which acos returns NaN.
    c = std::clamp(c, -1.0f, 1.0f);
    float deg = std::acos(c) * degrees_per_radian;
    const float whole = std::round(deg);
    if (std::fabs(deg - whole) < 0.0009f) deg = whole;
    return std::cos(deg / degrees_per_radian);
}

// Parses the first five list-directed values of one line: three integers and two reals,
// separated by blanks or commas.
bool parse_line(std::string_view line, merged_reflection& out)
{
    // Only the first 80 characters count; a value that begins beyond them is not seen.
    if (line.size() > 80) line = line.substr(0, 80);
    std::array<std::string, 5> tokens;
    std::size_t n = 0, i = 0;
    while (n < 5 && i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',' && line[i] != '\r') ++i;
        if (i > start) tokens[n++] = std::string(line.substr(start, i - start));
    }
    // An empty line ends here too, so a blank line inside the file makes it unreadable.
    if (n < 5) return false;
    for (int j = 0; j < 3; ++j) {
        char* end = nullptr;
        const long v = std::strtol(tokens[static_cast<std::size_t>(j)].c_str(), &end, 10);
        // The tokens are never empty, so reaching the terminator means that the whole token was a
        // number: 12.5 or 2x fails as an index.
        if (*end != '\0') return false;
        out.hkl[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v);
    }
    for (int j = 3; j < 5; ++j) {
        char* end = nullptr;
        const float v = std::strtof(tokens[static_cast<std::size_t>(j)].c_str(), &end);
        if (*end != '\0') return false;
        (j == 3 ? out.intensity : out.sigma) = v;
    }
    return true;
}

// A message of the Wilson plot; the run goes on without the plot, so data too few for it are
// a warning.
void message_line(toolkit::report_sink* report, const char* mark, const char* text)
{
    const std::string line = std::string("  !!! ") + mark + " !!! " + text;
    if (report) {
        report->both(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Sorts through two parallel arrays, one for the sort keys and one for the indices, that
// sort_by_column reorders together. Columns count from 1 in the order of records: 1 is
// inverse_d_squared, 2 the score. A sign of -1 sorts descending, +1 ascending.
void sort_aliens(std::vector<alien_entry>& aliens, float sign, std::int32_t column)
{
    std::vector<std::array<float, 4>> records(aliens.size());
    std::vector<std::array<std::int16_t, 3>> hkl(aliens.size());
    for (std::size_t i = 0; i < aliens.size(); ++i) {
        records[i] = {aliens[i].inverse_d_squared, aliens[i].score, aliens[i].intensity, aliens[i].sigma};
        hkl[i] = aliens[i].hkl;
    }
    toolkit::sort_by_column(sign, column, records, hkl);
    for (std::size_t i = 0; i < aliens.size(); ++i)
        aliens[i] = {records[i][0], records[i][1], records[i][2], records[i][3], hkl[i]};
}

}  // namespace

// Puts a centric Z on the acentric scale, so that one limit serves both classes. The acentric
// chance of exceeding z is exp(-z), the centric one erfc(sqrt(z/2)); the score is minus the
// logarithm of the chance, with erfc approximated by a polynomial to the power -4. A centric z of
// 2 gives x = 1 and 4 log(1.587862) = 1.85. z must not be negative.
float alien_score(float z, bool centric)
{
    if (!centric) return z;
    const float x = std::sqrt(z / 2);
    return 4 * std::log(1 + 0.278393f * x + 0.230389f * x * x + 0.000972f * x * x * x + 0.078108f * x * x * x * x);
}

// Applies each operator to the index and collects three properties: epsilon counts the operators
// that leave hkl unchanged, a phase shift under one of these makes it absent, and one that turns
// hkl into -hkl makes it centric.
reflection_class classify_reflection(const toolkit::miller_index& hkl,
                                     std::span<const toolkit::symmetry_operator_record> operators)
{
    reflection_class result;
    std::int32_t epsilon = 0;
    for (const toolkit::symmetry_operator_record& op : operators) {
        // Record layout: R11 R12 R13 T1 R21 R22 R23 T2 R31 R32 R33 T3; h' = h R, p = h T.
        toolkit::miller_index t{};
        for (std::size_t j = 0; j < 3; ++j)
            t[j] = hkl[0] * op[j] + hkl[1] * op[4 + j] + hkl[2] * op[8 + j];
        const std::int32_t phase = hkl[0] * op[3] + hkl[1] * op[7] + hkl[2] * op[11];
        if (t == hkl) {
            ++epsilon;
            // Translations are in twelfths of the cell, so only a multiple of 12 is a whole turn
            // of phase. A quarter translation along z is 3: for (0,0,l), l = 2 gives 6 and is
            // absent, l = 4 gives 12 and is not.
            if (phase % 12 != 0) result.absent = true;
        }
        if (t[0] == -hkl[0] && t[1] == -hkl[1] && t[2] == -hkl[2]) result.centric = true;
    }
    // An empty operator list would leave 0, and analyse_wilson divides by epsilon.
    result.epsilon = std::max(epsilon, 1);
    return result;
}

float reciprocal_metric::inverse_d_squared(const toolkit::miller_index& hkl) const
{
    const float h = static_cast<float>(hkl[0]), k = static_cast<float>(hkl[1]), l = static_cast<float>(hkl[2]);
    const float ha = h * a, kb = k * b, lc = l * c;
    // General triclinic form of 1/d^2; at right angles the cross terms vanish. With 40 A edges
    // (2,3,0) gives 13/1600 = 0.008125.
    return ha * ha + kb * kb + lc * lc + 2 * (h * k * a * b * cos_gamma + h * l * a * c * cos_beta + k * l * b * c * cos_alpha);
}

std::optional<reciprocal_metric> wilson_reciprocal_metric(const toolkit::cell_constants& cell)
{
    for (int i = 0; i < 3; ++i)
        if (!(cell[static_cast<std::size_t>(i)] > 0)) return std::nullopt;
    // Limits of 1 and 179 degrees keep the sines away from 0, by which the terms below divide; the
    // negated form refuses NaN as well.
    for (int i = 3; i < 6; ++i)
        if (!(cell[static_cast<std::size_t>(i)] >= 1 && cell[static_cast<std::size_t>(i)] <= 179)) return std::nullopt;
    const float ca = std::cos(cell[3] / degrees_per_radian), cb = std::cos(cell[4] / degrees_per_radian),
                cg = std::cos(cell[5] / degrees_per_radian);
    const float sa = std::sin(cell[3] / degrees_per_radian), sb = std::sin(cell[4] / degrees_per_radian),
                sg = std::sin(cell[5] / degrees_per_radian);
    // Squared volume of the cell with unit edges: 1 for three right angles, 0 when the axes lie in
    // one plane, negative when the three angles cannot meet in a cell.
    const float h = 1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg;
    if (!(h > 0)) return std::nullopt;
    const float root = std::sqrt(h);
    reciprocal_metric m;
    m.a = sa / (cell[0] * root);
    m.b = sb / (cell[1] * root);
    m.c = sg / (cell[2] * root);
    m.cos_alpha = reciprocal_angle_cosine((cb * cg - ca) / (sb * sg));
    m.cos_beta = reciprocal_angle_cosine((ca * cg - cb) / (sa * sg));
    m.cos_gamma = reciprocal_angle_cosine((ca * cb - cg) / (sa * sb));
    return m;
}

std::optional<std::vector<merged_reflection>> read_merged_reflections(const std::string& path)
{
    std::FILE* f = toolkit::open_regular_file(path, "r");
    if (!f) return std::nullopt;
    std::vector<merged_reflection> result;
    std::string line;
    bool ok = true;
    for (int ch = std::fgetc(f);; ch = std::fgetc(f)) {
        if (ch == EOF || ch == '\n') {
            // At the end of the file an empty line just means that the last newline was there;
            // anywhere else it is handed to parse_line and fails. A last line without a newline is
            // still taken.
            if (!line.empty() || ch == '\n') {
                merged_reflection r;
                if (!parse_line(line, r)) {
                    ok = false;
                    break;
                }
                result.push_back(r);
            }
            line.clear();
            if (ch == EOF) break;
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    // fgetc returns EOF for a read error too, so a partly read file would otherwise pass as
    // complete.
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    if (!ok) return std::nullopt;
    return result;
}

// Makes two passes over the reflections: the first assigns shells and sums the powers of I /
// epsilon, the second needs the finished shell means to form Z. The straight line is fitted last,
// from the shell means alone. Class 0 is centric, 1 acentric.
wilson_analysis analyse_wilson(std::span<const merged_reflection> reflections,
                               std::span<const toolkit::symmetry_operator_record> operators,
                               const reciprocal_metric& metric, float ss_lo, float ss_hi)
{
    wilson_analysis w;
    if (ss_lo >= ss_hi) {
        w.status = wilson_status::no_data;
        return w;
    }
    // The small addition puts a reflection at exactly ss_hi inside the last shell instead of one
    // past it.
    const float width = (ss_hi - ss_lo + 1e-6f) / wilson_shells;

    // Shell and class of each reflection the statistics take, or -1.
    struct taken {
        // An entry that stays at -1 was rejected; the second pass finds it by the same index as in
        // reflections and skips it.
        int shell = -1;
        int cls = 0;
        float ss = 0;
        float y = 0;
        std::int32_t epsilon = 1;
    };
    std::vector<taken> kept(reflections.size());
    std::array<float, wilson_shells> ss_sum{};
    for (std::size_t i = 0; i < reflections.size(); ++i) {
        const merged_reflection& r = reflections[i];
        // Weakly negative intensities stay in, as leaving them out would bias the means upwards.
        // With sigma 0 even an intensity of 0 is dropped.
        if (r.intensity <= -3 * r.sigma) continue;
        const float ss = metric.inverse_d_squared(r.hkl);
        if (ss < ss_lo || ss > ss_hi) continue;
        const int shell = static_cast<int>((ss - ss_lo) / width + 1) - 1;
        if (shell >= wilson_shells) continue;
        const reflection_class rc = classify_reflection(r.hkl, operators);
        if (rc.absent) continue;
        taken& t = kept[i];
        t.shell = shell;
        t.cls = rc.centric ? 0 : 1;
        t.ss = ss;
        t.epsilon = rc.epsilon;
        t.y = r.intensity / static_cast<float>(rc.epsilon);
        const std::size_t s = static_cast<std::size_t>(shell), c = static_cast<std::size_t>(t.cls);
        w.count[c][s] += 1;
        ss_sum[s] += ss;
        // Adds y, y^2, y^3 and y^4 in turn; moments holds sums until the loop over the classes
        // turns them into means.
        double p = 1;
        for (std::size_t k = 0; k < 4; ++k) {
            p *= t.y;
            w.moments[c][s][k] += p;
        }
        ++w.used;
    }
    if (w.used == 0) {
        w.status = wilson_status::no_data;
        return w;
    }

    std::array<float, wilson_shells> shell_count{};
    for (std::size_t s = 0; s < wilson_shells; ++s) {
        shell_count[s] = w.count[0][s] + w.count[1][s];
        if (shell_count[s] >= 1) {
            w.mean_ss[s] = ss_sum[s] / shell_count[s];
            // One mean for both classes, taken while moments still holds sums; it must stay ahead
            // of the loop that divides them by n.
            w.mean_intensity[s] = static_cast<float>((w.moments[0][s][0] + w.moments[1][s][0]) / shell_count[s]);
        }
    }

    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t s = 0; s < wilson_shells; ++s) {
            const double n = w.count[c][s];
            if (n < 1) continue;
            for (double& m : w.moments[c][s]) m /= n;
            w.total[c] += w.count[c][s];
            const double mean = w.mean_intensity[s];
            if (mean > 0) {
                for (std::size_t k = 1; k < 4; ++k) {
                    w.moments[c][s][k] /= std::pow(mean, static_cast<double>(k + 1));
                    w.overall_moments[c][k - 1] += n * w.moments[c][s][k];
                }
            }
        }
        if (w.total[c] >= 1)
            for (double& o : w.overall_moments[c]) o /= w.total[c];
        // From here on 1 means agreement with theory: an acentric <I^2> / <I>^2 of 2.2 becomes
        // 1.1. Column 0 of moments keeps the plain mean.
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t s = 0; s < wilson_shells; ++s) w.moments[c][s][k + 1] /= theoretical_moments[c][k];
            w.overall_moments[c][k] /= theoretical_moments[c][k];
        }
    }

    // Normalised intensities and aliens. A shell without a positive mean gives no Z at all,
    // and a shell of one reflection would only compare the reflection with itself.
    std::vector<alien_entry>& aliens = w.aliens;
    for (std::size_t i = 0; i < reflections.size(); ++i) {
        const taken& t = kept[i];
        if (t.shell < 0) continue;
        const std::size_t s = static_cast<std::size_t>(t.shell), c = static_cast<std::size_t>(t.cls);
        const float mean = w.mean_intensity[s];
        if (!(mean > 0)) continue;
        // The mean is one of I / epsilon, so the intensity needs the same division: I = 40 with
        // epsilon 4 and mean 15 gives 0.667.
        const float z = reflections[i].intensity / (static_cast<float>(t.epsilon) * mean);
        // Counts cumulatively: z = 0.25 adds to the limits 0.3 to 1.0, and a negative z to all
        // ten.
        for (std::size_t j = 0; j < 10; ++j)
            if (z <= 0.1f * static_cast<float>(j + 1)) w.nz_observed[c][s][j] += 1;
        // alien_score takes a root of z, and the report a reciprocal root of ss, so both must be
        // positive.
        if (!(z > 0 && t.ss > 0 && shell_count[s] >= 2)) continue;
        const float score = alien_score(z, c == 0);
        if (score < alien_score_limit) continue;
        const merged_reflection& r = reflections[i];
        const alien_entry entry{t.ss, score, r.intensity, r.sigma,
                                {static_cast<std::int16_t>(r.hkl[0]), static_cast<std::int16_t>(r.hkl[1]),
                                 static_cast<std::int16_t>(r.hkl[2])}};
        // The list grows unsorted until it is full. From then on it stays sorted by descending
        // score, so its last entry is the weakest and the one that a higher score replaces; an
        // equal score does not displace it.
        if (aliens.size() < alien_list_limit) {
            aliens.push_back(entry);
            if (aliens.size() == alien_list_limit) sort_aliens(aliens, -1, 2);
        } else if (score > aliens.back().score) {
            aliens.back() = entry;
            sort_aliens(aliens, -1, 2);
        }
    }
    if (aliens.size() >= 2 && aliens.size() < alien_list_limit) sort_aliens(aliens, -1, 2);

    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t s = 0; s < wilson_shells; ++s) {
            const float n = w.count[c][s];
            if (!(n >= 1 && w.mean_ss[s] > 0 && w.moments[c][s][0] > 0)) continue;
            for (std::size_t j = 0; j < 10; ++j) {
                const float z = 0.1f * static_cast<float>(j + 1);
                // Expected fractions with I <= z <I>: acentric 1 - exp(-z), centric
                // erf(sqrt(z/2)), where 0.05 (j + 1) is z/2. At z = 1 they are 0.632 and 0.683.
                const float expected = c == 1
                                           ? 1 - std::exp(-z)
                                           : toolkit::erf_difference(0, std::sqrt(0.05f * static_cast<float>(j + 1)));
                // The cap is the largest value that fits the F6.2 column of the report.
                const float ratio = std::min(w.nz_observed[c][s][j] / (n * expected), 999.99f);
                w.nz_ratio[c][s][j] = ratio;
                w.nz_overall[c][j] += ratio * n / w.total[c];
            }
        }
    }

    // Unweighted least squares of log<I> against (sin theta / lambda)^2 = ss / 4: each shell with
    // a positive mean counts once, however many reflections it has.
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    int m = 0;
    for (std::size_t s = 0; s < wilson_shells; ++s) {
        if (!(w.mean_intensity[s] > 0)) continue;
        const double x = w.mean_ss[s] / 4.0, y = std::log(static_cast<double>(w.mean_intensity[s]));
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        ++m;
    }
    if (m >= 3) {
        const double xm = sx / m, ym = sy / m;
        const double vx = sxx / m - xm * xm, vy = syy / m - ym * ym, cxy = sxy / m - xm * ym;
        // A vertical or perfectly flat set of points would divide by zero in the slope or the
        // correlation; the line then keeps its initial values.
        if (vx > 0 && vy > 0) {
            const double slope = cxy / vx;
            w.line.a = static_cast<float>(ym - slope * xm);
            // The model is log<I> = A - 2 B x, so a slope of -40 means B = 20.
            w.line.b = static_cast<float>(-slope / 2);
            // The sign is turned so that intensities falling towards high resolution give a
            // positive correlation.
            w.line.correlation = static_cast<float>(-cxy / std::sqrt(vx * vy));
        }
    }
    return w;
}

void write_wilson_report(toolkit::report_sink& report, const wilson_analysis& w)
{
    using toolkit::fortran_format;
    static const fortran_format line_format(
        "('   WILSON LINE (using all data) : A=',F8.3,' B=',F8.3,' CORRELATION=',F6.2)");
    static const fortran_format plot_row("(I8,F10.3,F8.3,ES12.4,F12.3,F10.1)");
    static const fortran_format moment_row("(I8,F10.3,3F13.3)");
    static const fortran_format moment_overall("(I8,'   overall',3F13.3)");
    static const fortran_format nz_row("(I8,F10.3,10F6.2)");
    static const fortran_format nz_overall("(I8,'   overall',10F6.2)");
    static const fortran_format alien_title(
        "(' List of ',I6,' reflections *NOT* obeying Wilson distribution (Z>',F5.1,')')");
    static const fortran_format alien_title_sorted(
        "(' List of ',I6,' reflections *NOT* obeying Wilson distribution (sorted by resolution)')");
    static const fortran_format alien_row("(3I5,2F8.2,2E12.4)");

    auto resolution = [&](std::size_t s) { return 1 / std::sqrt(w.mean_ss[s]); };
    auto nearest = [](float v) { return static_cast<long long>(std::lround(v)); };

    report.line("");
    report.line(" Data is divided into resolution shells and a straight line ");
    report.line(" A - 2*B*SS is fitted to log<I>, where");
    report.line("   RES    = mean resolution (Angstrom) in shell");
    report.line("   SS     = mean of (sin(THETA)/LAMBDA)**2 in shell");
    report.line("   <I>    = mean reflection intensity in shell");
    report.line("   BO     = (A - log<I>)/(2*SS)");
    report.line("    #     = number of reflections in resolution shell");
    report.line("");
    report.line(line_format(w.line.a, w.line.b, w.line.correlation));
    report.line("      #      RES      SS        <I>       log(<I>)       BO");
    for (std::size_t s = 0; s < wilson_shells; ++s) {
        const long long n = nearest(w.count[0][s] + w.count[1][s]);
        const float ss = w.mean_ss[s] / 4;
        if (n <= 0 || !(ss > 0)) continue;
        const float mean = w.mean_intensity[s];
        // A mean of 0 or less has no usable logarithm, so the row shows -999.999 instead.
        const double log_mean = mean > 0 ? std::log(static_cast<double>(mean)) : -999.999;
        // Solves the line for B with this shell alone; a shell lying on the fitted line gives back
        // line.b.
        const double bo = mean > 0 ? (w.line.a - log_mean) / (2 * ss) : -999.999;
        report.line(plot_row(n, resolution(s), ss, mean, log_mean, bo));
    }

    static const std::array<const char*, 2> moment_titles = {
        " HIGHER ORDER MOMENTS OF WILSON DISTRIBUTION OF  CENTRIC DATA",
        " HIGHER ORDER MOMENTS OF WILSON DISTRIBUTION OF ACENTRIC DATA"};
    static const std::array<const char*, 2> moment_units = {
        "                         3<I>**2     15<I>**3    105<I>**4 ",
        "                         2<I>**2      6<I>**3     24<I>**4 "};
    for (std::size_t c = 0; c < 2; ++c) {
        report.line("");
        report.line("");
        report.line(moment_titles[c]);
        report.line("    AS COMPARED WITH THEORETICAL VALUES. (EXPECTED: 1.00)    ");
        report.line("      #      RES        <I**2>/      <I**3>/      <I**4>/  ");
        report.line(moment_units[c]);
        report.line("");
        for (std::size_t s = 0; s < wilson_shells; ++s) {
            if (!(w.count[c][s] >= 1 && w.mean_ss[s] > 0 && w.moments[c][s][0] > 0)) continue;
            report.line(moment_row(nearest(w.count[c][s]), resolution(s), w.moments[c][s][1], w.moments[c][s][2],
                                   w.moments[c][s][3]));
        }
        report.line(moment_overall(nearest(w.total[c]), w.overall_moments[c][0], w.overall_moments[c][1],
                                   w.overall_moments[c][2]));
    }

    report.line("");
    report.line("   ======= CUMULATIVE INTENSITY DISTRIBUTION =======");
    report.line(" DEFINITIONS:");
    report.line("   <I>    = mean reflection intensity");
    report.line(" Na(Z)exp = expected number of acentric reflections with I <= Z*<I>");
    report.line(" Na(Z)obs = observed number of acentric reflections with I <= Z*<I>");
    report.line(" Nc(Z)exp = expected number of  centric reflections with I <= Z*<I>");
    report.line(" Nc(Z)obs = observed number of  centric reflections with I <= Z*<I>");
    report.line("");
    static const std::array<const char*, 2> nz_titles = {" Nc(Z)obs/Nc(Z)exp versus resolution and Z (0.1-1.0)",
                                                         " Na(Z)obs/Na(Z)exp versus resolution and Z (0.1-1.0)"};
    for (std::size_t c = 0; c < 2; ++c) {
        report.line("");
        report.line("");
        report.line(nz_titles[c]);
        report.line("      #      RES     0.1   0.2   0.3   0.4   0.5   0.6   0.7   0.8   0.9   1.0");
        report.line("");
        for (std::size_t s = 0; s < wilson_shells; ++s) {
            if (!(w.count[c][s] >= 1 && w.mean_ss[s] > 0 && w.moments[c][s][0] > 0)) continue;
            const auto& r = w.nz_ratio[c][s];
            report.line(nz_row(nearest(w.count[c][s]), resolution(s), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7],
                               r[8], r[9]));
        }
        const auto& r = w.nz_overall[c];
        report.line(nz_overall(nearest(w.total[c]), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]));
    }

    if (w.aliens.empty()) return;
    const long long count = static_cast<long long>(w.aliens.size());
    const std::string header = "   h    k    l     RES      Z     Intensity    Sigma";
    // Works on a copy, since the field is overwritten with d and the second list is sorted anew
    // while w stays constant.
    std::vector<alien_entry> aliens = w.aliens;
    // From here inverse_d_squared holds d in Angstrom for the RES column; analyse_wilson admits
    // only positive values to the list.
    for (alien_entry& e : aliens) e.inverse_d_squared = 1 / std::sqrt(e.inverse_d_squared);
    auto row = [&](const alien_entry& e) {
        return alien_row(e.hkl[0], e.hkl[1], e.hkl[2], e.inverse_d_squared, e.score, e.intensity, e.sigma);
    };
    report.line("");
    report.line("");
    report.line(alien_title(count, alien_score_limit));
    report.line("");
    report.line(header);
    report.line("");
    for (const alien_entry& e : aliens) report.line(row(e) + " \"alien\"");
    // Column 1 now holds d, so the second list starts at the smallest spacing.
    sort_aliens(aliens, 1, 1);
    report.line("");
    report.line("");
    report.line(alien_title_sorted(count));
    report.line(" Ice rings could occur at (Angstrom):");
    report.line(" 3.897,3.669,3.441, 2.671,2.249,2.072, 1.948,1.918,1.883,1.721");
    report.line("");
    report.line(header);
    report.line("");
    for (const alien_entry& e : aliens) report.line(row(e));
}

wilson_outcome wilson(toolkit::report_sink* report, const std::string& path, std::int32_t sg,
                      const toolkit::cell_constants& cell, float ss_lo, float ss_hi)
{
    wilson_outcome outcome;
    const toolkit::space_group_lookup group = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, cell, sg);
    const std::optional<reciprocal_metric> metric = wilson_reciprocal_metric(cell);
    // Both checks come before the file is touched, and the optional must hold a value before it is
    // dereferenced below.
    if (group.system <= 0 || group.count <= 0 || !metric) {
        outcome.status = wilson_status::illegal_cell;
        message_line(report, "ERROR", "ILLEGAL SPACE GROUP NUMBER OR UNIT CELL");
        return outcome;
    }
    // analyse_wilson makes the same test; doing it here saves reading the file.
    if (ss_lo >= ss_hi) {
        outcome.status = wilson_status::no_data;
        message_line(report, "WARNING", "NO DATA FOR WILSON PLOT");
        return outcome;
    }
    const std::optional<std::vector<merged_reflection>> reflections = read_merged_reflections(path);
    if (!reflections) {
        outcome.status = wilson_status::unreadable;
        message_line(report, "ERROR", "CANNOT READ SCRATCH FILE");
        return outcome;
    }
    const wilson_analysis w = analyse_wilson(*reflections, group.operators, *metric, ss_lo, ss_hi);
    outcome.status = w.status;
    outcome.used = w.used;
    if (w.status != wilson_status::ok) {
        message_line(report, "WARNING", "NO DATA FOR WILSON PLOT");
        return outcome;
    }
    outcome.line = w.line;
    if (report) write_wilson_report(*report, w);
    return outcome;
}

}  // namespace qem::scaling
