// The block reader of the multi-data-set scaling program: it turns the input reflection files
// of one block of consecutive input sets into observations in the block's scratch file, one
// record per observation and an end record per set. Every record is reindexed, tested for
// systematic absence, resolution and the remove list, reduced to the asymmetric unit of the
// output space group and converted by the rules of its file type.
#pragma once

#include <array>
#include <string>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/qemblend.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

// The remove list: an open-addressed table of packed h, k, l keys (toolkit/hashing.hpp).
inline constexpr std::int32_t remove_slots = 9973;
inline constexpr std::int32_t remove_capacity = 4985;

struct remove_list {
    std::int32_t count = 0;
    std::vector<std::int64_t> keys;   // remove_slots key cells
    std::vector<std::int32_t> slots;  // remove_slots slots
};

// h, k, l taken as unsigned 16-bit patterns: h + 65536 k + 65536^2 l. A reflection and its
// Friedel mate share the key of their unique representative.
std::int64_t remove_key(const toolkit::unique_reflection_key& key);

// What the output cell and REIDX= give every block reader; read only while the blocks run.
struct reading_geometry {
    toolkit::matrix3 a{};          // columns a*, b*, c*: the scattering vector of h is a h
    toolkit::matrix3 a_inverse{};  // rows: the direct basis vectors a, b, c
    std::int32_t reidx_class = 0;  // 0 identity, -1 no index offset, 1 with an index offset
    toolkit::matrix3 t{};          // inverse transpose of the rotation part of REIDX=
};

inline constexpr std::int32_t incomplete_file = -4;
inline constexpr std::int32_t illegal_value = -5;

// The results of one input set; a block writes only the slots of its own sets.
struct set_result {
    // -1 not reached or failed after an observation was written, -2 failed before, 0 accepted,
    // 1 accepted with an inconsistent space group or cell, -3 no positive mean intensity,
    // -4 a QEM_ASCII file without its end line (cut short), -5 a value that no experiment has
    // (named in `problem`).
    std::int32_t status = -1;
    std::string problem;
    float mean_intensity = 0.0f;
    std::int32_t accepted = 0;  // observation records written, Friedel mates included
    std::int32_t rejected = 0;  // reflections dropped because the remove list holds them
    std::int32_t kind = 1;      // 6 unmerged with detector position and frame, 1 otherwise
    toolkit::cell_constants cell{};
    toolkit::cell_constants indexed_cell{};  // `cell` in the indices of the set's REIDX_ISET=
    std::int32_t space_group = -1;  // of the header, -1 when it has none
    float wavelength = -1.0f;
    float oscillation_range = -1.0f;
    std::array<float, 2> variance_model{-1.0f, 0.0f};
};

// One observation as the scratch files hold it: the key (h, k, l of the unique
// representative, the signed operator number), then IOBS, SIGMA, XD, YD, ZD, PSI.
struct scratch_record {
    std::array<std::int16_t, 4> key{};
    std::array<float, 6> values{};
};
static_assert(sizeof(scratch_record) == 32);

// Reads the sets of `block` into its scratch file (created afresh, closed, not deleted).
// Returns false when a remove-list lookup broke down; the block then stops at once and the
// caller ends the run after all blocks have finished.
bool read_block_sets(const set_block& block, const blend_setup& run, const reading_geometry& geometry,
                     const remove_list& removes, std::span<set_result> results);

// The azimuth PSI (degrees) of an observation of h1 moved to its indices h2 after REIDX=.
float reindexed_psi(const toolkit::matrix3& a, const toolkit::matrix3& a_inverse, const toolkit::matrix3& t,
                    const toolkit::miller_index& h1, float psi_old, const toolkit::miller_index& h2);

}  // namespace qem::blend
