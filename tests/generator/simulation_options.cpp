// Reading the generator's key=value settings.
#include "tests/generator/simulation_options.hpp"

#include <cmath>
#include <functional>

#include "toolkit/error.hpp"

namespace qem::generator {

namespace {

using values = std::vector<std::string>;

// Which of the mutually exclusive orientation settings were given.
struct given_flags {
    // A stored value does not show whether the caller gave it or it is a default. The setters of
    // keys that exclude each other, and of saturation=, note it here for the tests that
    // parse_options makes after the last word.
    bool cell = false, misset = false, saturation = false;
    // All three axes give 1 + 2 + 4 = 7; a_axis= and c_axis= alone give 5, which parse_options
    // refuses.
    int axes = 0;  // bit 0 a, bit 1 b, bit 2 c
};

// One key of the simulator. `set` receives the settings and the flags of the current parse. It is
// empty for size=, which parse_options treats separately; calling an empty std::function would
// throw.
struct option_entry {
    const char* key;
    const char* help;
    std::function<void(simulation_options&, given_flags&, const std::string&, const values&)> set;
};

// Returns a setter for one double member, chosen by pointer to member. It tests only the number of
// values and that the value can be read; the limits that some of these fields have are tested at
// the end of parse_options.
auto real(double simulation_options::*field)
{
    return [field](simulation_options& o, given_flags&, const std::string& k, const values& v) {
        expect_count(k, v, 1);
        o.*field = to_double(k, v, 0);
    };
}

// As real(), for an int member. The value is read as long long so that its range can be tested
// before the cast.
auto integer(int simulation_options::*field)
{
    return [field](simulation_options& o, given_flags&, const std::string& k, const values& v) {
        expect_count(k, v, 1);
        const long long n = to_integer(k, v, 0);
        // The limits are symmetric: -2147483648 is refused as well, so the stored number can be
        // negated without overflow.
        if (n < -2147483647LL || n > 2147483647LL) bad_value(k, v);
        o.*field = static_cast<int>(n);
    };
}

// Needs exactly three values and stores them as given, without scaling a direction to unit length.
// The setters of misset= and of the cell axes call it too.
auto vector(vec3 simulation_options::*field)
{
    return [field](simulation_options& o, given_flags&, const std::string& k, const values& v) {
        expect_count(k, v, 3);
        for (std::size_t i = 0; i < 3; ++i) (o.*field)[i] = to_double(k, v, i);
    };
}

// There is no count test here; to_yes_no receives the whole list of values.
auto yes_no(bool simulation_options::*field)
{
    return [field](simulation_options& o, given_flags&, const std::string& k, const values& v) {
        o.*field = to_yes_no(k, v);
    };
}

// Stores one word as it stands; its content is not tested here.
auto text(std::string simulation_options::*field)
{
    return [field](simulation_options& o, given_flags&, const std::string& k, const values& v) {
        expect_count(k, v, 1);
        o.*field = v[0];
    };
}

// Setter for one of the three cell axes. It reuses vector() for the numbers and then notes the
// axis twice: axes_given stays in the returned settings, while the bit in g.axes serves only the
// completeness test of this parse.
auto axis(vec3 simulation_options::*field, int bit)
{
    return [field, bit](simulation_options& o, given_flags& g, const std::string& k, const values& v) {
        vector(field)(o, g, k, v);
        o.axes_given = true;
        g.axes |= 1 << bit;
    };
}

// Built on the first call and used by both the parser and the help text, which is why size= has a
// row although it has no setter. Setters run in the order of the words, so for a repeated key the
// last one counts.
const std::vector<option_entry>& entries()
{
    using O = simulation_options;
    static const std::vector<option_entry> table = {
        {"size", "small (default: 512x512, 30 frames) or large (2463x2527 in 60 modules, 200 frames); applied first", nullptr},
        {"seed", "seed of all random numbers (integer)",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             expect_count(k, v, 1);
             const long long n = to_integer(k, v, 0);
             // A negative number would wrap in the cast to the unsigned seed: -1 would become
             // 18446744073709551615.
             if (n < 0) bad_value(k, v);
             o.seed = static_cast<std::uint64_t>(n);
         }},
        {"dir", "output directory (created; default the working directory)", text(&O::directory)},
        {"template", "frame name template, a run of ? for the frame number", text(&O::name_template)},
        {"truth", "name of the truth file", text(&O::truth_name)},
        {"dark_frame", "name of the frame without X-rays (the pedestal, read noise averaged out) written with a pedestal or read noise",
         text(&O::dark_frame_name)},
        {"gzip", "yes: frames written gzip-compressed as <name>.gz", yes_no(&O::gzip)},
        {"noise", "no: expected counts rounded to integers, no Poisson noise", yes_no(&O::noise)},
        {"cell", "unit cell a b c alpha beta gamma (Angstrom, degrees)",
         [](O& o, given_flags& g, const std::string& k, const values& v) {
             expect_count(k, v, 6);
             for (std::size_t i = 0; i < 6; ++i) o.cell[i] = to_double(k, v, i);
             // Notes that a cell was given, which parse_options does not accept together with the
             // cell axes.
             g.cell = true;
         }},
        {"space_group", "space group number (groups without inversion or mirrors)", integer(&O::space_group)},
        {"state_space_group", "yes: QEM.INP gives SPACE_GROUP_NUMBER= and UNIT_CELL_CONSTANTS=", yes_no(&O::state_space_group)},
        {"misset", "orientation: rotations about lab x, y, z (degrees) of the standard setting",
         [](O& o, given_flags& g, const std::string& k, const values& v) {
             // Calls the setter made by vector() directly, so that misset= differs from the other
             // vectors only by its flag.
             vector(&O::misset)(o, g, k, v);
             g.misset = true;
         }},
        {"a_axis", "cell axis a in the laboratory frame at spindle angle 0 (Angstrom); with b_axis, c_axis", axis(&O::a_axis, 0)},
        {"b_axis", "cell axis b, as a_axis", axis(&O::b_axis, 1)},
        {"c_axis", "cell axis c, as a_axis", axis(&O::c_axis, 2)},
        {"resolution", "high-resolution limit d_min (Angstrom); default the detector corners", real(&O::resolution)},
        {"wilson_b", "overall B factor of the Wilson distribution (Angstrom^2)", real(&O::wilson_b)},
        {"mean_intensity", "mean true intensity at zero resolution", real(&O::mean_intensity)},
        {"wavelength", "X-ray wavelength (Angstrom)", real(&O::wavelength)},
        {"beam", "incident beam direction, source to crystal", vector(&O::beam)},
        {"rotation_axis", "rotation axis (right-handed rotation for increasing angle)", vector(&O::rotation_axis)},
        {"starting_angle", "spindle angle at the start of the first frame (degrees)", real(&O::starting_angle)},
        {"oscillation", "oscillation range per frame (degrees): 0.1 fine, 1 wide slicing", real(&O::oscillation)},
        {"frames", "number of frames", integer(&O::frames)},
        {"starting_frame", "number of the first frame", integer(&O::starting_frame)},
        {"polarization", "fraction of polarization", real(&O::polarization)},
        {"polarization_normal", "normal of the polarization plane", vector(&O::polarization_normal)},
        {"divergence", "beam divergence E.S.D. (degrees)", real(&O::divergence)},
        {"mosaicity", "reflecting range E.S.D. (degrees)", real(&O::mosaicity)},
        {"drift", "slow drift of the orientation (degrees per frame) about drift_axis", real(&O::drift)},
        {"drift_axis", "axis of the drift, laboratory frame at spindle angle 0", vector(&O::drift_axis)},
        {"exposure", "exposure time per frame for the headers (seconds)", real(&O::exposure)},
        {"decay_scale", "radiation damage: scale of the reflections on the last frame (1 on the first)", real(&O::decay_scale)},
        {"decay_b", "radiation damage: B factor added by the last frame (Angstrom^2; 0 on the first)", real(&O::decay_b)},
        {"second_lattice", "split crystal: a second lattice turned by this angle (degrees) about second_axis", real(&O::second_lattice_turn)},
        {"second_axis", "axis of the second lattice's turn, laboratory frame at spindle angle 0", vector(&O::second_lattice_axis)},
        {"second_strength", "the second lattice's reflections relative to the main lattice's (default 0.35)", real(&O::second_lattice_strength)},
        {"second_truth", "name of the second lattice's truth file (default TRUTH2.TXT)", text(&O::second_truth_name)},
        {"pseudo_translation", "pseudo-translation t (fractions of a, b, c): reflections with h.t not whole are weaker", vector(&O::pseudo_translation)},
        {"pseudo_weakness", "the factor by which pseudo_translation weakens its reflections (default 10)", real(&O::pseudo_weakness)},
        {"nx", "pixels along x", integer(&O::nx)},
        {"ny", "pixels along y", integer(&O::ny)},
        {"pixel", "pixel size QX QY (mm)",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             expect_count(k, v, 2);
             o.qx = to_double(k, v, 0);
             o.qy = to_double(k, v, 1);
         }},
        {"distance", "crystal-to-detector distance (mm)", real(&O::distance)},
        {"orgx", "ORGX, foot of the perpendicular from the crystal (pixels)", real(&O::orgx)},
        {"orgy", "ORGY (pixels)", real(&O::orgy)},
        {"detector_x", "direction of the detector x axis", vector(&O::detector_x)},
        {"detector_y", "direction of the detector y axis", vector(&O::detector_y)},
        {"modules", "module width, height, gap along x, gap along y (pixels); gap pixels are -1",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             expect_count(k, v, 4);
             // All four numbers are whole and lie in 0..32767, tested before each cast to int.
             for (std::size_t i = 0; i < 4; ++i) {
                 const long long n = to_integer(k, v, i);
                 if (n < 0 || n > 32767) bad_value(k, v);
                 o.modules[i] = static_cast<int>(n);
             }
         }},
        {"segment2", "second segment: first row, tilt about the detector x axis (degrees)",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             expect_count(k, v, 2);
             // The row is read as a whole number and the tilt as a real one, so the two values
             // cannot share the setter of a pair.
             const long long n = to_integer(k, v, 0);
             if (n < 0 || n > 32767) bad_value(k, v);
             o.segment2_row = static_cast<int>(n);
             o.segment2_tilt = to_double(k, v, 1);
         }},
        {"segment2_shift", "further SEGMENT_ORGX, SEGMENT_ORGY (pixels), SEGMENT_DISTANCE (mm) of segment 2", vector(&O::segment2_shift)},
        {"background", "background photons per pixel and degree at the beam foot", real(&O::background)},
        {"solvent_ring", "relative height of a solvent ring at 3.7 Angstrom (0: none)", real(&O::solvent_ring)},
        {"gain", "pixel value per photon", real(&O::gain)},
        {"dark", "dark offset added to every pixel value", integer(&O::dark)},
        {"read_noise", "sigma of Gaussian read noise added to every pixel value", real(&O::read_noise)},
        {"module_offsets", "further offsets of equal bands of rows, top band first (e.g. 20,45,70,95)",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             // Takes any number of offsets but at least one; there is no key value here that means
             // an empty list.
             if (v.empty()) bad_value(k, v);
             // A repeated key replaces the list instead of extending it: 20,45 followed by 70
             // leaves only 70.
             o.module_offsets.clear();
             for (std::size_t i = 0; i < v.size(); ++i) {
                 const long long n = to_integer(k, v, i);
                 if (n < 0 || n > 1000000) bad_value(k, v);
                 o.module_offsets.push_back(static_cast<int>(n));
             }
         }},
        {"overload", "OVERLOAD= and the header's Count_cutoff", integer(&O::overload)},
        {"saturation", "pixel values are clipped here (default overload + 75)",
         [](O& o, given_flags& g, const std::string& k, const values& v) {
             integer(&O::saturation)(o, g, k, v);
             // Keeps parse_options from replacing the value by the one derived from overload=.
             g.saturation = true;
         }},
        {"ice_rings", "hexagonal-ice rings; the strongest peaks at this many times the background (0: none)", real(&O::ice_rings)},
        {"hot_pixels", "number of hot pixels and the value they read on every frame",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             if (v.size() != 1 && v.size() != 2) bad_value(k, v);
             const long long n = to_integer(k, v, 0);
             // With the count alone, each hot pixel gets the value 50000.
             const long long value = v.size() == 2 ? to_integer(k, v, 1) : 50000;
             // The value is still a long long here, so one beyond the range of int is refused
             // before the casts below. A count of 0 passes, a value of 0 does not.
             if (n < 0 || n > 100000 || value < 1 || value > 2147483647LL) bad_value(k, v);
             o.hot_pixel_count = static_cast<int>(n);
             o.hot_pixel_value = static_cast<int>(value);
         }},
        {"hot_pair", "yes: two adjacent pixels reading the hot-pixel value on every frame, 2 pixels beside the "
                     "strongest reflection",
         yes_no(&O::hot_pair)},
        {"dead_pixels", "fraction of the pixels that read -2", real(&O::dead_pixels)},
        {"cosmic_rays", "fraction of the frames with a cosmic-ray hit of 1-3 pixels on a reflection", real(&O::cosmic_rays)},
        {"beamstop", "beamstop shadow: radius of the disc around the direct beam, width of its arm (pixels) and the "
                     "arm's direction from detector +x towards +y (degrees, default 90)",
         [](O& o, given_flags&, const std::string& k, const values& v) {
             if (v.size() != 2 && v.size() != 3) bad_value(k, v);
             o.beamstop_radius = to_double(k, v, 0);
             o.beamstop_arm = to_double(k, v, 1);
             // The angle may be left out and is then 90 degrees, with the arm along the detector's
             // +y direction.
             o.beamstop_angle = v.size() == 3 ? to_double(k, v, 2) : 90.0;
             // The angle has no limits of its own, so infinity and NaN must be caught separately.
             if (!std::isfinite(o.beamstop_angle)) bad_value(k, v);
             // Written as !(x >= 0) instead of x < 0 because the former is also true for NaN.
             // Infinity is caught by the upper limit of 1e5.
             if (!(o.beamstop_radius >= 0) || !(o.beamstop_arm >= 0) || o.beamstop_radius > 1e5 || o.beamstop_arm > 1e5)
                 bad_value(k, v);
         }},
    };
    return table;
}

// Changes only the fields named here; the rest keep what `o` already holds. It runs before the
// other words are stored, so a caller can still override single values, for example frames=50 with
// size=large.
void apply_large_preset(simulation_options& o)
{
    // A 6M pixel-array detector: 5 x 12 modules of 487 x 195 pixels with gaps of 7 and 17.
    o.nx = 2463;
    // Both sizes follow from the modules and the gaps between them: 5*487 + 4*7 = 2463 and 12*195
    // + 11*17 = 2527. They must be changed together with o.modules.
    o.ny = 2527;
    o.modules = {487, 195, 7, 17};
    o.distance = 250;
    // The first terms are half of 2463 and 2527, the centre of the detector. The second ones move
    // the origin off it, to 1234.8 and 1260.9.
    o.orgx = 1231.5 + 3.3;
    o.orgy = 1263.5 - 2.6;
    o.frames = 200;
    // Together with the 200 frames this makes a sweep of 20 degrees.
    o.oscillation = 0.1;
}

}  // namespace

// For callers without a table of their own: the null pointer makes an unknown key a fatal error.
simulation_options parse_options(std::span<const std::string> words)
{
    return parse_options(read_option_words(words), nullptr);
}

// Goes through the words twice, first for size= and then for the rest, so that a preset cannot
// overwrite a value given before it: nx=1000 ahead of size=large keeps 1000. Tests that involve
// several keys, and the derived saturation, wait until all words are stored.
simulation_options parse_options(std::span<const option_word> all, std::vector<option_word>* others)
{
    simulation_options o;
    for (const option_word& w : all) {
        if (w.key != "size") continue;
        // "small" restores the defaults, so it also undoes an earlier "large"; of several size=
        // words the last one decides. Other words have not been stored yet and cannot be lost
        // here.
        if (w.values.size() == 1 && w.values[0] == "small")
            o = simulation_options{};
        else if (w.values.size() == 1 && w.values[0] == "large")
            apply_large_preset(o);
        else
            bad_value(w.key, w.values);
    }

    given_flags given;
    for (const option_word& w : all) {
        // Already applied above; its table row has no setter to call.
        if (w.key == "size") continue;
        if (const option_entry* e = find_option(entries(), w.key)) {
            e->set(o, given, w.key, w.values);
        } else {
            if (!others) fail("UNKNOWN OPTION " + w.key + "=");
            // The word is passed on unchanged and in order, so that the caller can look it up in
            // its own table.
            others->push_back(w);
        }
    }
    // 0 means that no axis was given and 7 that all three were; anything else is an incomplete
    // set.
    if (given.axes != 0 && given.axes != 7) fail("OPTIONS a_axis=, b_axis= AND c_axis= GO TOGETHER");
    // The axes fix both the cell and the orientation, so a cell= or misset= beside them would
    // state the same thing twice. The flags make this independent of the order of the words.
    if (given.axes != 0 && (given.cell || given.misset))
        fail("GIVE EITHER THE CELL AXES OR cell= AND misset=, NOT BOTH");
    // The form !(x > 0) refuses NaN together with zero and negative numbers; isfinite is needed
    // for infinity. decay_b may be negative.
    if (!(o.decay_scale > 0) || !std::isfinite(o.decay_scale) || !std::isfinite(o.decay_b))
        fail("decay_scale= MUST BE POSITIVE AND decay_b= FINITE");
    if (!(o.pseudo_weakness > 0) || !std::isfinite(o.pseudo_weakness) || !std::isfinite(o.pseudo_translation[0]) ||
        !std::isfinite(o.pseudo_translation[1]) || !std::isfinite(o.pseudo_translation[2]))
        fail("pseudo_weakness= MUST BE POSITIVE AND pseudo_translation= FINITE");
    // The fraction of dead pixels must stay below 1, whereas cosmic_rays may be exactly 1. The
    // negated ranges refuse NaN too.
    if (!(o.dead_pixels >= 0 && o.dead_pixels < 1) || !(o.cosmic_rays >= 0 && o.cosmic_rays <= 1) ||
        !(o.ice_rings >= 0 && o.ice_rings < 1e6))
        fail("dead_pixels= AND cosmic_rays= ARE FRACTIONS, ice_rings= NOT NEGATIVE");
    // Derived after the loop so that overload= counts wherever it stands: 1000 gives 1075. The
    // comparison avoids overflow by subtracting on the other side; an overload above 2147483572
    // gives the largest int instead.
    if (!given.saturation) o.saturation = o.overload > 2147483647 - 75 ? 2147483647 : o.overload + 75;
    return o;
}

// Lists size= as well, since its row is in the same table.
std::string option_help() { return options_help(entries()); }

}  // namespace qem::generator
