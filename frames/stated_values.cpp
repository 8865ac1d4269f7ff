// The pixel size and wavelength that a frame's header states, against those of the input.
#include "frames/stated_values.hpp"

#include <cmath>

#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

std::vector<std::string> stated_value_contradictions(const frame_header& header, const given_values& given,
                                                     std::int32_t frame, std::string_view name)
{
    // Built on the first call and kept for later ones. The A18 field is exactly as wide as the
    // longest keywords, DETECTOR_DISTANCE= and OSCILLATION_RANGE=.
    static const toolkit::fortran_format line("(1X,A18,F10.5,' IN QEM.INP,',F10.5,' IN THE HEADER OF ',A)");
    const std::string file(rtrim(name));
    std::vector<std::string> lines;
    // The tolerance scales with the given value: 0.1 given at 0.01 accepts about 0.099 to 0.101.
    // Zero, negative or NaN on either side fails the tests above 0 and adds no line.
    const auto compare = [&](std::string_view keyword, float given_value, float stated, float tolerance) {
        if (given_value > 0 && stated > 0 && !(std::fabs(stated - given_value) <= tolerance * given_value))
            lines.push_back(line(keyword, given_value, stated, file));
    };
    compare("QX=", given.qx, header.stated_qx, stated_value_tolerance);
    compare("QY=", given.qy, header.stated_qy, stated_value_tolerance);
    compare("X-RAY_WAVELENGTH=", given.wavelength, header.stated_wavelength, stated_value_tolerance);
    compare("DETECTOR_DISTANCE=", std::fabs(given.distance), header.stated_distance, stated_distance_tolerance);
    // A start angle may rightly be 0 or negative, so a flag of the header, not the sign of the
    // value, tells whether there is one to compare.
    if (header.states_rotation && given.oscillation_range > 0) {
        compare("OSCILLATION_RANGE=", given.oscillation_range, header.stated_oscillation, stated_value_tolerance);
        // The start angle of this frame as the input places it, against the header's.
        const double start = double(given.starting_angle) +
                             double(frame - given.starting_frame) * double(given.oscillation_range);
        // The line shows the header's angle carried back to the starting frame, so that it
        // compares directly with the input. With 10 degrees at frame 1 and a width of 0.5, frame
        // 21 should start at 20; a header saying 20.5 is off by more than 0.025 and is reported as
        // 10.5 against 10.
        if (std::fabs(start - double(header.stated_start_angle)) > stated_angle_tolerance * given.oscillation_range)
            lines.push_back(line("STARTING_ANGLE=", given.starting_angle,
                                 static_cast<float>(double(header.stated_start_angle) -
                                                    double(frame - given.starting_frame) *
                                                        double(given.oscillation_range)),
                                 file));
    }
    return lines;
}

std::string cutoff_line(const frame_header& header, std::int64_t pixels, std::string_view name)
{
    // Both limits must be passed: 1440000 pixels need at least 289 above the cutoff, while below
    // 250000 pixels the floor of 50 decides.
    if (header.cutoff_key.empty() || header.above_cutoff < least_pixels_above_cutoff ||
        !(double(header.above_cutoff) > cutoff_pixel_fraction * double(pixels)))
        return {};
    static const toolkit::fortran_format line("(1X,A,I11,' IN THE HEADER OF ',A,':',I11,' PIXELS ABOVE IT')");
    return line(header.cutoff_key, static_cast<std::int64_t>(header.stated_cutoff), std::string(rtrim(name)),
                header.above_cutoff);
}

}  // namespace qem::frames
