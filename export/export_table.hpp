// The reflections of an export run in memory: reading the input file in two passes, mapping
// every observation into the asymmetric unit, merging symmetry equivalents, the unique
// reflections and their resolution order; and the three sorts of the export program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/reflection_records.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::exporter {

// h, k, l of the asymmetric unit and, unmerged, the signed operator number of the
// observation (negative: reached through the Friedel mate) or, merged, the Friedel sign.
using hkl_key = std::array<std::int16_t, 4>;

// The symmetry of the run, fixed after set-up.
struct export_symmetry {
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    std::vector<toolkit::symmetry_operator_record> operators;
    std::vector<std::int32_t> inverse;  // the number of each operator's inverse
    toolkit::cell_basis reciprocal{};   // a*, b*, c*: s = h a* + k b* + l c*
};

// The symmetry of space group `sg` with `cell`; nullopt for a number outside 1 to 230, a cell
// more than 1 % off the constraints of its crystal system, or a cell without volume.
std::optional<export_symmetry> set_up_symmetry(std::int32_t sg, const toolkit::cell_constants& cell);

// 1/d^2 (1/A^2) of indices h, k, l.
float inverse_d2(const export_symmetry& sym, std::int32_t h, std::int32_t k, std::int32_t l);

struct export_reflection_table {
    // Per record, in ascending key order.
    std::vector<hkl_key> hkls;
    std::vector<float> iobs, sigi, d2, f, sigf;
    // Per unique reflection (0-based record numbers).
    std::vector<std::int32_t> first, last;
    std::vector<std::int16_t> centric;
    std::vector<std::int32_t> order;  // unique reflections from low to high resolution
    std::vector<std::int16_t> test;
    std::int32_t nrec = 0, nuni = 0, ntest = 0, nsusp = 0;
};

// What the reading needs besides the symmetry.
struct reading_options {
    formats::reflection_file_type type = formats::reflection_file_type::qem_ascii;
    std::int32_t friedel = 0;  // 1: Friedel mates apart
    float d2low = 1.0e-10f, d2high = 1.0e10f;
};

enum class reading_status { ok, cannot_read, empty, incomplete };

// The records read that give no entry, by the reason they give none.
struct dropped_records {
    std::int32_t no_sigma = 0;    // no pair with a positive SIGMA: unmeasured or rejected
    std::int32_t unusable = 0;    // I or SIGMA beyond what a measurement gives
    std::int32_t absent = 0;      // systematically absent
    std::int32_t resolution = 0;  // outside the resolution range
    std::int32_t total() const { return no_sigma + unusable + absent + resolution; }
};

struct reading_result {
    reading_status status = reading_status::ok;
    std::int32_t records = 0;  // reflection records of the input file
    dropped_records dropped;
};

// Reads the file `name` into the entries of `table` (hkls, iobs, sigi; nrec = the entries).
// cannot_read: the file cannot be opened, a line cannot be read, a number is unreadable or
// missing, or indices leave the 16-bit range of the keys. incomplete: a QEM_ASCII file without
// its "!END_OF_DATA" line (cut short).
reading_result read_reflections(const std::string& name, const export_symmetry& sym, const reading_options& options,
                                export_reflection_table& table);

// Sorts and merges the entries in place (weighted by 1/sigma^2), drops the groups whose mean
// is not above cutoff * sigma and sets D2; returns the observations dropped. Friedel mates
// form separate groups when friedel is 1.
std::int32_t merge_reflections(const export_symmetry& sym, std::int32_t friedel, std::int32_t merge, float cutoff,
                               export_reflection_table& table);

// FIRST, LAST, CENTRIC and ORDER of the unique reflections; TEST, F and SIGF are sized and
// cleared.
void find_unique_reflections(const export_symmetry& sym, export_reflection_table& table);

// The sorts (0-based positions; the same partition-exchange scheme as every sort of the
// system, so equal keys always come out alike).
void sort_by_hkl_key(std::span<hkl_key> keys, std::span<float> r1, std::span<float> r2);
void sort_by_indices(std::span<std::array<std::int16_t, 3>> keys, std::span<float> r1);
void index_sort_by_mapped_values(std::span<const float> values, std::span<const std::int32_t> map,
                                 std::span<std::int32_t> index);

}  // namespace qem::exporter
