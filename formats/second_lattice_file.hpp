// SECOND_LATTICE.QEM: the orientation of a second lattice that the indexing step found among
// the spots its solution leaves unindexed (a split crystal, or a second crystal in the beam),
// beside the cell axes of the main lattice of the XPARM.QEM written with it, so that the
// integration can tell whether the file belongs to the XPARM.QEM it reads. The indexing step
// writes it when it names such a lattice and removes it when it names none.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/unit_cell.hpp"

namespace qem::formats {

inline constexpr std::string_view second_lattice_file_name = "SECOND_LATTICE.QEM";

// The marker that line 1 must hold.
inline constexpr std::string_view second_lattice_file_marker = "SECOND_LATTICE.QEM";

struct second_lattice_axes {
    toolkit::cell_basis main_axes{};  // a, b, c of the main lattice as XPARM.QEM gives them (Angstrom)
    toolkit::cell_basis axes{};       // three direct basis vectors of the second lattice (Angstrom)
};

// The file text: the title line with `version`, then the main lattice's three axes and the
// second lattice's three vectors, one per line, laboratory frame at spindle angle 0.
std::string format_second_lattice_file(const second_lattice_axes& l, std::string_view version);

// Writes the file under a temporary name and renames it when complete; false when it cannot be
// created or written.
bool write_second_lattice_file(const std::string& path, const second_lattice_axes& l, std::string_view version);

// Removes a file left by an earlier run; false only when one is there and cannot be removed.
bool remove_second_lattice_file(const std::string& path);

enum class second_lattice_file_status {
    ok,
    absent,      // no such file
    no_marker,   // line 1 lacks the marker
    unreadable,  // fewer than 18 values, a value that is no finite number, or degenerate axes
};

struct second_lattice_file_result {
    second_lattice_file_status status = second_lattice_file_status::absent;
    second_lattice_axes lattice;  // complete only when status is ok
    explicit operator bool() const { return status == second_lattice_file_status::ok; }
};

// Reads the text: the title line, then 18 reals in free format (blanks or commas, any line
// breaks). Either triple of axes must span a volume.
second_lattice_file_result parse_second_lattice_file(std::string_view text);
second_lattice_file_result read_second_lattice_file(const std::string& path);

// Whether the main lattice of the file is the lattice of XPARM.QEM's cell axes `xparm_axes`:
// each axis within `tolerance` of its length (a share) of the file's. A refined geometry of the
// same lattice passes; another setting or another data set does not.
inline constexpr float same_main_lattice_tolerance = 0.01f;
bool same_main_lattice(const second_lattice_axes& l, const toolkit::cell_basis& xparm_axes,
                       float tolerance = same_main_lattice_tolerance);

}  // namespace qem::formats
