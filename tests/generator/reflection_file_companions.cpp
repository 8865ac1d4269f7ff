// FILTER.HKL, REMOVE.HKL, the reference data set and QEM.INP of a synthetic VIVOVADOD.HKL.
#include "tests/generator/reflection_file_companions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>

#include "tests/generator/data_set_files.hpp"
#include "tests/generator/random_numbers.hpp"
#include "tests/generator/reflection_file_format.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::generator {

namespace {

using toolkit::fortran_format;

// Derives the companion files from observations and unique reflections that already exist.
// Choosing filter boxes or removals also marks the records concerned, so those marks and the
// written lines come from one pass. `choose_removals` needs the `unique` index of the observations
// to match the vector it is given, and `reference_text` prints values that `set_reference_values`
// must have filled in before. The random choices hang on the seed, a tag for each purpose and a
// record number, so changing the settings of one file leaves the draws for the others alone.
constexpr std::uint64_t tag_filter = 0x46494C54;     // FILT
constexpr std::uint64_t tag_remove = 0x52454D4F;     // REMO
constexpr std::uint64_t tag_reference = 0x52454645;  // REFE

constexpr double half_xy = 3.0, half_z = 1.5;
constexpr double edge_margin = 0.05;

// 0, 1, ..., n - 1 in an order fixed by the seed and the tag (Fisher-Yates).
std::vector<std::size_t> shuffled(std::size_t n, std::uint64_t seed, std::uint64_t tag)
{
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    random_stream rng(hash_seed(seed, static_cast<std::int64_t>(tag)));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Picks from the places i to n - 1 that are not yet settled. The `min` below covers a
        // product that rounds up to n - i.
        const auto j = i + static_cast<std::size_t>(rng.uniform() * static_cast<double>(n - i));
        std::swap(order[i], order[std::min(j, n - 1)]);
    }
    return order;
}

// A value as a reader finds it in a field with `decimals` decimals.
double as_written(double v, int decimals) { return std::strtod(toolkit::fmt_f(v, 16, decimals).c_str(), nullptr); }

enum class box_relation { inside, outside, on_edge };

box_relation relation(const filter_box& b, const vec3& p)
{
    // Signed distance beyond the box face along each axis, negative within. For a half-width of 3,
    // an offset of 1 gives -2 and an offset of 7.5 gives 4.5.
    const double d[3] = {std::fabs(p[0] - b.x) - b.dx, std::fabs(p[1] - b.y) - b.dy, std::fabs(p[2] - b.z) - b.dz};
    if (d[0] < -edge_margin && d[1] < -edge_margin && d[2] < -edge_margin) return box_relation::inside;
    // One axis clearly beyond its face is enough to be outside, however close the others are to
    // theirs. What remains is too near a face to be decided reliably.
    if (d[0] > edge_margin || d[1] > edge_margin || d[2] > edge_margin) return box_relation::outside;
    return box_relation::on_edge;
}

filter_box make_box(const miller_index& hkl, const vec3& centre)
{
    // The centre is rounded to the two decimals of the F10.2 fields first, so the later tests use
    // the same box that a reader gets from the file.
    return {hkl, as_written(centre[0], 2), as_written(centre[1], 2), as_written(centre[2], 2), half_xy, half_xy, half_z};
}

}  // namespace

std::vector<filter_box> choose_filter_boxes(const experiment& e, const reflection_file_options& o,
                                            std::vector<synthetic_observation>& observations)
{
    std::vector<filter_box> boxes;
    const int wanted = o.filter_hits + o.filter_misses;
    if (wanted == 0) return boxes;
    // Grouped by exact indices, not by symmetry equivalents, because a box applies only to records
    // with its own h k l.
    std::map<miller_index, std::vector<std::size_t>> records;
    for (std::size_t i = 0; i < observations.size(); ++i) records[observations[i].reflection.hkl].push_back(i);

    const std::uint64_t seed = e.options.seed;
    int hits = 0;
    // One pass over the shuffled records: a record refused while hits are being sought is not
    // tried again for a miss.
    for (std::size_t i : shuffled(observations.size(), seed, tag_filter)) {
        if (static_cast<int>(boxes.size()) == wanted) break;
        if (observations[i].filtered) continue;
        const bool hit = hits < o.filter_hits;
        const vec3 p = written_position(observations[i]);
        const auto n = static_cast<std::int64_t>(i);
        // A hit centre moves at most 1.5 pixels in x and y and 0.75 frames in z, leaving the
        // chosen record well within the faces. A miss centre moves 7.5 pixels in x, which puts the
        // record 4.5 pixels beyond the face.
        const vec3 centre = hit ? vec3{p[0] + half_xy * (hashed_uniform(seed, tag_filter, n, 0) - 0.5),
                                       p[1] + half_xy * (hashed_uniform(seed, tag_filter, n, 1) - 0.5),
                                       p[2] + half_z * (hashed_uniform(seed, tag_filter, n, 2) - 0.5)}
                                : vec3{p[0] + 2.5 * half_xy, p[1], p[2]};
        const filter_box box = make_box(observations[i].reflection.hkl, centre);
        const std::vector<std::size_t>& same = records[box.hkl];
        bool usable = true, holds_chosen = false;
        for (std::size_t j : same) {
            const box_relation r = relation(box, written_position(observations[j]));
            // A box is refused if a record of its h k l lies near a face, if a miss box would hold
            // one, or if a hit box would hold one that an earlier box already took. Hit boxes
            // therefore share no records.
            if (r == box_relation::on_edge || (r == box_relation::inside && (!hit || observations[j].filtered)))
                usable = false;
            if (j == i && r == box_relation::inside) holds_chosen = true;
        }
        if (!usable || holds_chosen != hit) continue;
        // Marks every record of this h k l in the box, not just the chosen one, so the number of
        // filtered records can exceed the number of hit boxes.
        for (std::size_t j : same)
            if (relation(box, written_position(observations[j])) == box_relation::inside) observations[j].filtered = true;
        boxes.push_back(box);
        if (hit) ++hits;
    }
    if (static_cast<int>(boxes.size()) < wanted) fail("TOO FEW RECORDS FOR THE BOXES OF filter=");
    return boxes;
}

std::string filter_text(std::span<const filter_box> boxes)
{
    static const fortran_format line("(3I6,3F10.2,3F8.2)");
    std::string s;
    for (const filter_box& b : boxes) {
        line.append(s, b.hkl[0], b.hkl[1], b.hkl[2], b.x, b.y, b.z, b.dx, b.dy, b.dz);
        s += '\n';
    }
    return s;
}

std::vector<miller_index> choose_removals(const experiment& e, const reflection_file_options& o,
                                          std::vector<unique_reflection>& unique,
                                          std::vector<synthetic_observation>& observations)
{
    std::vector<miller_index> lines;
    if (o.remove == 0) return lines;
    // The correction step keeps at most 4985 unique reflections of REMOVE.HKL.
    if (static_cast<std::size_t>(o.remove) > unique.size() || o.remove > 4985)
        fail("remove= MUST NOT EXCEED THE UNIQUE REFLECTIONS OR 4985");
    const reflection_symmetry sym(*e.group);
    const std::vector<std::size_t> order = shuffled(unique.size(), e.options.seed, tag_remove);
    for (int c = 0; c < o.remove; ++c) {
        // The leading entries of a permutation are distinct, so no unique reflection is chosen
        // twice, and a larger `remove` with the same data only extends the list.
        unique_reflection& u = unique[order[static_cast<std::size_t>(c)]];
        u.removed = true;
        // An equivalent h R (row vector times rotation), or its Friedel mate.
        const auto n = static_cast<std::int64_t>(order[static_cast<std::size_t>(c)]);
        const std::size_t pick = std::min(sym.rotations.size() - 1,
                                          static_cast<std::size_t>(hashed_uniform(e.options.seed, tag_remove, n) *
                                                                   static_cast<double>(sym.rotations.size())));
        const std::array<int, 9>& r = sym.rotations[pick];
        const int sign = hashed_uniform(e.options.seed, tag_remove, n, 1) < 0.5 ? -1 : 1;
        const miller_index& h = u.hkl;
        // The rotation is stored row by row, so each new index sums down a column. With r = (0 -1
        // 0, 1 -1 0, 0 0 1), the indices (1, 2, 3) become (2, -3, 3), or (-2, 3, -3) with the sign
        // -1.
        lines.push_back({sign * (h[0] * r[0] + h[1] * r[3] + h[2] * r[6]), sign * (h[0] * r[1] + h[1] * r[4] + h[2] * r[7]),
                         sign * (h[0] * r[2] + h[1] * r[5] + h[2] * r[8])});
    }
    // Carries the flags over to the observations, including those equivalents whose indices differ
    // from the written line.
    for (synthetic_observation& b : observations) b.removed = unique[b.unique].removed;
    return lines;
}

std::string remove_text(std::span<const miller_index> lines)
{
    static const fortran_format line("(3I6)");
    std::string s;
    for (const miller_index& h : lines) {
        line.append(s, h[0], h[1], h[2]);
        s += '\n';
    }
    return s;
}

void set_reference_values(const experiment& e, const reflection_file_options& o, std::vector<unique_reflection>& unique)
{
    const simulation_options& so = e.options;
    for (unique_reflection& u : unique) {
        const double scale = o.reference_k * std::exp(-o.reference_b * u.s / 2);
        const double mean = so.mean_intensity * std::exp(-so.wilson_b * u.s / 2);
        u.reference = scale * u.intensity;
        // The share of the mean keeps sigma above zero for a reflection of zero intensity, given
        // positive noise, scale and mean. For scale 2, intensity 100, mean 1000 and noise 0.05,
        // the reference is 200 and sigma 0.05 * 2 * (100 + 100) = 20.
        u.reference_sigma = o.reference_noise * scale * (u.intensity + mean / 10);
    }
}

std::string reference_text(const experiment& e, const reflection_file_options& o,
                           std::span<const unique_reflection> unique)
{
    static const fortran_format normal("(3I6,2ES14.4)");
    static const fortran_format anomal("(3I6,4ES14.4)");
    static const fortran_format qem_ascii("(3I6,2ES11.3)");
    const simulation_options& so = e.options;
    const auto drawn = [&](std::size_t i, std::int64_t parity, double sigma) {
        // Noise depends on the reflection's position in the list and the parity, not on the file
        // type, so the two single-intensity types draw the same deviates. With noise off, both
        // parities print the same expected value.
        const double noise = so.noise ? hashed_normal(so.seed, tag_reference, static_cast<std::int64_t>(i), parity) : 0.0;
        return unique[i].reference + sigma * noise;
    };

    std::string s;
    if (o.reference == reference_type::qem_ascii) {
        s += "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE \n";
        s += "!OUTPUT_FILE=QEM_ASCII.HKL        DATE=01-Jan-2025\n";
        s += "!Generated by qem_simulate_hkl   (VERSION synthetic reference data set)\n";
        fortran_format("('!SPACE_GROUP_NUMBER=',I5)").append(s, so.space_group);
        s += '\n';
        fortran_format("('!UNIT_CELL_CONSTANTS=',3F10.3,3F8.3)")
            .append(s, e.cell[0], e.cell[1], e.cell[2], e.cell[3], e.cell[4], e.cell[5]);
        s += "\n!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=5\n"
             "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
             "!END_OF_HEADER\n";
    }
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const miller_index& h = unique[i].hkl;
        const double sigma = unique[i].reference_sigma;
        if (o.reference == reference_type::anomal) {
            // For sigma 20 each parity gets 28.28, and averaging the two brings it back to 20.
            const double parity_sigma = std::sqrt(2.0) * sigma;
            anomal.append(s, h[0], h[1], h[2], drawn(i, 0, parity_sigma), parity_sigma, drawn(i, 1, parity_sigma),
                          parity_sigma);
        } else {
            const fortran_format& line = o.reference == reference_type::normal ? normal : qem_ascii;
            line.append(s, h[0], h[1], h[2], drawn(i, 0, sigma), sigma);
        }
        s += '\n';
    }
    if (o.reference == reference_type::qem_ascii) s += "!END_OF_DATA\n";
    return s;
}

std::string correction_qem_inp_text(const experiment& e, const reflection_file_options& o)
{
    const simulation_options& so = e.options;
    std::string s;
    s += "! QEM.INP of the correction step on a synthetic VIVOVADOD.HKL (seed " + std::to_string(so.seed) +
         "); the true values are in " + so.truth_name + ".\n";
    s += "JOB= VODIDAZ\n";
    s += "NAME_TEMPLATE_OF_DATA_FRAMES= " + so.name_template + " CBF\n";
    // The last frame is inclusive: a start of 5 with 10 frames gives 5 14.
    s += "DATA_RANGE= " + std::to_string(so.starting_frame) + " " + std::to_string(so.starting_frame + so.frames - 1) + "\n";
    s += qem_inp_rotation_lines(e);
    s += "AIR= " + real_text(o.air) + "\n";
    s += "SILICON= " + real_text(o.silicon) + "\n";
    s += "SENSOR_THICKNESS= " + real_text(o.sensor_thickness) + "\n";
    // Removal lines refer to symmetry equivalents, so a REMOVE.HKL brings in the space group even
    // when the option to state it is off.
    if (so.state_space_group || o.remove > 0) s += qem_inp_space_group_lines(e);
    s += qem_inp_detector_lines(e);
    s += qem_inp_detector_position_lines(e);
    if (o.reference != reference_type::none) s += "REFERENCE_DATA_SET= " + o.reference_name + "\n";
    return s;
}

}  // namespace qem::generator
