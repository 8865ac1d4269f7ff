// The origin of the reflection indices: indices found relative to a basis may all be off by
// one constant vector, which leaves the lattice fit intact and shows only in the direction of
// the direct beam. Each of the 125 offsets with components -2 .. 2 is scored by how well the
// shifted indices, and the beam they imply, agree with the spots and the given beam.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/spot_indexing.hpp"

namespace qem::indexing {

struct index_origin_geometry {
    // The experiment: pixel size, rotation axis, detector origin, distance and axes.
    toolkit::diffraction_parameters experiment;
    // The laboratory reciprocal basis at spindle angle 0, columns a*, b*, c* (U B).
    toolkit::matrix3 reciprocal_basis{};
    // The segments with their laboratory vectors a, b, c filled (det2lab).
    std::span<const toolkit::segment_geometry_record> segments;
};

// Chooses the index origin of the spots (0 0 0: not indexed) and writes the candidate table to
// the report file. The applied offset is index_origin (INDEX_ORIGIN=) plus the best-scoring
// offset: it is added to the indices of every indexed spot, and s0 is replaced by the beam
// that offset implies (of the length of s0). Returns the number of indexed spots; 0 when there
// is no spot or none with indices, -1 when s0 has length 0, the reciprocal basis is singular,
// or a spot or candidate beam has length 0 (indices and s0 then unchanged).
// When the automatic choice fits the spots clearly worse than another offset (as when the
// given beam position is off by about a spot spacing, or the given beam direction by a degree or
// two), origin_doubt, if given, receives the warning that names the INDEX_ORIGIN= of that offset
// or, where the spots fit it with the beam refined better than with the detector origin moved,
// the INCIDENT_BEAM_DIRECTION= they fit; it is left alone otherwise.
std::int32_t apply_index_origin(toolkit::report_sink& report, const std::array<std::int32_t, 3>& index_origin,
                                const index_origin_geometry& geometry, toolkit::vec3& s0,
                                const toolkit::spot_columns& spots, const toolkit::index_columns& indices,
                                std::string* origin_doubt = nullptr);

}  // namespace qem::indexing
