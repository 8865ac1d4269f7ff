// The truth file of a synthetic VIVOVADOD.HKL.
#include "tests/generator/reflection_file_truth.hpp"

#include "tests/generator/data_set_files.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::generator {

namespace {

// Gives the same words that record_form= accepts, so the value in the truth file can be used again
// as a setting.
const char* form_name(record_form f)
{
    // Without a default label, a compiler that checks enum switches can report a form added later
    // but not named here. The empty string below is left for a value outside the enumerators.
    switch (f) {
    case record_form::items21: return "21";
    case record_form::items20: return "20";
    case record_form::items19: return "19";
    case record_form::fixed128: return "128";
    }
    return "";
}

// The names agree with the words of reference= except for the first, which is "NONE" here and
// "none" in the option.
const char* reference_name(reference_type t)
{
    switch (t) {
    case reference_type::none: return "NONE";
    case reference_type::normal: return "NORMAL";
    case reference_type::anomal: return "ANOMAL";
    case reference_type::qem_ascii: return "QEM_ASCII";
    }
    return "";
}

// Puts a blank before each number, which is why the keys passed ahead of it end in "=" directly.
// Lines that use std::to_string carry the blank in the key itself.
std::string reals(std::initializer_list<double> v)
{
    std::string s;
    for (double x : v) s += " " + real_text(x);
    return s;
}

}  // namespace

// Expects observations and unique reflections with all marks and reference values already set, and
// only reads them. The rows follow the order of the two spans, and each count stands ahead of its
// table so that a reader knows how many rows to expect.
std::string reflection_truth_text(const experiment& e, const reflection_file_options& o,
                                  std::span<const synthetic_observation> observations,
                                  std::span<const unique_reflection> unique)
{
    const simulation_options& so = e.options;
    std::string s;
    s += "# Truth of a synthetic VIVOVADOD.HKL; the layout is described in tests/generator/REFLECTION_FILES.md.\n";
    s += truth_geometry_lines(e);
    s += truth_drift_lines(e);
    s += "OVERLOAD= " + std::to_string(so.overload) + "\n";
    s += std::string("NOISE= ") + (so.noise ? "TRUE" : "FALSE") + "\n";
    s += std::string("RECORD_FORM= ") + form_name(o.form) + "\n";
    s += "DECAY=" + reals({o.decay_scale, o.decay_b}) + "\n";
    s += "MODULATION=" + reals({o.modulation}) + "\n";
    s += "ABSORPTION=" + reals({o.absorption}) + "\n";
    s += "AIR=" + reals({o.air}) + "\n";
    s += "SILICON=" + reals({o.silicon}) + "\n";
    s += "SENSOR_THICKNESS=" + reals({o.sensor_thickness}) + "\n";
    s += "BACKGROUND_COUNTS=" + reals({o.background_counts}) + "\n";
    s += "ERROR_MODEL=" + reals({o.error_a, o.error_b}) + "\n";
    // Both numbers also enter the combined model below. Putting SIGMA^2 = a_h*(s^2 + b_h*E^2) into
    // a*(SIGMA^2 + b*E^2) gives a*a_h*(s^2 + (b_h + b/a_h)*E^2); the defaults yield 4*1.2 = 4.8
    // and 0.0001 + 0.0004/4 = 0.0002.
    s += "VARIANCE_MODEL=" + reals({o.variance_a, o.variance_b}) + "\n";
    // What the correction step reports from VARIANCE_MODEL= and the model its scaling fits.
    s += "COMBINED_ERROR_MODEL=" + reals({o.variance_a * o.error_a, o.variance_b + o.error_b / o.variance_a}) + "\n";
    s += "PARTIAL_FRACTION=" + reals({o.partial_fraction}) + "\n";
    s += "OVERLOAD_FRACTION=" + reals({o.overload_fraction}) + "\n";
    s += "OUTLIER_FRACTION=" + reals({o.outlier_fraction}) + "\n";
    s += "POSITION_ERROR=" + reals({o.position_error_xy, o.position_error_z}) + "\n";
    s += "FILTER_BOXES= " + std::to_string(o.filter_hits) + " " + std::to_string(o.filter_misses) + "\n";
    s += "REMOVED_REFLECTIONS= " + std::to_string(o.remove) + "\n";
    // The file name is left out for NONE, although reference_name then still holds its default.
    s += std::string("REFERENCE_DATA_SET= ") + reference_name(o.reference) +
         (o.reference == reference_type::none ? "" : " " + o.reference_name) + "\n";
    // The third number is the relative error, not part of the scale. The line is written even
    // without a reference data set.
    s += "REFERENCE_SCALE=" + reals({o.reference_k, o.reference_b, o.reference_noise}) + "\n";

    // The format's 20 items are matched to the arguments of append by position, so a new column
    // needs a change in the format, the heading and the call together.
    static const toolkit::fortran_format observation_line("(I8,3I5,ES15.7,4F11.7,F7.2,4ES15.7,F9.5,I4,4I2)");
    static const toolkit::fortran_format unique_line("(3I5,ES15.7,F10.6,I5,I2,2ES15.7)");
    s += "NUMBER_OF_OBSERVATIONS= " + std::to_string(observations.size()) + "\n";
    s += "#  record    h    k    l              J      decay modulation absorption   physical   peak"
         "       expected          sigma           iobs              s    zeta seg o v f r\n";
    for (std::size_t i = 0; i < observations.size(); ++i) {
        const synthetic_observation& b = observations[i];
        const predicted_reflection& r = b.reflection;
        // Records and segments count from 1 in the file but from 0 in memory. s is derived from d,
        // so 2 Angstrom gives 0.25. The last four flags stand under o, v, f and r of the heading.
        observation_line.append(s, i + 1, r.hkl[0], r.hkl[1], r.hkl[2], r.intensity, b.decay, b.modulation, b.absorption,
                                b.physical, b.peak, b.expected, b.sigma, b.iobs, 1 / (r.d * r.d), r.zeta, r.segment + 1,
                                b.outlier ? 1 : 0, b.overloaded ? 1 : 0, b.filtered ? 1 : 0, b.removed ? 1 : 0);
        s += '\n';
    }
    s += "NUMBER_OF_UNIQUE_REFLECTIONS= " + std::to_string(unique.size()) + "\n";
    s += "#  h    k    l              J         s    n r      reference          sigma\n";
    for (const unique_reflection& u : unique) {
        // The last two columns stay 0 when no reference data set was asked for, since
        // set_reference_values is then not called.
        unique_line.append(s, u.hkl[0], u.hkl[1], u.hkl[2], u.intensity, u.s, u.observations, u.removed ? 1 : 0,
                           u.reference, u.reference_sigma);
        s += '\n';
    }
    return s;
}

}  // namespace qem::generator
