// The truth file beside a synthetic VIVOVADOD.HKL (its layout: tests/generator/REFLECTION_FILES.md):
// keyword lines "KEY= values" with every parameter of the data set and of the intensity model,
// then after "NUMBER_OF_OBSERVATIONS= n" one line per data record of VIVOVADOD.HKL, and after
// "NUMBER_OF_UNIQUE_REFLECTIONS= n" one line per unique reflection. Lines starting with "#"
// are comments.
#pragma once

#include <span>
#include <string>

#include "tests/generator/reflection_file_model.hpp"

namespace qem::generator {

std::string reflection_truth_text(const experiment& e, const reflection_file_options& o,
                                  std::span<const synthetic_observation> observations,
                                  std::span<const unique_reflection> unique);

}  // namespace qem::generator
