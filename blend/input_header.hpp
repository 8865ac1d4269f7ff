// The header of an input reflection file of the multi-data-set scaling program. Only QEM_ASCII
// files have one; for every other type the file is only tested for reading and the type's
// defaults come back.
#pragma once

#include <cstdint>
#include <string>

#include "formats/qem_ascii_header.hpp"
#include "formats/reflection_records.hpp"

namespace qem::blend {

// The keys of the file (with the defaults of a file that does not give them: -1 for the
// sizes, the starting frame, the wavelength, the space group and the cell, zero axes, the
// widest resolution range) and the flags coded as numbers.
struct input_header {
    formats::qem_ascii_header keys = default_keys();
    std::int32_t merge = 1;    // 1 TRUE, 0 FALSE
    std::int32_t friedel = 1;  // 1 TRUE, 0 FALSE
    std::int32_t status = -2;  // 0 success, -2 failure

    static formats::qem_ascii_header default_keys();
};

// Reads the header of `name` as a file of `type`; a QEM_ASCII header by the rule of
// formats/reflection_file_header.hpp, each key at its first line that describes the file.
// Failure (status -2): the file cannot be opened, line 1 of a QEM_ASCII file lacks
// "!FORMAT=QEM_ASCII", its header ends without "!END_OF_HEADER" (end of file, a read error or
// a line without "!"), a value cannot be read, or the item positions are unusable.
input_header read_input_header(const std::string& name, formats::reflection_file_type type);

}  // namespace qem::blend
