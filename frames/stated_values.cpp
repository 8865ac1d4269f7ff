// The pixel size and wavelength that a frame's header states, against those of the input.
#include "frames/stated_values.hpp"

#include <cmath>

#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

std::vector<std::string> stated_value_contradictions(const frame_header& header, float qx, float qy,
                                                     float wavelength, std::string_view frame)
{
    static const toolkit::fortran_format line("(1X,A17,F10.5,' IN QEM.INP,',F10.5,' IN THE HEADER OF ',A)");
    const std::string name(rtrim(frame));
    std::vector<std::string> lines;
    const auto compare = [&](std::string_view keyword, float given, float stated) {
        if (given > 0 && stated > 0 && !(std::fabs(stated - given) <= stated_value_tolerance * given))
            lines.push_back(line(keyword, given, stated, name));
    };
    compare("QX=", qx, header.stated_qx);
    compare("QY=", qy, header.stated_qy);
    compare("X-RAY_WAVELENGTH=", wavelength, header.stated_wavelength);
    return lines;
}

}  // namespace qem::frames
