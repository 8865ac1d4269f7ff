// The records of the integration's task files from a batch's results.
#include "integration/task_files.hpp"

namespace qem::integration {

// Fills the record by assigning one field at a time and only reads the geometry, so a field added
// to the record needs its own assignment here.
batch_geometry_record geometry_record(const toolkit::refinement_geometry& geometry)
{
    const toolkit::diffraction_parameters& e = geometry.experiment;
    batch_geometry_record r;
    r.experiment.rotation_axis = e.rotation_axis;
    r.experiment.incident_beam = e.incident_beam;
    r.experiment.orgx = e.orgx;
    r.experiment.orgy = e.orgy;
    r.experiment.distance = e.distance;
    r.experiment.detector_axes = e.detector_axes;
    // The orientation and reciprocal cell come from the refined geometry itself, not from its
    // experiment part.
    r.orientation = geometry.orientation;
    r.reciprocal_cell = geometry.reciprocal_cell;
    return r;
}

// The index, geometry, peak and sums must belong to the same reflection; nothing here checks that
// they do.
integrate_reflection_record reflection_record(const batch_reflection_index& index,
                                              const batch_reflection_geometry& geometry, reflection_peak_value peak,
                                              const reflection_integration_sums& sums)
{
    // The values are matched by position, so their order must follow the record's.
    return {index.h,
            index.k,
            index.l,
            index.segment,
            geometry.x,
            geometry.y,
            geometry.z,
            geometry.s,
            geometry.inverse_lp,
            geometry.psi,
            static_cast<float>(peak),
            sums};
}

}  // namespace qem::integration
