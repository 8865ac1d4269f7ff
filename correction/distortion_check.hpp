// The spot-position distortion check: the mean discrepancy between calculated and observed spot
// positions over the detector, as maps for inspection and as spatial-correction tables with the
// discrepancies added.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "correction/observation_records.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

inline constexpr std::string_view distortion_scratch_name = "GEOCHECK.tmp";
inline constexpr std::string_view distortion_map_names[] = {"DX-CORRECTIONS.cbf", "DY-CORRECTIONS.cbf",
                                                            "GX-CORRECTIONS.cbf", "GY-CORRECTIONS.cbf"};

// Takes the first data set of the observations for a detector of nx by ny pixels,
// writes DX-, DY-, GX- and GY-CORRECTIONS.cbf in the working directory (the G maps from X- and
// Y-CORRECTIONS.cbf found there) and reports. The four maps of an earlier run are removed
// first. A failure is reported and ends only the check; returns whether it ran to the end.
bool check_geometry_distortion(std::int32_t nx, std::int32_t ny, toolkit::report_sink& report,
                               std::span<const correct_observation_record> observations);

}  // namespace qem::correction
