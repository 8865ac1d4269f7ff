// qem_par's VAZADU step.
#include "indexing/vazadu_step.hpp"

#include "control/input_geometry.hpp"
#include "toolkit/text.hpp"

namespace qem::indexing {

// Copies values without checking them, so the set has to be complete beforehand; it is left
// unchanged.
vazadu_arguments vazadu_arguments_from(const control::job_parameter_set& set, std::string_view full_version)
{
    vazadu_arguments a;
    a.version = fixed(full_version, 40);
    a.geometry = control::input_geometry(set);
    // One text per segment, in the order of the set, so that positions match the segment numbers.
    for (const control::segment_description& s : set.segments) a.segment_refine.push_back(fixed(s.refine, control::text80));
    a.min_reflections_per_segment = set.minimum_number_of_reflections_per_segment;
    a.reflecting_range_esd = set.reflecting_range_esd;
    a.trusted_inner = set.trusted_region[0];
    a.trusted_outer = set.trusted_region[1];
    a.include_resolution = set.include_resolution_range;
    // The order within a pair matters: select_indexing_spots takes the first value as the larger
    // spacing, and a reversed pair would exclude nothing.
    for (const control::resolution_range& r : set.exclude_resolution_range) a.exclude_resolution.push_back({r.first, r.second});
    // With no entry here in_spot_range rejects every spot.
    for (const control::frame_pair& r : set.spot_range) a.spot_ranges.push_back({r.first, r.last});
    a.name_template = fixed(set.name_template, control::text512);
    a.refine = fixed(set.refine_vazadu, control::text80);
    a.index_origin = set.index_origin;
    a.min_fraction_indexed = set.minimum_fraction_of_indexed_spots;
    a.max_error_spot = set.maximum_error_of_spot_position;
    a.max_error_spindle = set.maximum_error_of_spindle_position;
    a.index_error = set.index_error;
    a.index_magnitude = set.index_magnitude;
    a.index_quality = set.index_quality;
    a.merge_tree = set.merge_tree;
    a.rgrid = set.rgrid;
    a.sepmin = set.sepmin;
    a.cluster_radius = set.cluster_radius;
    // The flags travel with the numbers because a value alone does not show whether it was given.
    a.sepmin_given = set.sepmin_given;
    a.cluster_radius_given = set.cluster_radius_given;
    a.max_cell_axis_error = set.max_cell_axis_error;
    a.max_cell_angle_error = set.max_cell_angle_error;
    return a;
}

// The arguments are a temporary that lives until vazadu returns.
void run_vazadu_step(control::run_context& ctx) { vazadu(vazadu_arguments_from(ctx.set, ctx.full_version)); }

}  // namespace qem::indexing
