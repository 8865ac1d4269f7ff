// The records of the integration's task files as a batch fills them from its refined geometry
// and its integrated reflections. The files themselves, their records, writer and reader are
// formats/integration_task_files.hpp; the records' names are taken into this room as they are.
#pragma once

#include "formats/integration_task_files.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/group_integration.hpp"
#include "toolkit/refinement.hpp"

namespace qem::integration {

using formats::batch_geometry_record;
using formats::integrate_reflection_record;
using formats::task_batch;

// The batch geometry record of a refined geometry: only the fields that the file records.
batch_geometry_record geometry_record(const toolkit::refinement_geometry& geometry);

integrate_reflection_record reflection_record(const batch_reflection_index& index,
                                              const batch_reflection_geometry& geometry, reflection_peak_value peak,
                                              const reflection_integration_sums& sums);

}  // namespace qem::integration
