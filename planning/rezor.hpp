// The REZOR step: from the refined geometry of XPARM.QEM and the trusted detector area, the
// completeness and multiplicity that a data collection would reach for candidate starting
// angles and total rotation ranges, optionally on top of an old data set; its report REZOR.LP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qem::frames {
struct data_plugin;
}

namespace qem::planning {

inline constexpr std::string_view rezor_report_name = "REZOR.LP";
inline constexpr std::string_view rezor_scratch_name = "REZOR.tmp";

// The values of QEM.INP that the step uses.
struct rezor_arguments {
    std::string version;              // full version text (version and build date)
    float minimum_zeta = 0.05f;       // MINIMUM_ZETA=
    std::vector<float> resolution_shells;  // RESOLUTION_SHELLS=, decreasing (Angstrom)
    std::string reference_data_set;   // REFERENCE_DATA_SET=, blank when absent
    bool anomalous = false;           // FRIEDEL'S_LAW=FALSE
    std::array<float, 3> starting_angles{0, 180, 10};  // STARTING_ANGLES_OF_SPINDLE_ROTATION=
    std::array<float, 3> total_ranges{30, 180, 30};    // TOTAL_SPINDLE_ROTATION_RANGES=
    int threads = 1;  // threads of the simulation; the counts do not depend on them
};

// Runs the step in the working directory: reads XPARM.QEM, X-CORRECTIONS.cbf,
// Y-CORRECTIONS.cbf and BKGPIX.cbf (the tables through the scratch name REZOR.tmp, removed
// afterwards) and the old data set, and writes REZOR.LP and its summary on standard output.
// A fatal error ends it with a qem::fatal_error (exit status 1) whose lines are already in the
// report and on standard output.
void rezor(const rezor_arguments& args, frames::data_plugin& plugin);

}  // namespace qem::planning
