// The crystal solution and geometry of the VAZADU step, and the refinement and indexing calls.
#include "indexing/vazadu_solution.hpp"

#include <algorithm>

#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace qem::indexing {

// The pixel angle is both stored in `g` and returned, so refine_solution can ignore the return
// value. Run this after each change to `g.experiment` or to the segment descriptions:
// select_indexing_spots reads the segment vectors a, b and c directly and would otherwise work
// with the old detector position.
float update_segment_geometry(vazadu_geometry& g)
{
    g.pixel_angle = toolkit::place_segments(g.experiment, g.segments);
    return g.pixel_angle;
}

toolkit::matrix3 reciprocal_basis(const crystal_solution& s)
{
    const toolkit::cell_basis b = toolkit::standard_basis(s.reciprocal_cell);
    toolkit::matrix3 a{};
    // Matrices are stored column by column, so U(i,m) is `orientation[i + 3 * m]` and component i
    // of reciprocal axis c lands in `a[3 * c + i]`. For example a[3], the x component of b*, is
    // U[0]*b[3] + U[3]*b[4] + U[6]*b[5].
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) {
            float v = 0;
            for (int m = 0; m < 3; ++m) v += s.orientation[i + 3 * m] * b[3 * c + m];
            a[3 * c + i] = v;
        }
    return a;
}

toolkit::inverted_matrix direct_axes(const crystal_solution& s) { return toolkit::invert_matrix(reciprocal_basis(s)); }

toolkit::cell_basis direct_axes_rows(const toolkit::matrix3& inverse)
{
    toolkit::cell_basis rows{};
    // The inverse is also stored by columns, so an axis has to be gathered with stride 3: the b
    // axis, rows[3] to rows[5], comes from inverse[1], inverse[4] and inverse[7].
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x) rows[3 * i + x] = inverse[3 * x + i];
    return rows;
}

toolkit::pixel_position direct_beam(const vazadu_geometry& g)
{
    return toolkit::direct_beam_position(g.experiment.qx, g.experiment.qy, g.experiment.distance,
                                         g.experiment.detector_axes, g.experiment.orgx, g.experiment.orgy,
                                         g.experiment.incident_beam);
}

void vazadu_spots::clear()
{
    // Two loops are needed because the float and the 16-bit columns are different vector types. A
    // new column belongs in clear, reserve and push_back alike, since size() looks at `x` alone
    // and relies on equal lengths.
    for (auto* v : {&x, &y, &phi, &key}) v->clear();
    for (auto* v : {&segment, &h, &k, &l}) v->clear();
}

void vazadu_spots::reserve(std::size_t n)
{
    for (auto* v : {&x, &y, &phi, &key}) v->reserve(n);
    for (auto* v : {&segment, &h, &k, &l}) v->reserve(n);
}

void vazadu_spots::push_back(float xv, float yv, float phiv, float keyv, std::int16_t seg)
{
    x.push_back(xv);
    y.push_back(yv);
    phi.push_back(phiv);
    key.push_back(keyv);
    segment.push_back(seg);
    // A new spot starts as 0 0 0, the mark for "not indexed", which also keeps the index columns
    // as long as the others.
    h.push_back(0);
    k.push_back(0);
    l.push_back(0);
}

void vazadu_spots::clear_indices()
{
    for (auto* v : {&h, &k, &l}) std::fill(v->begin(), v->end(), std::int16_t{0});
}

toolkit::refinement_result refine_solution(std::string_view job, std::span<const std::string> segment_jobs,
                                           std::int32_t crystal_system, const toolkit::reindex_matrix& reindex,
                                           vazadu_spots& spots, std::size_t count, vazadu_geometry& g,
                                           crystal_solution& s, bool cell_deviation)
{
    // The spans below are built from raw pointers and `count`, with no bounds check of their own,
    // so a larger count would read past the columns.
    QEM_CHECK(count <= spots.size(), "ASSERTION #1 IN REFINE_SOLUTION");
    toolkit::refinement_settings settings;
    settings.iteration_limit = 50;
    settings.min_segment_observations = g.min_reflections_per_segment;
    settings.crystal_system = crystal_system;
    settings.qx = g.experiment.qx;
    settings.qy = g.experiment.qy;
    settings.reidx = reindex;
    settings.sigma = g.mosaicity;
    settings.phi0 = g.phi0;
    settings.delta_phi = g.experiment.oscillation_range;
    settings.cell_deviation = cell_deviation;

    // These are views into the columns of `spots`, not copies, and they are read-only: the
    // refinement cannot alter indices or positions through them.
    toolkit::refinement_observations obs;
    obs.h = std::span<const std::int16_t>(spots.h.data(), count);
    obs.k = std::span<const std::int16_t>(spots.k.data(), count);
    obs.l = std::span<const std::int16_t>(spots.l.data(), count);
    obs.segment = std::span<const std::int16_t>(spots.segment.data(), count);
    obs.x = std::span<const float>(spots.x.data(), count);
    obs.y = std::span<const float>(spots.y.data(), count);
    obs.phi = std::span<const float>(spots.phi.data(), count);

    // `geo` carries the starting values into the refinement and the refined ones out, while the
    // segments are handed over directly from `g`. The write-back below does not depend on the
    // outcome in `r`, so a caller that may want the former solution has to keep its own copy.
    toolkit::refinement_geometry geo{g.experiment, s.orientation, s.reciprocal_cell};
    const toolkit::refinement_result r =
        toolkit::refine_with_padded_job(fixed(job, 80), segment_jobs, settings, obs, geo, g.segments);
    g.experiment = geo.experiment;  // only the refined groups have changed
    s.orientation = geo.orientation;
    s.reciprocal_cell = geo.reciprocal_cell;
    // Has to follow the write-back, because the segments are placed from `g.experiment`.
    update_segment_geometry(g);
    return r;
}

toolkit::spot_indexing_result index_spots(const vazadu_geometry& g, const crystal_solution& s, std::int32_t centring,
                                          float max_error_spot, float max_error_spindle, vazadu_spots& spots,
                                          std::size_t count, bool ambiguous)
{
    QEM_CHECK(count <= spots.size(), "ASSERTION #1 IN INDEX_SPOTS");
    toolkit::spot_indexing_setup setup;
    setup.experiment = g.experiment;
    setup.phi0 = g.phi0;
    setup.orientation = s.orientation;
    setup.reciprocal_cell = s.reciprocal_cell;
    // The centring comes from the caller and is not derived from `s.space_group`, so the two have
    // to be kept consistent there.
    setup.centring = centring;
    setup.mosaicity = g.mosaicity;
    setup.max_position_error = max_error_spot;
    setup.max_angle_error = max_error_spindle;
    setup.index_ambiguous = ambiguous;

    toolkit::spot_columns columns;
    columns.x = std::span<const float>(spots.x.data(), count);
    columns.y = std::span<const float>(spots.y.data(), count);
    columns.phi = std::span<const float>(spots.phi.data(), count);
    columns.segment = std::span<const std::int16_t>(spots.segment.data(), count);
    toolkit::index_columns indices;
    // Only the index columns are passed as writable. The spans end at `count`, so spots beyond it
    // keep the indices they had.
    indices.h = std::span<std::int16_t>(spots.h.data(), count);
    indices.k = std::span<std::int16_t>(spots.k.data(), count);
    indices.l = std::span<std::int16_t>(spots.l.data(), count);
    return toolkit::index_spot_list(setup, g.segments, columns, indices);
}

}  // namespace qem::indexing
