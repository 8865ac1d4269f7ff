// Test support: a readable dump of every field of a job_parameter_set, compared with golden files.
#pragma once

#include <sstream>
#include <string>

#include "control/job_parameter_set.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::control::testing {

namespace detail {
// Turns a parameter set into text, in a fixed order, so that one comparison with a golden file
// covers all the fields listed. The dump function owns the stream and sets its precision; the put
// overloads choose the layout from the type of a field, and a macro supplies its name as the
// label. Lists of structures are written by loops of their own. Because the text is compared as it
// stands, a change of label, order or spacing here also changes what the golden files must
// contain.
template <typename T>
void put(std::ostringstream& o, const char* name, const T& v)
{
    o << name << " = " << v << '\n';
}
// Trailing blanks are cut from the text shown, but the length in parentheses is that of the whole
// string, so a change of padding still shows: "CELL" padded to six characters gives [CELL] (6).
inline void put(std::ostringstream& o, const char* name, const std::string& v)
{
    o << name << " = [" << rtrim(v) << "] (" << v.size() << ")\n";
}
inline void put(std::ostringstream& o, const char* name, float v)
{
    o << name << " = " << v << '\n';
}
// Chosen before the general template because it is more specialised. Without it an array field
// would not compile, as std::array has no output operator.
template <typename T, std::size_t N>
void put(std::ostringstream& o, const char* name, const std::array<T, N>& v)
{
    // No blank after the sign, since each element writes its own in front.
    o << name << " =";
    for (const T& x : v) o << ' ' << x;
    o << '\n';
}
}  // namespace detail

// The plug-in is passed as well because the library name is kept there and not in the set.
inline std::string dump(const job_parameter_set& s, const frames::data_plugin& plugin)
{
    std::ostringstream o;
    // Nine significant digits are enough to tell any two different floats apart; 0.1f appears as
    // 0.100000001. The setting holds for everything written to this stream.
    o.precision(9);
    using detail::put;
// The label is the spelling of the member, so renaming a field changes the dump. A new field is
// compared only once it has been added to the list below.
#define QEM_DUMP(field) put(o, #field, s.field)
    QEM_DUMP(cluster_node_count); QEM_DUMP(cluster_nodes); QEM_DUMP(job);
    QEM_DUMP(maximum_number_of_processors); QEM_DUMP(maximum_number_of_jobs); QEM_DUMP(seconds);
    QEM_DUMP(number_of_images_in_cache); QEM_DUMP(name_template); QEM_DUMP(format_name);
    // A library that was not set gets a marker of its own, which keeps it apart from one set to an
    // empty text.
    o << "library = " << plugin.library.value_or("<not set>") << '\n';
    QEM_DUMP(data_range_first); QEM_DUMP(data_range_last);
    // One line for each entry, in stored order; an empty list leaves no line at all.
    for (const auto& e : s.exclude_data_range) o << "exclude_data_range = " << e.first << ' ' << e.last << '\n';
    for (const auto& e : s.data_range_fixed_scale_factor)
        o << "data_range_fixed_scale_factor = " << e.first << ' ' << e.last << ' ' << e.factor << '\n';
    QEM_DUMP(test); QEM_DUMP(space_group_number); QEM_DUMP(unit_cell_constants); QEM_DUMP(cell_axes);
    QEM_DUMP(rotation_axis); QEM_DUMP(oscillation_range); QEM_DUMP(starting_angle); QEM_DUMP(starting_frame);
    QEM_DUMP(x_ray_wavelength); QEM_DUMP(incident_beam_direction); QEM_DUMP(fraction_of_polarization);
    QEM_DUMP(polarization_plane_normal); QEM_DUMP(air);
    QEM_DUMP(detector); QEM_DUMP(nx); QEM_DUMP(ny); QEM_DUMP(qx); QEM_DUMP(qy);
    QEM_DUMP(minimum_valid_pixel_value); QEM_DUMP(overload); QEM_DUMP(silicon); QEM_DUMP(sensor_thickness);
    QEM_DUMP(detector_axes); QEM_DUMP(orgx); QEM_DUMP(orgy); QEM_DUMP(detector_distance);
    QEM_DUMP(default_refine_segment); QEM_DUMP(minimum_number_of_reflections_per_segment);
    // Segments are numbered from 1, as in the messages about overlapping segments.
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        const auto& g = s.segments[i];
        o << "segment " << i + 1 << " window =";
        for (int v : g.window) o << ' ' << v;
        // The line break comes first because the loop before it leaves its line open; the same
        // holds for the axes below.
        o << "\nsegment " << i + 1 << " axes =";
        for (float v : g.axes) o << ' ' << v;
        o << "\nsegment " << i + 1 << " orgx orgy distance = " << g.orgx << ' ' << g.orgy << ' ' << g.distance;
        o << "\nsegment " << i + 1 << " refine = [" << rtrim(g.refine) << "]\n";
    }
    QEM_DUMP(x_geo_corr); QEM_DUMP(y_geo_corr); QEM_DUMP(brass_plate_image); QEM_DUMP(hole_distance);
    QEM_DUMP(mxhole); QEM_DUMP(mnhole); QEM_DUMP(roff); QEM_DUMP(toff); QEM_DUMP(stoe_calibration_parameters);
    QEM_DUMP(background_range_first); QEM_DUMP(background_range_last); QEM_DUMP(dark_current_image);
    QEM_DUMP(gain); QEM_DUMP(offset); QEM_DUMP(trusted_region);
    // These entries go to put directly, since the macro can only name a member of the set. The
    // label is the same for each entry, so only the order of the lines tells them apart.
    for (const auto& e : s.untrusted_ellipse) put(o, "untrusted_ellipse", e);
    for (const auto& e : s.untrusted_rectangle) put(o, "untrusted_rectangle", e);
    for (const auto& e : s.untrusted_quadrilateral) put(o, "untrusted_quadrilateral", e);
    QEM_DUMP(nbx); QEM_DUMP(nby);
    for (const auto& e : s.spot_range) o << "spot_range = " << e.first << ' ' << e.last << '\n';
    QEM_DUMP(minimum_number_of_pixels_in_a_spot); QEM_DUMP(spot_maximum_centroid);
    QEM_DUMP(maximum_number_of_strong_pixels); QEM_DUMP(refine_vazadu); QEM_DUMP(index_error);
    QEM_DUMP(index_magnitude); QEM_DUMP(index_quality); QEM_DUMP(rgrid); QEM_DUMP(sepmin); QEM_DUMP(cluster_radius);
    QEM_DUMP(merge_tree); QEM_DUMP(minimum_fraction_of_indexed_spots); QEM_DUMP(index_origin);
    QEM_DUMP(value_range_for_trusted_detector_pixels); QEM_DUMP(starting_angles_of_spindle_rotation);
    QEM_DUMP(total_spindle_rotation_ranges);
    QEM_DUMP(refine_vivovadod); QEM_DUMP(delphi); QEM_DUMP(beam_divergence); QEM_DUMP(beam_divergence_esd);
    QEM_DUMP(reflecting_range); QEM_DUMP(reflecting_range_esd); QEM_DUMP(profile_grid_alpha_beta);
    QEM_DUMP(profile_grid_gamma); QEM_DUMP(relrad); QEM_DUMP(relbet); QEM_DUMP(minpk); QEM_DUMP(cut);
    QEM_DUMP(profile_fitting); QEM_DUMP(signal_pixel); QEM_DUMP(background_pixel);
    // The two limits are printed in the order in which they are stored, without sorting, so
    // swapped limits show up as a difference.
    for (const auto& e : s.exclude_resolution_range) o << "exclude_resolution_range = " << e.first << ' ' << e.second << '\n';
    QEM_DUMP(maximum_image_gap_for_adding_partials); QEM_DUMP(minimum_zeta); QEM_DUMP(show_image_number);
    QEM_DUMP(reference_data_set); QEM_DUMP(fit_b_factor_to_reference_data_set); QEM_DUMP(refine_vodidaz);
    QEM_DUMP(resolution_shell_count); QEM_DUMP(resolution_shells); QEM_DUMP(include_resolution_range);
    QEM_DUMP(maximum_error_of_spot_position); QEM_DUMP(maximum_error_of_spindle_position);
    QEM_DUMP(test_resolution_range); QEM_DUMP(max_cell_axis_error); QEM_DUMP(max_cell_angle_error);
    QEM_DUMP(min_rfl_rmeas); QEM_DUMP(max_fac_rmeas); QEM_DUMP(reidx); QEM_DUMP(patch_shutter_problem);
    QEM_DUMP(reflections_per_correction_factor); QEM_DUMP(nbatch); QEM_DUMP(batchsize); QEM_DUMP(snrc);
    QEM_DUMP(minimum_i_over_sigma); QEM_DUMP(wfac1); QEM_DUMP(corrections); QEM_DUMP(friedels_law);
    QEM_DUMP(strict_absorption_correction); QEM_DUMP(reject_alien);
#undef QEM_DUMP
    return o.str();
}

}  // namespace qem::control::testing
