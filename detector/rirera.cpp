// The RIRERA step driver: report head, choice of the method, timing lines.
#include "detector/rirera.hpp"

#include <string>

#include "detector/brass_plate.hpp"
#include "detector/rirera_report.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::detector {

// Turns the detector name and an optional plate image into one of five correction methods and runs
// it between a report head and timing lines. The name is cut down to its first word, which is both
// printed in the report and used for the choice. The chosen method writes through the same open
// report, so its lines fall between head and timing. A fatal end in a method skips the timing
// lines.
std::string_view detector_word(std::string_view detector)
{
    if (detector.size() > 80) detector = detector.substr(0, 80);
    const std::size_t a = detector.find_first_not_of(' ');
    if (a == std::string_view::npos) return {};
    const std::size_t b = detector.find(' ', a);
    // The third case needs a length, not an end position: for " EIGER X", a is 1 and b is 6, which
    // gives the five characters "EIGER".
    return detector.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
}

rirera_method choose_method(std::string_view word, std::string_view brass_plate_image)
{
    if (word == "PILATUS" || word == "EIGER") return rirera_method::pixel_array;
    if (word == "STOE") return rirera_method::stoe;
    if (word == "MAR345" || word == "MAR" || word == "MAC") return rirera_method::spiral;
    // This test must stay after the other words, because any non-blank image satisfies it.
    // "EIGER2" matches no word as a whole, so it ends here with an image and at zero without one.
    if (word == "SIEMENS" || word == "CCDD2AM" || word == "ESRF" || !is_blank(brass_plate_image))
        return rirera_method::brass_plate;
    return rirera_method::zero;
}

void rirera(const rirera_arguments& args, frames::data_plugin& plugin)
{
    const std::string date = toolkit::date_text();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();

    toolkit::report_sink report;
    try {
        report = toolkit::report_sink(std::string(rirera_report_name));
    } catch (const fatal_error&) {
        // The sink is still the default one here, since the assignment did not take place.
        report.fatal("CANNOT OPEN \"" + std::string(rirera_report_name) + "\"");  // standard output only
    }

    const std::string_view word = detector_word(args.detector);
    report.both("");
    report.banner("RIRERA", args.version, date, true);
    report.both("");
    report.both(" DETECTOR=" + std::string(word));
    report.both("");

    // Every method fills the grid of the detector.
    const toolkit::diffraction_parameters& g = args.geometry;
    if (g.nx < 1 || g.ny < 1) report.fatal("ILLEGAL DETECTOR PARAMETER VALUES.");

    switch (choose_method(word, args.brass_plate_image)) {
    case rirera_method::pixel_array:
        write_parallax_corrections(report, plugin, {g, args.sensor_thickness, args.silicon}, args.x_geo_corr,
                                   args.y_geo_corr);
        break;
    case rirera_method::stoe:
        write_stoe_corrections(report, g.nx, g.ny, g.distance, g.qx, g.qy, args.calibration);
        break;
    case rirera_method::spiral: write_spiral_corrections(report, g.nx, g.ny, g.qx, g.qy, args.roff, args.toff); break;
    case rirera_method::brass_plate:
        calibrate_brass_plate(report, plugin,
                              {g, args.test, args.hole_spacing, args.mxhole, args.mnhole,
                               args.brass_plate_image});
        break;
    // The spiral writer serves here too, with both offsets fixed at 0 so that args.roff and
    // args.toff have no influence.
    case rirera_method::zero: write_spiral_corrections(report, g.nx, g.ny, g.qx, g.qy, 0.0f, 0.0f); break;
    }

    const double cpu = toolkit::cpu_seconds() - cpu_start;
    const std::int32_t wall = toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms());
    // Dividing by 1000.0 keeps the fraction: 2500 ms is reported as 2.5 s.
    report.timing(cpu, wall / 1000.0);
    report.both("");
    report.flush();
    report.close();
}

}  // namespace qem::detector
