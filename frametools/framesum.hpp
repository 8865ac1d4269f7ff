// framesum: sums every n consecutive frames of a run into one frame in the system's CBF layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace qem::toolkit {
class report_sink;
}

namespace qem::frametools {

// The keyword values of FRAMESUM.INP.
struct framesum_input {
    std::string data_template;    // first word of NAME_TEMPLATE_OF_DATA_FRAMES=
    std::string format = std::string(10, ' ');  // frame format word, blank: every reader is tried
    std::string output_template;  // first word of NAME_TEMPLATE_OF_OUTPUT_FRAMES=
    std::int32_t first = 10000;   // DATA_RANGE=; the defaults tell an absent keyword
    std::int32_t last = -10000;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t per_output = 1;  // data frames covered by each output frame
    std::optional<std::string> library;  // LIB=
};

// Reads FRAMESUM.INP from `f` (null: it could not be opened), echoing every line with a useful
// part to `out`, and checks the range and the template. Every error writes its message and
// throws fatal_error (exit status 1).
framesum_input read_framesum_input(std::FILE* f, toolkit::report_sink& out);

// Adds one frame to the running 64-bit sum. A negative pixel is a mark (untrusted, a gap): the
// sum takes it, and once marked it stays marked whatever counts later frames add.
void add_frame(std::span<std::int64_t> sum, std::span<const std::int32_t> frame);

// The sum as 32-bit pixels, counts beyond the 32-bit range saturated.
void store_sum(std::span<const std::int64_t> sum, std::span<std::int32_t> out);

// The program: FRAMESUM.INP in the working directory; scratch file "tmp".
int framesum_program();

}  // namespace qem::frametools
