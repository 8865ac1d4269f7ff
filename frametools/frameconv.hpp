// frameconv: one frame of any readable format (plain, compressed, one frame of an HDF5 data set,
// or through the data plug-in library) into the system's CBF layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frames/generic_data_plugin.hpp"

namespace qem::frametools {

// The words of the input line: the input and output file names and the library of LIB=.
struct frameconv_request {
    std::string input;
    std::string output;
    std::optional<std::string> library;
};

// Reads the input line (its first 1023 characters; a "!" ends it). LIB= counts wherever it
// stands, and its path is not taken for a file name; words after the output name are ignored.
// Ends with " Unknown input file format" for LIB= without a path and " Input file not
// specified" without two file names.
frameconv_request parse_frameconv_line(std::string_view text);

// Converts the frame: finds the input (also with a compression suffix), refuses an output that
// is the file to be read (nothing is written then), expands a compressed or HDF5 frame into a
// scratch file beside the output (removed again), reads the frame and writes it to the output as
// CBF; a run that fails leaves an earlier output as it was. The library of the request, if any,
// is set in `plugin`. Every failure ends with its message (fatal_error, exit status 1).
void frameconv(frames::data_plugin& plugin, const frameconv_request& request);

// The program: one line from standard input.
int frameconv_program();

}  // namespace qem::frametools
