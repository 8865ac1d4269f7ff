// SECOND_LATTICE.QEM: the orientation of a second lattice that the indexing step found among
// the spots its solution leaves unindexed (a split crystal, or a second crystal in the beam),
// beside the cell axes of the main lattice of the XPARM.QEM written with it, so that the
// integration can tell whether the file belongs to the XPARM.QEM it reads. The indexing step
// writes it when it names such a lattice and removes it when it names none.
#pragma once

#include <array>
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
    incomplete,  // the text ends inside its last value: a file cut short
    dangling,    // a symbolic link to no file
};

struct second_lattice_file_result {
    second_lattice_file_status status = second_lattice_file_status::absent;
    second_lattice_axes lattice;  // complete only when status is ok
    explicit operator bool() const { return status == second_lattice_file_status::ok; }
};

// Reads the text: the title line, then 18 reals in free format (blanks or commas, any line
// breaks). Either triple of axes must span a volume. A text that ends inside its last value
// (no blank or line end after it) is taken for a file cut short, whose last value is not known.
second_lattice_file_result parse_second_lattice_file(std::string_view text);
second_lattice_file_result read_second_lattice_file(const std::string& path);

// Whether the main lattice of the file is the lattice of XPARM.QEM's cell axes `xparm_axes`:
// each axis within `tolerance` of its length (a share) of the file's. A refined geometry of the
// same lattice passes; another setting or another data set does not.
inline constexpr float same_main_lattice_tolerance = 0.01f;
bool same_main_lattice(const second_lattice_axes& l, const toolkit::cell_basis& xparm_axes,
                       float tolerance = same_main_lattice_tolerance);

// The range of cells that the indexing can name as a second lattice beside the main one: the
// same lattice turned (a split crystal, or a second crystal of the same form) has a reduced
// primitive basis whose axes lie between more than half the main lattice's shortest axis and
// its longest, and whose volume is 1/1 to 1/4 of the main cell's (the primitive cell of a
// centred lattice); a second crystal of another form is taken within a margin around that.
// Outside it the second lattice's spots cover the main lattice's (and their prediction takes
// the integration minutes and gigabytes), or the lattice gives no spots at all.
inline constexpr double shortest_second_axis = 0.5;  // share of the main lattice's shortest axis
inline constexpr double longest_second_axis = 2.0;   // share of the main lattice's longest axis
inline constexpr double smallest_second_volume = 0.125;
inline constexpr double largest_second_volume = 4.0;
// Axes whose volume is less than this share of the product of their lengths span none.
inline constexpr double flattest_second_basis = 0.01;

enum class second_lattice_doubt {
    none,
    singular,      // its axes span next to no volume
    unlike,        // its axes or volume lie outside the range of the main lattice's
    main_lattice,  // every point of one lattice is a point of the other within `tolerance`
};

struct second_lattice_judgement {
    second_lattice_doubt doubt = second_lattice_doubt::none;
    std::array<double, 3> lengths{};       // of the second lattice's axes (Angstrom)
    std::array<double, 3> main_lengths{};  // of the main lattice's
    double volume = 0, main_volume = 0;    // Angstrom^3, unsigned
    bool left_handed = false;              // the second lattice's axes
};

// Whether the second lattice of the file can be the one the indexing names beside its main
// lattice: axes that span a volume, a cell like the main lattice's, and not the main lattice
// itself or a supercell or subcell of it, whose spots are the main lattice's. Either handedness.
second_lattice_judgement judge_second_lattice(const second_lattice_axes& l,
                                              float tolerance = same_main_lattice_tolerance);

}  // namespace qem::formats
