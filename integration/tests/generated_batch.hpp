// Test support: a data set of the generator with its true geometry written as XPARM.QEM and
// read back, turned into the inputs of the batch prediction, and the generator's truth list.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/batch_reflections.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::testing {

// One row of the reflection list. The members are in a different order from the columns of the
// file, so read_generated_truth has to name each target.
struct truth_spot {
    std::array<int, 3> hkl{};
    double x = 0, y = 0, z = 0, zeta = 0;
    double intensity = 0;  // the true intensity
    double recorded = 0;   // photons on the frames of the data set
    int segment = 1;
};

// Header values are stored under the keyword with its trailing '=', so a lookup must include it,
// as in value("NX=").
struct generated_truth {
    std::map<std::string, std::vector<double>> keys;
    std::vector<truth_spot> spots;
    // Both at() calls throw std::out_of_range, so an absent keyword or too few values stops the
    // test instead of yielding a default.
    double value(const std::string& key, std::size_t i = 0) const { return keys.at(key).at(i); }
    toolkit::vec3 vector(const std::string& key, std::size_t first = 0) const
    {
        return {static_cast<float>(value(key, first)), static_cast<float>(value(key, first + 1)),
                static_cast<float>(value(key, first + 2))};
    }
};

// Reads in two phases: keyword lines until the one with NUMBER_OF_REFLECTIONS=, then one
// reflection per line. A file that cannot be opened gives an empty result, noticed only at the
// first lookup.
inline generated_truth read_generated_truth(const std::filesystem::path& path)
{
    generated_truth t;
    std::ifstream in(path);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        if (body) {
            truth_spot r;
            double skip = 0;
            // Thirteen columns are consumed in order; the fifth, sixth and eleventh are read only
            // to step over them.
            s >> r.hkl[0] >> r.hkl[1] >> r.hkl[2] >> r.intensity >> skip >> skip >> r.recorded >> r.x >> r.y >> r.z >> skip >>
                r.zeta >> r.segment;
            // A short or malformed row leaves the stream failed and is dropped without a message.
            if (s) t.spots.push_back(r);
            continue;
        }
        // The key starts empty on each line, so values belong to the last keyword before them on
        // the same line. "NX= 100 NY= 200" fills two entries.
        std::string word, key;
        while (s >> word) {
            if (word.back() == '=') {
                key = word;
                // Creates the entry even when no value follows. An existing entry is kept, so
                // repeated SEGMENT= lines append to one flat list.
                t.keys[key];
            } else {
                // A word that does not start with a number is stored as 0.
                t.keys[key].push_back(std::strtod(word.c_str(), nullptr));
            }
        }
        // Tests the last keyword of the line. The count itself is stored but not compared with the
        // number of rows read.
        body = key == "NUMBER_OF_REFLECTIONS=";
    }
    return t;
}

// The true geometry as the indexing step would have written it.
inline toolkit::diffraction_parameters true_parameters(const generated_truth& t)
{
    toolkit::diffraction_parameters p;
    p.starting_frame = static_cast<std::int32_t>(t.value("STARTING_FRAME="));
    p.starting_angle = static_cast<float>(t.value("STARTING_ANGLE="));
    p.oscillation_range = static_cast<float>(t.value("OSCILLATION_RANGE="));
    p.rotation_axis = t.vector("ROTATION_AXIS=");
    p.wavelength = static_cast<float>(t.value("X-RAY_WAVELENGTH="));
    const toolkit::vec3 beam = t.vector("INCIDENT_BEAM_DIRECTION=");
    // Dividing by length times wavelength gives the beam vector the length 1/wavelength. For beam
    // (0,0,2) and wavelength 0.5, n is 1 and the result has length 2. The beam must not be zero.
    const float n = std::sqrt(beam[0] * beam[0] + beam[1] * beam[1] + beam[2] * beam[2]) * p.wavelength;
    p.incident_beam = {beam[0] / n, beam[1] / n, beam[2] / n};
    p.space_group_number = 1;
    for (int i = 0; i < 6; ++i) p.cell[static_cast<std::size_t>(i)] = static_cast<float>(t.value("UNIT_CELL_CONSTANTS=", i));
    const char* axes[] = {"UNIT_CELL_A-AXIS=", "UNIT_CELL_B-AXIS=", "UNIT_CELL_C-AXIS="};
    // Axes are stored one after another: a in elements 0 to 2, b in 3 to 5, c in 6 to 8.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p.cell_axes[static_cast<std::size_t>(3 * i + j)] = static_cast<float>(t.value(axes[i], j));
    p.nx = static_cast<std::int32_t>(t.value("NX="));
    p.ny = static_cast<std::int32_t>(t.value("NY="));
    p.qx = static_cast<float>(t.value("QX="));
    p.qy = static_cast<float>(t.value("QY="));
    p.orgx = static_cast<float>(t.value("ORGX="));
    p.orgy = static_cast<float>(t.value("ORGY="));
    p.distance = static_cast<float>(t.value("DETECTOR_DISTANCE="));
    const toolkit::vec3 dx = t.vector("DIRECTION_OF_DETECTOR_X-AXIS="), dy = t.vector("DIRECTION_OF_DETECTOR_Y-AXIS=");
    // The third axis is x cross y and is not normalised, so it has unit length only if the two
    // given axes are perpendicular unit vectors.
    const toolkit::vec3 dn = toolkit::cross(dx, dy);
    p.detector_axes = {dx[0], dx[1], dx[2], dy[0], dy[1], dy[2], dn[0], dn[1], dn[2]};
    const std::vector<double>& seg = t.keys.at("SEGMENT=");
    // Each segment takes 13 values: four pixel limits, origin, distance and two axes. With 26
    // values the loop runs at 0 and 13; an incomplete group at the end is ignored.
    for (std::size_t s = 0; s + 13 <= seg.size(); s += 13) {
        toolkit::segment_parameters sp;
        sp.x1 = static_cast<std::int32_t>(seg[s]);
        sp.x2 = static_cast<std::int32_t>(seg[s + 1]);
        sp.y1 = static_cast<std::int32_t>(seg[s + 2]);
        sp.y2 = static_cast<std::int32_t>(seg[s + 3]);
        sp.orgx = static_cast<float>(seg[s + 4]);
        sp.orgy = static_cast<float>(seg[s + 5]);
        sp.distance = static_cast<float>(seg[s + 6]);
        const toolkit::vec3 a = {static_cast<float>(seg[s + 7]), static_cast<float>(seg[s + 8]), static_cast<float>(seg[s + 9])};
        const toolkit::vec3 b = {static_cast<float>(seg[s + 10]), static_cast<float>(seg[s + 11]), static_cast<float>(seg[s + 12])};
        const toolkit::vec3 c = toolkit::cross(a, b);
        sp.axes = {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
        p.segments.push_back(sp);
    }
    return p;
}

// The inputs of the batch prediction of one geometry, owning their storage.
struct batch_inputs {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<float> xc, yc, pos_x, pos_y;
    std::vector<std::int32_t> trusted;
    integration::prediction_geometry geometry;
    integration::spatial_corrections corrections;
    integration::profile_positions positions;

    explicit batch_inputs(const toolkit::diffraction_parameters& p)
    {
        // A failed expectation is recorded but construction goes on. This call fills segments,
        // which must happen before geometry.segments is set below.
        EXPECT_GT(toolkit::laboratory_segments(p, segments), 0);
        const formats::correction_grid grid = formats::make_correction_grid(p.nx, p.ny);
        // Zero tables, so the spatial corrections shift nothing.
        xc.assign(grid.size(), 0);
        yc.assign(grid.size(), 0);
        trusted.assign(static_cast<std::size_t>(p.nx) * static_cast<std::size_t>(p.ny), 0);
        // The nine profile positions of the job routine.
        pos_x.push_back(static_cast<float>(p.nx / 2));
        pos_y.push_back(static_cast<float>(p.ny / 2));
        // Eight positions around the centre in steps of about 45 degrees, on an ellipse if nx and
        // ny differ. For nx = 1000, k = 2 gives x = 500 + 372.678 = 872.678 at the middle height.
        for (int k = 2; k <= 9; ++k) {
            const float theta = static_cast<float>(k - 2) * 0.78539f;
            pos_x.push_back(static_cast<float>(p.nx / 2) + 0.372678f * static_cast<float>(p.nx) * std::cos(theta));
            pos_y.push_back(static_cast<float>(p.ny / 2) + 0.372678f * static_cast<float>(p.ny) * std::sin(theta));
        }
        // Twice the square of a sixth of the detector width: nx = 600 gives 20000.
        const float wx = 2 * (static_cast<float>(p.nx) / 6) * (static_cast<float>(p.nx) / 6);
        const float wy = 2 * (static_cast<float>(p.ny) / 6) * (static_cast<float>(p.ny) / 6);
        positions = {pos_x, pos_y, wx, wy};
        corrections = {grid, xc, yc};

        // Moves the starting angle back to frame 1. Starting frame 5 at 10 degrees with a range of
        // 0.5 gives 10 - 4 * 0.5 = 8.
        geometry.phi1 = p.starting_angle + static_cast<float>(1 - p.starting_frame) * p.oscillation_range;
        geometry.dphi = p.oscillation_range;
        geometry.rotation_axis = p.rotation_axis;
        geometry.s0 = p.incident_beam;
        const toolkit::vec3 a = {p.cell_axes[0], p.cell_axes[1], p.cell_axes[2]};
        const toolkit::vec3 b = {p.cell_axes[3], p.cell_axes[4], p.cell_axes[5]};
        const toolkit::vec3 c = {p.cell_axes[6], p.cell_axes[7], p.cell_axes[8]};
        const toolkit::vec3 bc = toolkit::cross(b, c);
        // The volume is signed, so a left-handed cell still gives a basis with a* . a = 1. There
        // is no factor 2 pi, which matches the beam length of 1/wavelength. Coplanar axes would
        // make it zero.
        const float volume = toolkit::dot(a, bc);
        const toolkit::vec3 ca = toolkit::cross(c, a), ab = toolkit::cross(a, b);
        for (int i = 0; i < 3; ++i) {
            geometry.reciprocal_basis[0][static_cast<std::size_t>(i)] = bc[static_cast<std::size_t>(i)] / volume;
            geometry.reciprocal_basis[1][static_cast<std::size_t>(i)] = ca[static_cast<std::size_t>(i)] / volume;
            geometry.reciprocal_basis[2][static_cast<std::size_t>(i)] = ab[static_cast<std::size_t>(i)] / volume;
        }
        geometry.nx = p.nx;
        geometry.ny = p.ny;
        geometry.qx = p.qx;
        geometry.qy = p.qy;
        geometry.segments = segments;
    }
    // Deleting the copy also suppresses the implicit move, so the geometry, corrections and
    // positions stay with the vectors they were built from.
    batch_inputs(const batch_inputs&) = delete;
    batch_inputs& operator=(const batch_inputs&) = delete;
};

// index and geometry run in parallel with count entries each, and stay empty when count is zero or
// negative.
struct batch_list {
    std::int32_t count = 0;
    std::vector<integration::batch_reflection_index> index;
    std::vector<integration::batch_reflection_geometry> geometry;
    std::vector<std::int32_t> per_image;
};

// Counts, then fills, as the batch processor calls the prediction.
inline batch_list predict_batch(const integration::batch_request& q, const batch_inputs& in)
{
    batch_list b;
    // A negative nimages is clamped, since its conversion to size_t would ask for a huge vector.
    b.per_image.assign(static_cast<std::size_t>(std::max(q.nimages, 0)), 0);
    // The empty output lists make this the counting pass; it fills only the counts per image.
    b.count = integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, {}, {},
                                                     b.per_image);
    // A zero or negative result is handed back unchanged for the caller to check.
    if (b.count <= 0) return b;
    b.index.resize(static_cast<std::size_t>(b.count));
    b.geometry.resize(static_cast<std::size_t>(b.count));
    // The second pass gets its own counts, so that both passes can be compared.
    std::vector<std::int32_t> again(b.per_image.size());
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, b.index,
                                                     b.geometry, again),
              b.count);
    EXPECT_EQ(again, b.per_image);
    return b;
}

}  // namespace qem::testing
