// The strategy simulation: every unique reflection within the limiting resolution, each of its
// symmetry images carried through both Ewald solutions onto the trusted detector pixels, and
// the counts per data-collection scenario (a starting spindle angle and a total rotation); the
// resolution shells of the plan; the guide and detailed tables of the report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "planning/old_data_table.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::planning {

// The shells of the plan, from low to high resolution: the given limits (decreasing, Angstrom)
// up to the first that the detector's highest resolution `dhigh` reaches, and then the limiting
// resolution dlim = max(last limit, dhigh). No limits count as one limit of 0.
struct shell_list {
    std::vector<float> limits;  // d1 > d2 > ... > dm = dlim
    float dlim = 0;
    float s2max = 0;            // 1/dlim^2
};
shell_list make_shell_list(std::span<const float> given, float dhigh);

// First, last and step of a series of angles (degrees).
using angle_series = std::array<float, 3>;

// The values of a series: first, first + step, ... (repeated single-precision additions) while
// not beyond last. The series also ends where adding the step no longer changes the value, and
// after `max_values` + 1 values, where a caller that bounds it has seen enough.
std::vector<float> series_values(const angle_series& s, std::size_t max_values = SIZE_MAX - 1);

// The bounds of one simulation, so that no geometry and no series of angles makes it run
// away. Its work grows with the reflections of the half sphere within the limiting resolution
// (about 2.1 V / dlim^3 for a cell of volume V) times the scenarios and operators each of them
// meets. The work limit lets a cell of 1000 x 1000 x 1000 Angstrom, larger than those of virus
// crystals, reach 1.35 Angstrom at the edge of the detector in the default 114 scenarios.
inline constexpr std::size_t strategy_scenario_limit = 100000;
inline constexpr double strategy_work_limit = 1.0e11;  // reflections x (scenarios + operators)

// Everything the simulation needs of the experiment. The goniostat frame: e1 the unit rotation
// axis, e2 the unit component of S0 perpendicular to it, e3 = e1 x e2; s1 = S0.e1, s2 = S0.e2.
struct strategy_inputs {
    bool anomalous = false;  // FRIEDEL'S_LAW=FALSE
    float minimum_zeta = 0.05f;
    angle_series starting_angles{0, 180, 10};
    angle_series total_ranges{30, 180, 30};
    toolkit::cell_basis reciprocal{};  // a*, b*, c* at the reference orientation (1/Angstrom)
    toolkit::vec3 e1{}, e2{}, e3{}, s0{};
    float s1 = 0, s2 = 0, wavelength = 0;
    // The segments as det2lab completed them: laboratory axes, origin, distance and window.
    std::span<const toolkit::segment_geometry_record> segments;
    float qx = 0, qy = 0;
    std::int32_t nx = 0;
    std::span<const std::int32_t> background;  // BKGPIX, -3 for an untrusted pixel
    std::span<const toolkit::symmetry_operator_record> operators;
    const shell_list* shells = nullptr;
    const old_data_table* old = nullptr;  // used only when it holds reflections
    double work_limit = strategy_work_limit;
};

struct scenario {
    float range = 0;  // R, degrees
    float start = 0;  // S: the rotation runs from S to S + R
};

// The counts of a simulation. Per scenario c (range outer, start inner) and shell i the three
// tables hold element c * shells + i.
struct strategy_counts {
    std::vector<scenario> scenarios;
    std::vector<float> ranges;  // the distinct R in order
    std::size_t shells = 0;
    std::vector<std::int64_t> possible;      // unique reflections that can exist, per shell
    std::vector<std::int64_t> observed;      // unique reflections observed, per scenario
    std::vector<std::int64_t> measurements;  // images observed, per scenario
    std::vector<std::int64_t> both, newonly, old;
    bool indices_limited = false;  // an index bound was cut to +-511 to fit the old-data keys

    std::int64_t total_possible() const;
};

// Runs the simulation. A degenerate reciprocal metric throws fatal_error
// " !!! ERROR !!! ILLEGAL CELL PARAMETERS"; more scenarios than the scenario limit, or more
// reflections than the work limit allows for the scenarios and operators, throw
// " !!! ERROR !!! TOO MANY SCENARIOS TO SIMULATE: ..." or
// " !!! ERROR !!! TOO MANY REFLECTIONS TO SIMULATE: ..." with a line on what to change, before
// any reflection is simulated.
strategy_counts simulate_strategy(const strategy_inputs& in);

// What the guide repeats of the run.
struct strategy_report_values {
    std::int32_t space_group_number = 1;
    std::array<float, 6> cell{};
    std::string friedel_line;  // 20 characters
    float starting_angle = 0;
    std::int32_t starting_frame = 1;
};

// The index-limit warning, the guide (report and standard output) and the detailed tables
// (report only).
void write_strategy_tables(toolkit::report_sink& report, const strategy_report_values& values,
                           const shell_list& shells, const strategy_counts& counts);

}  // namespace qem::planning
