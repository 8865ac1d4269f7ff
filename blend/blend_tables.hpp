// The tables of a multi-data-set scaling run as the input file and the run set-up leave them:
// one entry per input data set, one per output file, and the run constants. Set and output
// numbers are 1-based where they are stored (outidx, iref), as the reports print them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/reflection_records.hpp"
#include "toolkit/reindexing.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

inline constexpr std::string_view input_file_name = "QEMBLEND.INP";
inline constexpr std::string_view report_file_name = "QEMBLEND.LP";
inline constexpr int max_shells = 20;
inline constexpr std::size_t max_input_name = 512;
inline constexpr std::size_t max_output_name = 50;
inline constexpr std::size_t max_crystal_name = 50;
inline constexpr std::size_t max_corrections = 80;

using toolkit::identity_reindex;
using toolkit::reindex_matrix;

struct blend_input_set {
    std::string inname;
    formats::reflection_file_type intype = formats::reflection_file_type::qem_ascii;
    std::int32_t outidx = 0;                // output file of the set (1-based)
    std::int8_t mergein = 0, friedelin = 0; // 1: the file's data are merged / obey Friedel's law
    std::string cryname;                    // empty: no crystal name
    std::int32_t crystal = 0;               // 1..ncrystal, 0 without a crystal name
    std::array<float, 2> resrange{-1.0f, -1.0f};  // accepted d range (A), largest first
    std::array<float, 2> dosepar{0.0f, 1.0f};     // STARTING_DOSE=, DOSE_RATE=
    std::array<std::int32_t, 2> dosefix{0, 0};    // 1: the dose value is kept fixed
    float weight = 1.0f;
    std::int32_t nbatch = -1;
    std::string corrections = "ALL ";
    reindex_matrix reidxset = identity_reindex;
};

struct blend_output_set {
    std::string outname;       // empty for the reference data set's slot
    std::int32_t outcode = 0;  // |1| Friedel's law holds, |2| not; positive: merged
    bool strictabs = false;
    // As given in the input file, -1 when not: FRIEDEL'S_LAW= (0 TRUE, 1 FALSE), MERGE=
    // (1 TRUE, 0 FALSE).
    std::int32_t friedel_given = -1;
    std::int32_t merge_given = -1;
};

using blend_input_table = std::vector<blend_input_set>;
using blend_output_table = std::vector<blend_output_set>;

// Everything the input file and the set-up give: the run constants and the two tables.
struct blend_setup {
    std::int32_t ncap = 0;  // capacity of both tables from the pre-scan of the input file
    blend_input_table inputs;
    blend_output_table outputs;
    std::int32_t iref = 1;  // the set all others are scaled to (1-based)
    std::int32_t ncrystal = 0;

    std::int32_t space_group = -1;
    toolkit::cell_constants cell{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    std::vector<toolkit::symmetry_operator_record> operators;  // the identity first
    reindex_matrix reidx = identity_reindex;
    std::int32_t nshell = 0;
    std::array<float, max_shells> shells{};  // limits in A, strictly decreasing

    float snrc = 0.1f;
    float wfac1 = 1.5f;
    float batchsize = 5.0f;
    std::int32_t minref = 50;  // REFLECTIONS/CORRECTION_FACTOR=
    float zero_dose_level = 0.1f;
    std::string save_images = " TRUE ";  // SAVE_CORRECTION_IMAGES=, six characters
    bool print_correlations = true;
    std::int32_t max_processors = 99;

    // REFERENCE_DATA_SET=, empty when none; it joins the inputs at the end of the set-up.
    std::string reference_name;
    formats::reflection_file_type reference_type = formats::reflection_file_type::qem_ascii;
};

// The cell test of UNIT_CELL_CONSTANTS=: angles within 1..179 degrees, lengths positive and a
// positive volume term.
bool valid_cell(const toolkit::cell_constants& cell);

}  // namespace qem::blend
