// Making and writing the files of a synthetic VIVOVADOD.HKL data set.
#include "tests/generator/reflection_file_set.hpp"

#include "tests/generator/data_set_files.hpp"
#include "tests/generator/reflection_file_format.hpp"
#include "tests/generator/reflection_file_truth.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {

// The texts are formed after the last choice is made, so that the truth file shows the marks and
// reference values in their final state. Nothing is written here; write_reflection_files does that
// from the returned texts.
reflection_file_set make_reflection_files(const experiment& e, const reflection_file_options& o)
{
    // On a detector of several segments only items21 passes; fixed128 is refused along with the
    // two shorter item forms.
    if (e.segments.size() > 1 && o.form != record_form::items21)
        fail("RECORDS WITHOUT ISEG NEED A DETECTOR OF ONE SEGMENT (record_form=21)");
    reflection_file_set set;
    set.observations = make_observations(e, o);
    if (set.observations.empty()) fail("NO REFLECTION IS RECORDED IN THE SWEEP");
    set.unique = unique_reflections(e, set.observations);
    set.filter = choose_filter_boxes(e, o, set.observations);
    set.remove = choose_removals(e, o, set.unique, set.observations);
    if (o.reference != reference_type::none) set_reference_values(e, o, set.unique);

    set.files.push_back({"VIVOVADOD.HKL", vivovadod_text(e, o, set.observations)});
    set.files.push_back({e.options.truth_name, reflection_truth_text(e, o, set.observations, set.unique)});
    if (!set.filter.empty()) set.files.push_back({"FILTER.HKL", filter_text(set.filter)});
    if (!set.remove.empty()) set.files.push_back({"REMOVE.HKL", remove_text(set.remove)});
    // The condition has to match the one before set_reference_values; otherwise the file would be
    // made from reference values still at 0.
    if (o.reference != reference_type::none) set.files.push_back({o.reference_name, reference_text(e, o, set.unique)});
    if (o.qem_inp) set.files.push_back({"QEM.INP", correction_qem_inp_text(e, o)});
    return set;
}

// The name must match exactly. The result refers to the text inside `set`, so it is valid only
// while the set and its list of files stay unchanged.
const std::string& get_file_text(const reflection_file_set& set, const std::string& name)
{
    for (const output_file& f : set.files)
        if (f.name == name) return f.text;
    fail("NO FILE " + name + " IN THE DATA SET");
}

void write_reflection_files(std::span<const output_file> files)
{
    for (const output_file& f : files) write_text_file(f.name, f.text);
}

}  // namespace qem::generator
