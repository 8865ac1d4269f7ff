// The values of QEM.INP after reading and completion: one field or group of fields per
// keyword, the entries of the repeatable keywords, and their capacities.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/text.hpp"

namespace qem::control {

// Lengths of the fixed-length text fields.
inline constexpr std::size_t text80 = 80;
inline constexpr std::size_t text512 = 512;
inline constexpr std::size_t node_list_length = 2048;
inline constexpr int resolution_shell_capacity = 13;

// Logical values are held as 0 (false) and -1 (true).
inline constexpr std::int32_t logical_true = -1;
inline constexpr std::int32_t logical_false = 0;

struct frame_pair {
    std::int32_t first = 0;
    std::int32_t last = 0;
};

struct scale_factor_entry {
    std::int32_t first = 0;
    std::int32_t last = 0;
    float factor = 1.0f;
};

struct resolution_range {
    float first = 0.0f;
    float second = 0.0f;
};

// Detector or segment axes: x axis, y axis and normal.
using axes3 = std::array<float, 9>;

struct segment_description {
    std::array<std::int32_t, 4> window{};     // x1, x2, y1, y2
    axes3 axes{};                             // in the detector frame
    float orgx = 0.0f, orgy = 0.0f, distance = 0.0f;
    std::string refine = fixed(" DEFAULT", text80);
};

// Capacities of the eight repeatable keywords, counted before reading.
struct keyword_counts {
    std::int32_t exclude_resolution_range = 0;
    std::int32_t untrusted_ellipse = 0;
    std::int32_t untrusted_rectangle = 0;
    std::int32_t untrusted_quadrilateral = 0;
    std::int32_t data_range_fixed_scale_factor = 0;
    std::int32_t segment = 0;
    std::int32_t spot_range = 0;
    std::int32_t exclude_data_range = 0;
};

struct job_parameter_set {
    keyword_counts capacity;  // the arrays below never hold more entries than these

    // Job control.
    std::int32_t cluster_node_count = 0;
    std::string cluster_nodes = fixed("", node_list_length);
    std::string job = fixed("", text80);
    std::int32_t maximum_number_of_processors = 0;
    std::int32_t maximum_number_of_jobs = 0;
    std::int32_t seconds = 0;
    std::int32_t number_of_images_in_cache = -1;

    // Frames.
    std::string name_template = fixed("", text512);
    std::string format_name = fixed("", 10);  // kept until the completion appends it to the template
    std::int32_t data_range_first = 0, data_range_last = -1;
    std::vector<frame_pair> exclude_data_range;
    std::vector<scale_factor_entry> data_range_fixed_scale_factor;
    std::int32_t test = 0;

    // Crystal and experiment.
    std::int32_t space_group_number = 0;
    std::array<float, 6> unit_cell_constants{};
    std::array<float, 9> cell_axes{};  // a x, b x, c x, a y, b y, c y, a z, b z, c z
    std::array<float, 3> rotation_axis{};
    float oscillation_range = 0.0f;
    float starting_angle = 0.0f;
    std::int32_t starting_frame = -32768;
    float x_ray_wavelength = -1.0f;
    std::array<float, 3> incident_beam_direction{};
    float fraction_of_polarization = 0.5f;
    std::array<float, 3> polarization_plane_normal{};
    float air = -1.0f;

    // Detector.
    std::string detector = fixed("UNKNOWN", text80);
    std::int32_t nx = 0, ny = 0;
    float qx = 0.0f, qy = 0.0f;
    std::int32_t minimum_valid_pixel_value = 0;
    std::int32_t overload = 0;
    float silicon = -1.0f;
    float sensor_thickness = 0.0f;
    axes3 detector_axes{};
    float orgx = -9999.9f, orgy = -9999.9f;
    float detector_distance = 0.0f;
    std::string default_refine_segment = fixed("", text80);
    std::int32_t minimum_number_of_reflections_per_segment = 50;
    std::vector<segment_description> segments;

    // Detector calibration, trusted region, spot finding, indexing and strategy.
    std::string x_geo_corr = fixed("", text512);
    std::string y_geo_corr = fixed("", text512);
    std::string brass_plate_image = fixed("", text512);
    float hole_distance = 0.0f;
    std::int32_t mxhole = 0, mnhole = 0;
    float roff = 0.0f, toff = 0.0f;
    std::array<float, 8> stoe_calibration_parameters{};
    std::int32_t background_range_first = 0, background_range_last = 0;
    std::string dark_current_image = fixed("", text512);
    float gain = -1.0f;
    float offset = 0.0f;
    std::array<float, 2> trusted_region{0.0f, 1.05f};
    std::vector<std::array<float, 4>> untrusted_ellipse;
    std::vector<std::array<float, 4>> untrusted_rectangle;
    std::vector<std::array<float, 8>> untrusted_quadrilateral;
    std::int32_t nbx = -1, nby = -1;
    std::vector<frame_pair> spot_range;
    std::int32_t minimum_number_of_pixels_in_a_spot = 6;
    float spot_maximum_centroid = 3.0f;
    std::int32_t maximum_number_of_strong_pixels = 1500000;
    std::string refine_vazadu = fixed(" BEAM ORIENTATION CELL AXIS", text80);
    float index_error = 0.05f;
    std::int32_t index_magnitude = 8;
    float index_quality = 0.8f;
    float rgrid = -1.0f;
    float sepmin = 7.0f;
    float cluster_radius = 3.5f;
    bool sepmin_given = false;          // by QEM.INP; VAZADU may lower only a default
    bool cluster_radius_given = false;
    float merge_tree = 0.2f;
    float minimum_fraction_of_indexed_spots = 0.5f;
    std::array<std::int32_t, 3> index_origin{};
    std::array<float, 2> value_range_for_trusted_detector_pixels{6000.0f, 30000.0f};
    std::array<float, 3> starting_angles_of_spindle_rotation{0.0f, 0.0f, -1.0f};  // from, to, step
    std::array<float, 3> total_spindle_rotation_ranges{0.0f, 0.0f, -1.0f};        // smallest, largest, step

    // Integration.
    std::string refine_vivovadod = fixed(" POSITION BEAM ORIENTATION ", text80);
    float delphi = 5.0f;
    bool delphi_given = false;  // by QEM.INP; batches of the default DELPHI= grow where they hold too few
    float beam_divergence = -1.0f;
    float beam_divergence_esd = -1.0f;
    float reflecting_range = -1.0f;
    float reflecting_range_esd = -1.0f;
    std::int32_t profile_grid_alpha_beta = 6;  // stored as (n - 1) / 2 for n grid points
    std::int32_t profile_grid_gamma = 4;
    float relrad = 5.0f;
    float relbet = 3.5f;
    float minpk = 75.0f;
    float cut = 2.0f;
    std::int32_t profile_fitting = logical_true;
    float signal_pixel = 3.0f;
    float background_pixel = 2.0f;
    std::vector<resolution_range> exclude_resolution_range;
    float maximum_image_gap_for_adding_partials = 5.0f;
    float minimum_zeta = 0.05f;
    std::int32_t show_image_number = 0;

    // Correction and scaling.
    std::string reference_data_set = fixed("", text512);
    std::string fit_b_factor_to_reference_data_set = "FALSE ";
    std::string refine_vodidaz = fixed(" ALL ", text80);
    std::int32_t resolution_shell_count = 0;
    std::array<float, resolution_shell_capacity> resolution_shells{};
    std::array<float, 2> include_resolution_range{20.0f, 0.0f};
    float maximum_error_of_spot_position = 3.0f;
    float maximum_error_of_spindle_position = 2.0f;
    std::array<float, 2> test_resolution_range{10.0f, 5.0f};
    float max_cell_axis_error = 0.03f;
    float max_cell_angle_error = 2.0f;
    std::int32_t min_rfl_rmeas = 50;
    float max_fac_rmeas = 2.0f;
    std::array<std::int32_t, 12> reidx{};
    std::string patch_shutter_problem = "FALSE";
    std::int32_t reflections_per_correction_factor = 50;
    std::array<std::int32_t, 2> nbatch{-1, -1};
    float batchsize = 5.0f;
    float snrc = 0.1f;
    float minimum_i_over_sigma = 3.0f;
    float wfac1 = 1.0f;
    std::string corrections = fixed(" ALL ", text80);
    std::int32_t friedels_law = logical_false;  // true when Friedel's law does not hold
    std::array<std::int32_t, 2> strict_absorption_correction{logical_false, logical_false};
    float reject_alien = 20.0f;

    // Counters of the segment keywords during one reading.
    struct segment_counters {
        std::int32_t x_axis = 0, y_axis = 0, orgx = 0, orgy = 0, distance = 0, last_refined = 0;
    } segment_read;
};

// True when the stored JOB= text names the step (with a blank on each side).
inline bool job_includes(const job_parameter_set& p, std::string_view step)
{
    std::string padded = " ";
    padded += step;
    padded += ' ';
    std::string job = p.job + " ";
    return job.find(padded) != std::string::npos;
}

}  // namespace qem::control
