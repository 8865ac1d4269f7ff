// Derivation and checks of a synthetic data set's geometry.
#include "tests/generator/experiment.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/error.hpp"

namespace qem::generator {

// Turns the settings of a synthetic data set into a fixed geometry and answers questions about it.
// make_experiment first checks the settings, then derives the crystal axes, the beam and the unit
// vectors, and only then the detector segments, which are built on the detector axes; the
// resolution limit may in turn need the segments. The query methods read this finished state
// without changing it: axes_at combines start orientation, drift and spindle turn, while
// segment_of, in_gap and project relate pixels to the detector's layout. A setting that does not
// pass ends in fail with a message.
std::array<double, 6> cell_of_axes(const vec3& a, const vec3& b, const vec3& c)
{
    const auto angle = [](const vec3& u, const vec3& v) { return degrees(std::acos(dot(u, v) / (norm(u) * norm(v)))); };
    return {norm(a), norm(b), norm(c), angle(b, c), angle(a, c), angle(a, b)};
}

// With a along x and b in the x-y plane, the direction of c follows from its angles: its x part is
// cos(beta), its y part is solved from the angle with b, and its z part is what unit length leaves
// over.
mat3 standard_axes(const std::array<double, 6>& cell)
{
    const double ca = std::cos(radians(cell[3])), cb = std::cos(radians(cell[4]));
    const double cg = std::cos(radians(cell[5])), sg = std::sin(radians(cell[5]));
    const double cy = (ca - cb * cg) / sg;
    const double cz2 = 1 - cb * cb - cy * cy;
    // Three angles that cannot close leave a negative square: 60, 60 and 150 degrees give about
    // -2.73. The negated comparison also catches NaN.
    if (!(cz2 > 1e-12)) fail("THE CELL ANGLES DO NOT MAKE A CELL");
    const vec3 a{cell[0], 0, 0};
    const vec3 b{cell[1] * cg, cell[1] * sg, 0};
    const vec3 c{cell[2] * cb, cell[2] * cy, cell[2] * std::sqrt(cz2)};
    return from_columns(a, b, c);
}

// Scaled so that a* . a = 1 and a* . b = 0, with no factor of 2 pi. Coplanar axes have zero volume
// and would divide by zero.
mat3 reciprocal_axes(const mat3& direct)
{
    const vec3 a = column(direct, 0), b = column(direct, 1), c = column(direct, 2);
    const double v = dot(a, cross(b, c));
    return from_columns((1 / v) * cross(b, c), (1 / v) * cross(c, a), (1 / v) * cross(a, b));
}

mat3 experiment::drift_at(double phi) const
{
    // Leaving early matters beyond speed: without drift the drift axis may be the zero vector,
    // which has no rotation.
    if (options.drift == 0) return mat3{};
    // Counts frames since the start, fractions included, so the drift grows smoothly: 10 degrees
    // in steps of 0.5 are 20 frames, and a drift of 0.01 per frame gives 0.2 degrees.
    const double frames = (phi - options.starting_angle) / options.oscillation;
    return rotation(drift_axis, radians(options.drift * frames));
}

// Read from right to left: the drift turns the crystal first, then the spindle carries the result
// round. Rotations do not commute, so the order matters.
mat3 experiment::axes_at(double phi) const { return rotation(m, radians(phi)) * drift_at(phi) * axes0; }

int experiment::segment_of(int x, int y) const
{
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const detector_segment& s = segments[i];
        if (x >= s.x1 && x <= s.x2 && y >= s.y1 && y <= s.y2) return static_cast<int>(i);
    }
    return -1;
}

bool experiment::in_gap(int x, int y) const
{
    const auto& mod = options.modules;
    // Modules and gaps repeat with a period of mod[0] + mod[2]. With 100 and 10, columns 101 to
    // 110 leave remainders 100 to 109 and are gap, while 111 starts the next module. Both numbers
    // must be positive for gaps to exist, and x must be at least 1.
    if (mod[0] > 0 && mod[2] > 0 && (x - 1) % (mod[0] + mod[2]) >= mod[0]) return true;
    if (mod[1] > 0 && mod[3] > 0 && (y - 1) % (mod[1] + mod[3]) >= mod[1]) return true;
    return false;
}

bool experiment::project(int seg, const vec3& direction, double& x, double& y) const
{
    const detector_segment& s = segments[static_cast<std::size_t>(seg)];
    const double along = dot(direction, s.sn);
    // Every point of the plane has this same component along sn, so t = plane / along is the
    // multiple of `direction` that reaches it; the direction need not have unit length. On failure
    // x and y stay untouched, and a success does not mean the point lies in the segment's window.
    const double plane = dot(s.origin, s.sn);
    if (std::fabs(along) < 1e-12) return false;
    const double t = plane / along;
    if (!(t > 0)) return false;
    const vec3 q = t * direction - s.origin;
    x = dot(q, s.sx) / options.qx;
    y = dot(q, s.sy) / options.qy;
    return true;
}

// z counts frame ends: with starting_frame = 11, z = 10 is the starting angle and z = 11 the end
// of the first frame.
double experiment::angle_of(double z) const
{
    return options.starting_angle + (z - (options.starting_frame - 1)) * options.oscillation;
}

double experiment::frame_coordinate(double phi) const
{
    return (phi - options.starting_angle) / options.oscillation + (options.starting_frame - 1);
}

namespace {

void require(bool ok, const std::string& what)
{
    if (!ok) fail(what);
}

bool nonzero(const vec3& v) { return norm(v) > 1e-12; }

// Needs e.options and the axes ex, ey and en to be set already.
void add_segment(experiment& e, detector_segment s)
{
    const mat3 ed = from_columns(e.ex, e.ey, e.en);
    s.sx = unit(ed * s.axis_x);
    s.sy = unit(ed * s.axis_y);
    // The normal is derived from the two in-plane axes, so the three form a right-handed set
    // whatever the tilt.
    s.sn = unit(cross(s.sx, s.sy));
    const simulation_options& o = e.options;
    const vec3 org = (-o.orgx * o.qx) * e.ex + (-o.orgy * o.qy) * e.ey + o.distance * e.en;
    s.origin = org - (s.orgxs * o.qx) * s.sx - (s.orgys * o.qy) * s.sy + s.fs * s.sn;
    // Such a plane would give project a zero distance, and no ray would ever meet it.
    require(std::fabs(dot(s.origin, s.sn)) > 1e-9, "A DETECTOR SEGMENT PLANE PASSES THROUGH THE CRYSTAL");
    e.segments.push_back(s);
}

// Runs before anything is derived, because the later steps normalise these vectors and divide by
// these numbers.
void check_settings(const simulation_options& o)
{
    require(o.wavelength > 0, "wavelength= MUST BE POSITIVE");
    require(nonzero(o.beam) && nonzero(o.rotation_axis), "beam= AND rotation_axis= MUST NOT BE ZERO");
    require(std::fabs(dot(unit(o.beam), unit(o.rotation_axis))) < 0.999, "THE ROTATION AXIS RUNS ALONG THE BEAM");
    require(o.oscillation > 0, "oscillation= MUST BE POSITIVE");
    require(o.frames >= 1, "frames= MUST BE AT LEAST 1");
    // The sum is widened so that it cannot overflow. The int sum for the template below relies on
    // this check having passed.
    require(o.starting_frame >= 0 && static_cast<long long>(o.starting_frame) + o.frames - 1 <= 99999999,
            "FRAME NUMBERS MUST LIE IN 0..99999999");
    const std::size_t q1 = o.name_template.find('?');
    require(q1 != std::string::npos, "THE FRAME NAME TEMPLATE HAS NO ?");
    const std::size_t q2 = o.name_template.find_first_not_of('?', q1);
    const std::size_t digits = (q2 == std::string::npos ? o.name_template.size() : q2) - q1;
    require(std::to_string(o.starting_frame + o.frames - 1).size() <= digits,
            "THE FRAME NAME TEMPLATE HAS TOO FEW ? FOR THE FRAME NUMBERS");
    require(o.name_template.find('/') == std::string::npos && o.truth_name.find('/') == std::string::npos,
            "FILE NAMES MUST NOT NAME DIRECTORIES (USE dir=)");
    require(o.polarization >= 0 && o.polarization <= 1, "polarization= MUST LIE IN 0..1");
    require(o.divergence > 0 && o.mosaicity > 0, "divergence= AND mosaicity= MUST BE POSITIVE");
    require(o.drift == 0 || nonzero(o.drift_axis), "drift_axis= MUST NOT BE ZERO");
    require(o.nx >= 1 && o.nx <= 32767 && o.ny >= 1 && o.ny <= 32767, "nx= AND ny= MUST LIE IN 1..32767");
    require(o.qx > 0 && o.qy > 0, "THE PIXEL SIZE MUST BE POSITIVE");
    require(o.distance != 0, "distance= MUST NOT BE ZERO");
    require(nonzero(o.detector_x) && nonzero(o.detector_y), "THE DETECTOR AXES MUST NOT BE ZERO");
    require(std::fabs(dot(unit(o.detector_x), unit(o.detector_y))) < 1e-6, "THE DETECTOR AXES MUST BE PERPENDICULAR");
    // Zero means a single segment; the range 2..ny leaves each of two segments at least one row.
    require(o.segment2_row == 0 || (o.segment2_row >= 2 && o.segment2_row <= o.ny),
            "THE FIRST ROW OF SEGMENT 2 MUST LIE IN 2..NY");
    require(std::fabs(o.segment2_tilt) < 90, "THE SEGMENT TILT MUST LIE BETWEEN -90 AND 90 DEGREES");
    require(o.background >= 0 && o.solvent_ring >= 0, "background= AND solvent_ring= MUST NOT BE NEGATIVE");
    require(o.gain > 0, "gain= MUST BE POSITIVE");
    require(o.dark >= 0, "dark= MUST NOT BE NEGATIVE");
    require(o.read_noise >= 0, "read_noise= MUST NOT BE NEGATIVE");
    require(o.module_offsets.size() <= static_cast<std::size_t>(o.ny), "module_offsets= HAS MORE BANDS THAN ROWS");
    require(o.overload >= 1, "overload= MUST BE AT LEAST 1");
    require(o.saturation > o.overload, "saturation= MUST EXCEED overload=");
    require(o.resolution >= 0, "resolution= MUST NOT BE NEGATIVE");
    require(o.mean_intensity > 0 && o.wilson_b >= 0, "mean_intensity= MUST BE POSITIVE, wilson_b= NOT NEGATIVE");
    require(o.exposure > 0, "exposure= MUST BE POSITIVE");
    require(std::isfinite(o.second_lattice_turn) && o.second_lattice_strength > 0 &&
                (o.second_lattice_turn == 0 || nonzero(o.second_lattice_axis)),
            "second_strength= MUST BE POSITIVE, second_axis= NOT ZERO");
}

}  // namespace

experiment make_experiment(const simulation_options& o)
{
    check_settings(o);
    experiment e;
    e.options = o;
    e.group = &get_space_group(o.space_group);

    if (o.axes_given) {
        e.axes0 = from_columns(o.a_axis, o.b_axis, o.c_axis);
        // Comes before cell_of_axes, which divides by the axis lengths; a positive triple product
        // rules out zero and coplanar axes.
        require(dot(o.a_axis, cross(o.b_axis, o.c_axis)) > 1e-6, "THE CELL AXES MUST FORM A RIGHT-HANDED SET");
        e.cell = cell_of_axes(o.a_axis, o.b_axis, o.c_axis);
    } else {
        for (int i = 0; i < 3; ++i) require(o.cell[static_cast<std::size_t>(i)] > 0, "CELL LENGTHS MUST BE POSITIVE");
        for (int i = 3; i < 6; ++i)
            require(o.cell[static_cast<std::size_t>(i)] > 0 && o.cell[static_cast<std::size_t>(i)] < 180,
                    "CELL ANGLES MUST LIE BETWEEN 0 AND 180 DEGREES");
        e.cell = o.cell;
        // The misorientation turns about x first, then y, then z, all in the laboratory frame.
        const mat3 u = rotation({0, 0, 1}, radians(o.misset[2])) * rotation({0, 1, 0}, radians(o.misset[1])) *
                       rotation({1, 0, 0}, radians(o.misset[0]));
        e.axes0 = u * standard_axes(o.cell);
    }
    if (!cell_fits_group(*e.group, e.cell))
        fail("THE UNIT CELL DOES NOT HAVE THE METRIC OF SPACE GROUP " + std::to_string(o.space_group));

    e.s0 = (1 / o.wavelength) * unit(o.beam);
    e.m = unit(o.rotation_axis);
    e.ex = unit(o.detector_x);
    e.ey = unit(o.detector_y);
    e.en = unit(cross(e.ex, e.ey));
    // A zero axis passes the checks only when drift is off, and it is kept as it is because it
    // cannot be normalised.
    e.drift_axis = nonzero(o.drift_axis) ? unit(o.drift_axis) : o.drift_axis;
    const vec3 b = unit(o.beam);
    // Takes away the component along the beam, so a normal given slightly off is made
    // perpendicular; one parallel to the beam leaves nothing and is refused.
    const vec3 pn = o.polarization_normal - dot(o.polarization_normal, b) * b;
    require(nonzero(pn), "THE POLARIZATION PLANE NORMAL RUNS ALONG THE BEAM");
    e.polarization_normal = unit(pn);
    e.saturation = o.saturation;

    if (o.segment2_row == 0) {
        detector_segment s;
        s.x1 = 1, s.x2 = o.nx, s.y1 = 1, s.y2 = o.ny;
        add_segment(e, s);
    } else {
        detector_segment s1;
        s1.x1 = 1, s1.x2 = o.nx, s1.y1 = 1, s1.y2 = o.segment2_row - 1;
        add_segment(e, s1);
        // Segment 2 hinges on the boundary line y = row - 1/2, which stays in place.
        const double t = radians(o.segment2_tilt), hinge = o.segment2_row - 0.5;
        detector_segment s2;
        s2.x1 = 1, s2.x2 = o.nx, s2.y1 = o.segment2_row, s2.y2 = o.ny;
        s2.axis_x = {1, 0, 0};
        s2.axis_y = {0, std::cos(t), std::sin(t)};
        s2.orgxs = o.segment2_shift[0];
        // Together with fs this keeps the hinge in place: at y = hinge, hinge * cos(t) along the
        // tilted y axis and -hinge * sin(t) along the tilted normal add up to exactly hinge along
        // the untilted y axis. The user's shifts come on top.
        s2.orgys = hinge * (1 - std::cos(t)) + o.segment2_shift[1];
        s2.fs = -hinge * o.qy * std::sin(t) + o.segment2_shift[2];
        add_segment(e, s2);
    }

    // Stores in_gap for each pixel in image order, x fastest, so that loops over whole images can
    // look it up by linear index.
    e.gap_mask.assign(static_cast<std::size_t>(o.nx) * static_cast<std::size_t>(o.ny), 0);
    for (int y = 1; y <= o.ny; ++y)
        for (int x = 1; x <= o.nx; ++x)
            e.gap_mask[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(o.nx) + static_cast<std::size_t>(x - 1)] =
                e.in_gap(x, y) ? 1 : 0;

    if (o.resolution > 0) {
        e.d_min = o.resolution;
    } else {
        // The highest diffraction angle any pixel corner sees.
        double max_2theta = 0;
        for (std::size_t i = 0; i < e.segments.size(); ++i) {
            const detector_segment& s = e.segments[i];
            // Pixels are centred on whole numbers, so a window of 1..100 reaches from 0.5 to
            // 100.5.
            for (double x : {s.x1 - 0.5, s.x2 + 0.5})
                for (double y : {s.y1 - 0.5, s.y2 + 0.5}) {
                    const vec3 r = e.lab(static_cast<int>(i), x, y);
                    // Rounding can push the product of two unit vectors just past 1, where acos
                    // gives NaN; the clamp prevents that.
                    max_2theta = std::max(max_2theta, std::acos(std::clamp(dot(unit(r), b), -1.0, 1.0)));
                }
        }
        // Bragg's law, d = wavelength / (2 sin(theta)), with half the largest angle as theta: at
        // wavelength 1 and 60 degrees, d_min is 1.
        e.d_min = o.wavelength / (2 * std::sin(std::min(max_2theta, pi) / 2));
    }
    return e;
}

}  // namespace qem::generator
