// The values of a geometry file that the input contradicts: another detector or beam, or a
// distance or origin that no refinement from the input's reaches.
#include "formats/geometry_contradictions.hpp"

#include <gtest/gtest.h>

namespace qem::formats {
namespace {

toolkit::diffraction_parameters file_of(float distance, float orgx, float orgy)
{
    toolkit::diffraction_parameters p;
    p.nx = 512;
    p.ny = 512;
    p.qx = p.qy = 0.172f;
    p.wavelength = 0.9795f;
    p.distance = distance;
    p.orgx = orgx;
    p.orgy = orgy;
    return p;
}

TEST(GeometryContradictions, NamesEveryValueOutsideItsTolerance)
{
    toolkit::diffraction_parameters given;
    given.nx = given.ny = 512;
    given.qx = given.qy = 0.172f;
    given.wavelength = 0.9795f;
    given.distance = 90.0f;
    given.orgx = 259.3f;
    given.orgy = 253.8f;
    struct c {
        toolkit::diffraction_parameters file;
        bool with_origin;
        std::vector<std::string> lines;
    };
    toolkit::diffraction_parameters other_detector = file_of(90, 259.3f, 253.8f);
    other_detector.nx = 2463;
    other_detector.qy = 0.15f;
    toolkit::diffraction_parameters other_beam = file_of(90, 259.3f, 253.8f);
    other_beam.wavelength = 1.5418f;
    const c cases[] = {
        {file_of(90, 259.3f, 253.8f), true, {}},
        // A distance given 10 % off and refined back, an origin refined by a few pixels.
        {file_of(99.0f, 262.0f, 250.0f), true, {}},
        {file_of(-81.5f, 259.3f, 253.8f), false, {}},
        // Another crystal's file: 110 mm and an origin 37 pixels away.
        {file_of(110.0f, 296.3f, 253.8f), false,
         {" DETECTOR_DISTANCE=   110.000  IN THE FILE,    90.000  IN QEM.INP"}},
        {file_of(110.0f, 296.3f, 253.8f), true,
         {" DETECTOR_DISTANCE=   110.000  IN THE FILE,    90.000  IN QEM.INP",
          "        ORGX= ORGY=   296.3   253.8  IN THE FILE,   259.3   253.8  IN QEM.INP"}},
        {other_detector, false,
         {"                NX=      2463  IN THE FILE,       512  IN QEM.INP",
          "                QY=   0.15000  IN THE FILE,   0.17200  IN QEM.INP"}},
        {other_beam, false, {"  X-RAY_WAVELENGTH=   1.54180  IN THE FILE,   0.97950  IN QEM.INP"}},
    };
    for (const c& k : cases) EXPECT_EQ(geometry_contradictions(k.file, given, k.with_origin), k.lines) << k.file.distance;
    // Values the input lacks are not compared.
    EXPECT_TRUE(geometry_contradictions(other_detector, toolkit::diffraction_parameters{}, true).empty());
}

}  // namespace
}  // namespace qem::formats
