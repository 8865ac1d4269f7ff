// The values of a geometry file that the input contradicts.
#include "formats/geometry_contradictions.hpp"

#include <cmath>

#include "toolkit/fortran_format.hpp"

namespace qem::formats {

namespace {

using toolkit::fortran_format;

// Compares a geometry file with the input value by value and collects a report line for each
// contradiction. The tolerance is a fraction of the given value: with 1.0 given and 0.01 allowed,
// 1.02 differs. The negated comparison makes a NaN in the file count as different, while a given
// value that is zero, negative or NaN is skipped.
bool differs(float file, float given, float tolerance)
{
    return given > 0 && !(std::fabs(file - given) <= tolerance * given);
}

}  // namespace

std::vector<std::string> geometry_contradictions(const toolkit::diffraction_parameters& file,
                                                 const toolkit::diffraction_parameters& given, bool with_origin)
{
    static const fortran_format whole("(1X,A18,I10,'  IN THE FILE,',I10,'  IN QEM.INP')");
    static const fortran_format real("(1X,A18,F10.5,'  IN THE FILE,',F10.5,'  IN QEM.INP')");
    static const fortran_format length("(1X,A18,F10.3,'  IN THE FILE,',F10.3,'  IN QEM.INP')");
    static const fortran_format origin("(1X,A18,2F8.1,'  IN THE FILE,',2F8.1,'  IN QEM.INP')");
    std::vector<std::string> lines;
    if (given.nx > 0 && file.nx != given.nx) lines.push_back(whole("NX=", file.nx, given.nx));
    if (given.ny > 0 && file.ny != given.ny) lines.push_back(whole("NY=", file.ny, given.ny));
    if (differs(file.qx, given.qx, detector_tolerance)) lines.push_back(real("QX=", file.qx, given.qx));
    if (differs(file.qy, given.qy, detector_tolerance)) lines.push_back(real("QY=", file.qy, given.qy));
    if (differs(file.wavelength, given.wavelength, detector_tolerance))
        lines.push_back(real("X-RAY_WAVELENGTH=", file.wavelength, given.wavelength));
    // Only magnitudes count, so -100 given and 114 in the file agree: 14 is within 15 % of 100.
    const float distance = std::fabs(given.distance);
    if (differs(std::fabs(file.distance), distance, distance_tolerance))
        lines.push_back(length("DETECTOR_DISTANCE=", std::fabs(file.distance), distance));
    // The limit holds for the length of the shift, not for each coordinate: 15 pixels in both x
    // and y make 21.2 and are reported.
    if (with_origin && given.orgx > 0 && given.orgy > 0 &&
        !(std::hypot(file.orgx - given.orgx, file.orgy - given.orgy) <= origin_tolerance))
        lines.push_back(origin("ORGX= ORGY=", file.orgx, file.orgy, given.orgx, given.orgy));
    return lines;
}

}  // namespace qem::formats
