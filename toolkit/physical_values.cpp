// The physical limits of a geometry's values, checked in the order the geometry files hold them.
#include "toolkit/physical_values.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace qem::toolkit {

namespace {

// The test of the values against the physical limits, in file order; the first value that
// fails is named in the file's terms.
class physical_check {
public:
    const std::string& problem() const { return problem_; }

    // Segment values are named with their segment; 0 for the detector's own values.
    void set_segment(std::size_t number) { segment_ = number; }

    // Any value of magnitude up to `limit`.
    void within(std::string_view name, float v, double limit)
    {
        if (finite(name, "", v) && std::fabs(v) > limit) fail(name, "", v, "BEYOND +-" + limit_text(limit));
    }
    // A positive value within [lo, hi]; zero and below are for the step to judge.
    void positive_within(std::string_view name, float v, double lo, double hi)
    {
        if (finite(name, "", v) && v > 0 && (v < lo || v > hi))
            fail(name, "", v, "OUTSIDE " + limit_text(lo) + "..." + limit_text(hi));
    }
    // A positive length up to `limit`.
    void length(std::string_view name, float v, double limit)
    {
        if (finite(name, "", v) && v > limit) fail(name, "", v, "ABOVE " + limit_text(limit));
    }
    // A cell angle, within 0...180 degrees.
    void cell_angle(std::string_view name, float v)
    {
        if (finite(name, "", v) && (v < 0 || v > 180)) fail(name, "", v, "OUTSIDE 0...180");
    }
    // A direction: each component up to the component limit.
    void direction(std::string_view name, const float* v)
    {
        for (int i = 0; i < 3; ++i)
            if (finite(name, "COMPONENT ", v[i]) && std::fabs(v[i]) > physical_limits::component)
                fail(name, "COMPONENT ", v[i], "BEYOND +-" + limit_text(physical_limits::component));
    }
    // A cell axis: finite components, its length up to the cell-length limit.
    void cell_axis(std::string_view name, const float* v)
    {
        for (int i = 0; i < 3; ++i) finite(name, "COMPONENT ", v[i]);
        if (!problem_.empty()) return;
        const double l = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        if (l > physical_limits::cell_length)
            fail(name, "LENGTH ", static_cast<float>(l), "ABOVE " + limit_text(physical_limits::cell_length));
    }

private:
    bool finite(std::string_view name, std::string_view what, float v)
    {
        if (!problem_.empty()) return false;
        if (std::isfinite(v)) return true;
        fail(name, what, v, "NOT FINITE");
        return false;
    }
    void fail(std::string_view name, std::string_view what, float v, const std::string& reason)
    {
        if (!problem_.empty()) return;
        if (segment_ > 0) problem_ = "SEGMENT " + std::to_string(segment_) + ": ";
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        problem_ += std::string(name) + " " + std::string(what) + std::string(buf, end) + " (" + reason + ")";
    }
    static std::string limit_text(double v)
    {
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
        return std::string(buf, end);
    }

    std::string problem_;
    std::size_t segment_ = 0;
};

}  // namespace

std::string cell_problem(const cell_constants& cell)
{
    physical_check c;
    for (int i = 0; i < 3; ++i)
        c.length("UNIT_CELL_CONSTANTS=", cell[static_cast<std::size_t>(i)], physical_limits::cell_length);
    for (int i = 3; i < 6; ++i) c.cell_angle("UNIT_CELL_CONSTANTS=", cell[static_cast<std::size_t>(i)]);
    return c.problem();
}

std::string physical_problem(const diffraction_parameters& p)
{
    using L = physical_limits;
    physical_check c;
    c.within("STARTING_ANGLE=", p.starting_angle, L::angle);
    c.within("OSCILLATION_RANGE=", p.oscillation_range, L::oscillation_range);
    c.direction("ROTATION_AXIS=", p.rotation_axis.data());
    c.positive_within("X-RAY_WAVELENGTH=", p.wavelength, L::min_wavelength, L::max_wavelength);
    c.direction("INCIDENT_BEAM_DIRECTION=", p.incident_beam.data());
    for (int i = 0; i < 3; ++i) c.length("UNIT_CELL_CONSTANTS=", p.cell[static_cast<std::size_t>(i)], L::cell_length);
    for (int i = 3; i < 6; ++i) c.cell_angle("UNIT_CELL_CONSTANTS=", p.cell[static_cast<std::size_t>(i)]);
    c.cell_axis("UNIT_CELL_A-AXIS=", &p.cell_axes[0]);
    c.cell_axis("UNIT_CELL_B-AXIS=", &p.cell_axes[3]);
    c.cell_axis("UNIT_CELL_C-AXIS=", &p.cell_axes[6]);
    c.positive_within("QX=", p.qx, L::min_pixel_size, L::max_pixel_size);
    c.positive_within("QY=", p.qy, L::min_pixel_size, L::max_pixel_size);
    c.within("ORGX=", p.orgx, L::origin);
    c.within("ORGY=", p.orgy, L::origin);
    c.within("DETECTOR_DISTANCE=", p.distance, L::distance);
    c.direction("DIRECTION_OF_DETECTOR_X-AXIS=", &p.detector_axes[0]);
    c.direction("DIRECTION_OF_DETECTOR_Y-AXIS=", &p.detector_axes[3]);
    c.direction("DETECTOR NORMAL", &p.detector_axes[6]);
    for (std::size_t j = 0; j < p.segments.size(); ++j) {
        const segment_parameters& s = p.segments[j];
        c.set_segment(j + 1);
        c.within("SEGMENT_ORGX=", s.orgx, L::origin);
        c.within("SEGMENT_ORGY=", s.orgy, L::origin);
        c.within("SEGMENT_DISTANCE=", s.distance, L::distance);
        c.direction("DIRECTION_OF_SEGMENT_X-AXIS=", &s.axes[0]);
        c.direction("DIRECTION_OF_SEGMENT_Y-AXIS=", &s.axes[3]);
    }
    return c.problem();
}

}  // namespace qem::toolkit
