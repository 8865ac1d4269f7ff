// The second lattice's spots over the main lattice's reflections.
#include "integration/second_lattice_overlaps.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "integration/group_integration.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

// A box of this many pixels or fewer holds no spot worth marking.
constexpr std::int32_t fewest_pixels = 5;

// The matrix whose rows are the three vectors of `b`.
toolkit::matrix3 rows_of(const toolkit::cell_basis& b)
{
    // The basis stores vector v in elements 3v to 3v+2, and the matrix is filled column by column,
    // so component i of vector v goes to element 3i+v: element 5 of the basis (vector 1, component
    // 2) lands in element 7.
    toolkit::matrix3 m{};
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t i = 0; i < 3; ++i) m[3 * i + v] = b[3 * v + i];
    return m;
}

}  // namespace

// Each second-lattice reflection passes three filters in turn: its predicted box must be large
// enough, enough of the box pixels must be usable, and a pixel's expected value must be high
// enough relative to the spot's peak. The buffers in `w` are overwritten for every reflection;
// only the mask and its list accumulate over the image.
void mark_second_lattice_spots(const integration_setup& setup, std::int32_t image, std::int32_t fr,
                               std::span<const std::int32_t> frame, overlap_workspace& w)
{
    const batch_pass_geometry& pass = setup.pass;
    const std::size_t npix = static_cast<std::size_t>(pass.nx) * static_cast<std::size_t>(pass.ny);
    if (w.mask.size() != npix) w.mask.assign(npix, 0);
    // Resetting just the listed pixels avoids sweeping the whole frame for each image. It has to
    // precede the clearing of the list, and both come before the early return below, so that an
    // image without second-lattice reflections doesn't inherit the marks of the previous one.
    for (std::size_t k : w.marked) w.mask[k] = 0;
    w.marked.clear();
    const lattice_reflections& second = setup.second;
    // Index and geometry records are read in parallel by position, so the shorter list sets the
    // limit.
    const std::size_t count = std::min(second.index.size(), second.geometry.size());
    if (count == 0 || !setup.tables) return;
    const spatial_corrections corrections = setup.tables->corrections();
    const std::int32_t gw = corrections.grid.width;
    // The tracking needs room for the box's two row limits plus a first and last pixel for each of
    // up to ny rows.
    w.rows.resize(2 * (static_cast<std::size_t>(pass.ny) + 1));

    for (std::size_t r = 0; r < count; ++r) {
        const batch_reflection_index& ri = second.index[r];
        if (!integrable_on_image(setup, ri, image)) continue;
        // Segment numbers count from 1, hence the subtraction.
        const toolkit::segment_geometry_record& seg = pass.segments[static_cast<std::size_t>(ri.segment - 1)];
        const part_track pt = track_part(pass, second.basis, toolkit::identity_matrix3, toolkit::identity_matrix3,
                                         second.geometry[r].z, ri, fr, setup.delta_b, corrections, frame, w.rows);
        const track_result& t = pt.t;
        if (t.npix <= fewest_pixels) continue;
        const profile_box box = box_of_rows(w.rows, pass.nx);
        box_geometry(corrections, seg, t, box, w.profile.geometry);

        // The box pixels a reflection's profile may take, as the main lattice's parts take them.
        w.raw.clear();
        const std::size_t box_width = static_cast<std::size_t>(box.x_last - box.x_first + 1);
        for (std::int32_t y = box.y_first; y <= box.y_last; ++y) {
            // Entries 0 and 1 hold the box's row limits, so the pixel pairs start at entry 2. With
            // a box starting at row 40, row 42 has its first and last pixel in entries 6 and 7.
            const std::size_t row = 2 + 2 * static_cast<std::size_t>(y - box.y_first);
            const std::int32_t first = w.rows[row], last = w.rows[row + 1];
            const pixel_view* view = w.profile.geometry.data() + static_cast<std::size_t>(y - box.y_first) * box_width;
            // An empty row inside the box has its first pixel beyond its last, so this loop skips
            // it without a special case.
            for (std::int32_t x = first; x <= last; ++x) {
                if (frame[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(pass.nx) +
                          static_cast<std::size_t>(x - 1)] < 0)
                    continue;
                if (!corrections.valid_at(static_cast<std::size_t>(pixels::grid_point(x, y, gw)))) continue;
                // Written as a negation so that a NaN length is rejected too.
                if (!(view[x - box.x_first].len > 0)) continue;
                w.raw.push_back({x, y});
            }
        }
        // The test is repeated because the box count was taken before the filters above removed
        // pixels.
        if (w.raw.size() <= static_cast<std::size_t>(fewest_pixels)) continue;
        w.expected.resize(w.raw.size());
        w.coordinates.resize(w.raw.size());

        const expected_profile_request request = part_profile_request(setup, corrections, seg, pt, box, ri.position);
        const float status = compute_expected_profile(request, w.raw, w.expected, w.coordinates, w.profile);
        if (!(status > 0)) continue;
        // Starting from 0 means a profile without a positive value leaves the threshold at 0,
        // which none of its pixels exceeds, so nothing is marked. With a largest value of 0.04,
        // pixels above 0.004 are marked.
        float top = 0;
        for (std::size_t p = 0; p < w.raw.size(); ++p) top = std::max(top, w.expected[p]);
        for (std::size_t p = 0; p < w.raw.size(); ++p) {
            if (!(w.expected[p] > second_spot_share * top)) continue;
            const std::size_t k = static_cast<std::size_t>(w.raw[p][1] - 1) * static_cast<std::size_t>(pass.nx) +
                                  static_cast<std::size_t>(w.raw[p][0] - 1);
            // Spots of neighbouring reflections can share pixels; this keeps each pixel in the
            // list once.
            if (w.mask[k] != 0) continue;
            w.mask[k] = 1;
            w.marked.push_back(k);
        }
    }
}

float covered_profile_share(std::span<const std::array<std::int32_t, 2>> raw, std::span<const float> expected,
                            std::span<const std::uint8_t> mask, std::int32_t nx, std::span<std::uint8_t> covered)
{
    double all = 0, under = 0;
    // Entries of `covered` beyond the shortest of the three spans are left unchanged.
    const std::size_t n = std::min({raw.size(), expected.size(), covered.size()});
    for (std::size_t p = 0; p < n; ++p) {
        // Raw positions count from 1: x = 3, y = 2 on a frame 100 wide is element 102. An index
        // beyond the mask counts as uncovered, so an empty mask covers nothing.
        const std::size_t k = static_cast<std::size_t>(raw[p][1] - 1) * static_cast<std::size_t>(nx) +
                              static_cast<std::size_t>(raw[p][0] - 1);
        covered[p] = k < mask.size() && mask[k] != 0 ? 1 : 0;
        // A negative or NaN value adds to neither sum, though its pixel is still flagged. Values
        // 4, 3, -1, 1 with the middle two under the mask give 3 / 8 = 0.375.
        const double e = expected[p] > 0 ? expected[p] : 0.0;
        all += e;
        if (covered[p] != 0) under += e;
    }
    return all > 0 ? static_cast<float>(under / all) : 0.0f;
}

toolkit::matrix3 second_lattice_transform(const formats::second_lattice_axes& l)
{
    // With the axes as rows of A and A2, the reciprocal bases are their inverses up to a common
    // scale, so T = B^-1 B2 = A A2^-1 and the scale cancels. Second axes twice as long as the main
    // ones give half the identity. The second axes must span a volume, which second_lattice_of
    // checks before calling this.
    return toolkit::mat_mul(rows_of(l.main_axes), toolkit::invert_matrix(rows_of(l.axes)).inverse);
}

second_lattice_use second_lattice_of(const formats::second_lattice_file_result& file,
                                     const toolkit::cell_basis& xparm_axes)
{
    second_lattice_use use;
    const std::string name(formats::second_lattice_file_name);
    // Fills the report lines of the captured result and returns a copy of it; the transform stays
    // unset, which is how a caller sees that no second lattice is in use.
    const auto ignored = [&use, &name](std::string_view reason) {
        use.lines = {"", " " + name + " IS IGNORED: " + std::string(reason), ""};
        return use;
    };
    switch (file.status) {
    case formats::second_lattice_file_status::absent:
        return use;
    case formats::second_lattice_file_status::no_marker:
    case formats::second_lattice_file_status::unreadable:
        return ignored("IT CANNOT BE READ.");
    case formats::second_lattice_file_status::incomplete:
        return ignored("IT ENDS INSIDE ITS LAST NUMBER, CUT SHORT.");
    case formats::second_lattice_file_status::dangling:
        return ignored("IT IS A LINK TO A FILE THAT DOES NOT EXIST.");
    case formats::second_lattice_file_status::ok:
        break;
    }
    // Checked before the second lattice is judged, because the transform is relative to the file's
    // main axes and would be meaningless applied to another lattice's basis.
    if (!formats::same_main_lattice(file.lattice, xparm_axes))
        return ignored("ITS MAIN LATTICE IS NOT THE LATTICE OF XPARM.QEM.");
    const formats::second_lattice_judgement judged = formats::judge_second_lattice(file.lattice);
    switch (judged.doubt) {
    case formats::second_lattice_doubt::singular:
        return ignored("THE AXES OF ITS SECOND LATTICE SPAN NO VOLUME.");
    case formats::second_lattice_doubt::unlike: {
        static const toolkit::fortran_format second("(3X,'SECOND LATTICE AXES (ANGSTROM)',3ES11.3,'   VOLUME',ES11.3)");
        static const toolkit::fortran_format main("(3X,'MAIN LATTICE AXES (ANGSTROM)',2X,3ES11.3,'   VOLUME',ES11.3)");
        static const toolkit::fortran_format range(
            "(3X,'TAKEN ARE AXES FROM',F5.2,' x ITS SHORTEST TO',F5.2,' x ITS LONGEST AXIS, A VOLUME FROM',F6.3,"
            "' TO',F5.2,' x ITS OWN.')");
        // Called for the lines it stores; the returned copy is dropped because more lines follow.
        ignored("ITS SECOND LATTICE IS UNLIKE THE MAIN LATTICE.");
        // Inserted ahead of the closing blank line, so the figures stand directly below the
        // reason.
        use.lines.insert(use.lines.end() - 1,
                         {second(judged.lengths[0], judged.lengths[1], judged.lengths[2], judged.volume),
                          main(judged.main_lengths[0], judged.main_lengths[1], judged.main_lengths[2],
                               judged.main_volume),
                          range(formats::shortest_second_axis, formats::longest_second_axis,
                                formats::smallest_second_volume, formats::largest_second_volume)});
        return use;
    }
    case formats::second_lattice_doubt::main_lattice:
        return ignored("ITS SECOND LATTICE IS THE MAIN LATTICE, OR A SUPERCELL OR SUBCELL OF IT.");
    case formats::second_lattice_doubt::none:
        break;
    }
    // The opposite vectors of a left-handed basis are a right-handed basis of the same lattice,
    // which the prediction needs.
    formats::second_lattice_axes lattice = file.lattice;
    // Reversing all three vectors flips the sign of the determinant, and hence the handedness. It
    // must precede the transform, which is computed from these axes.
    if (judged.left_handed)
        for (float& v : lattice.axes) v = -v;
    use.transform = second_lattice_transform(lattice);
    use.lines = {"", " THE SPOTS OF THE SECOND LATTICE OF " + name + " ARE LEFT OUT OF THE REFLECTIONS THEY OVERLAP.",
                 ""};
    return use;
}

std::string format_overlap_counts(const overlap_counts& c)
{
    static const toolkit::fortran_format line(
        "(I9,' REFLECTION PARTS LOSE',I10,' PIXELS UNDER SPOTS OF THE SECOND LATTICE,',I8,' ARE LEFT OUT')");
    return line(c.parts, c.pixels, c.left_out);
}

}  // namespace qem::integration
