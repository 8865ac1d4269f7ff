// The keys of a QEM_ASCII reflection file header that describe its data set, as one value,
// and the reading of them from the header lines. The correction step fills every key for its
// final file; the scaling program's outputs give only the merge state, Friedel's law, the space
// group, the cell and the items; the readers take what a file gives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/reflection_file_header.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::formats {

// The items of a data line that the readers locate by the header's ITEM_ keys.
enum item : int { item_h, item_k, item_l, item_iobs, item_sigma, item_xd, item_yd, item_zd, item_psi, item_count };

struct qem_ascii_header {
    header_flag merge = header_flag::absent;
    header_flag friedels_law = header_flag::absent;
    std::string date;             // DD-Mon-YYYY
    std::string version;          // of the program that wrote the file
    std::string profile_fitting;  // six characters
    std::string name_template;
    std::int32_t data_range_first = 0, data_range_last = 0;
    // The rotation, the beam, the crystal (space group, cell, cell axes) and the detector; the
    // file holds no segments. Written, the beam is a direction; the detector normal is not
    // written and is never read.
    toolkit::diffraction_parameters geometry;
    std::array<float, 2> resolution_range{};  // INCLUDE_RESOLUTION_RANGE=, Angstrom
    float reflecting_range_esd = 0;
    float beam_divergence_esd = 0;
    float fraction_of_polarization = 0;
    std::array<float, 3> polarization_plane_normal{};
    float air = 0, silicon = 0, sensor_thickness = 0;
    std::string detector;
    std::int32_t overload = 0;
    std::array<float, 2> variance_model{};  // a, b of v(I) = a (v0(I) + b I^2)
    std::int32_t items_per_record = 0;
    std::array<std::int32_t, item_count> items{};  // item positions (from 1), 0 when not given
};

// The keys of `lines` that the readers take, read into `h` by the rule of the header reader:
// STARTING_FRAME=, STARTING_ANGLE=, OSCILLATION_RANGE=, ROTATION_AXIS=, X-RAY_WAVELENGTH=,
// INCIDENT_BEAM_DIRECTION=, NX=, NY=, QX=, QY=, DETECTOR_DISTANCE=, ORGX=, ORGY=, the directions
// of the detector x and y axes, SPACE_GROUP_NUMBER=, UNIT_CELL_CONSTANTS=,
// INCLUDE_RESOLUTION_RANGE=, VARIANCE_MODEL=, NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=, the ITEM_
// keys of h, k, l, IOBS, SIGMA(IOBS), XD, YD, ZD and PSI, and the flags MERGE= and
// FRIEDEL'S_LAW=. Values are free format; a key that is absent, or gives fewer values than it
// takes, leaves what `h` holds for the values it lacks, so the caller's defaults stand. Returns
// the keys whose values are not numbers of their kind (their values read before the bad one
// are kept), in the order above.
std::vector<std::string_view> read_qem_ascii_keys(const reflection_file_header& lines, qem_ascii_header& h);

}  // namespace qem::formats
