// The header of a QEM_ASCII reflection file as the export program reads it: Friedel's law, the
// merge state, space group, cell and wavelength.
#pragma once

#include <cstdint>
#include <string_view>

#include "toolkit/unit_cell.hpp"

namespace qem::exporter {

// Flags coded as in export_parameters (friedel 0 TRUE, 1 FALSE; merge 1 TRUE, 0 FALSE; -1
// absent). status: 0 header read; -1 the file cannot be opened or read; -2 no QEM_ASCII
// header, a bad header line, or no "!END_OF_HEADER" before the first data line.
struct qem_ascii_header {
    std::int32_t friedel = -1;
    std::int32_t merge = -1;
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    float wavelength = -1.0f;
    std::int32_t status = -1;
};

// Reads the header of the file named by the first word of `name_text`, by the rule of
// formats/reflection_file_header.hpp: the lines that describe the file's inputs do not count.
qem_ascii_header read_export_input_header(std::string_view name_text);

}  // namespace qem::exporter
