// Input reflection file headers: the keys of a QEM_ASCII header that describe the file.
#include "blend/input_header.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

#include "toolkit/file_access.hpp"
#include "formats/reflection_file_header.hpp"

namespace qem::blend {

namespace {

// Opens an input reflection file and turns its header into keys, two numeric flags and a status.
// The record starts with defaults and the failure status, so an early return leaves a failure
// behind, and status becomes 0 only after the last check passes. Types other than QEM_ASCII stop
// after the open test and their flag default. A smart pointer holds the handle and closes it on
// each return path.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// TRUE gives 1 and FALSE 0; any other word leaves `flag`.
void read_truth(formats::header_flag f, std::int32_t& flag)
{
    if (f == formats::header_flag::true_value) flag = 1;
    if (f == formats::header_flag::false_value) flag = 0;
}

bool items_usable(const formats::qem_ascii_header& h)
{
    using namespace formats;
    // Depends on the item enumerators running without a gap from item_h to item_sigma. Positions
    // count from 1, so with 10 items per record both 0 and 11 fail.
    for (int i = item_h; i <= item_sigma; ++i)
        if (h.items[i] < 1 || h.items[i] > h.items_per_record) return false;
    return h.items[item_h] == 1 && h.items[item_k] == 2 && h.items[item_l] == 3;
}

// The header through "!END_OF_HEADER"; status 0 only when it reads and the items pass.
void read_qem_ascii_header(std::FILE* f, input_header& h)
{
    const formats::reflection_file_header header = formats::read_reflection_file_header(f, formats::text_record_length);
    if (header.status != formats::header_status::ok) return;
    // A non-empty result is a failure; h.keys may already be changed then, so status must be
    // tested before the keys are used.
    if (!formats::read_qem_ascii_keys(header, h.keys).empty()) return;
    read_truth(h.keys.merge, h.merge);
    read_truth(h.keys.friedels_law, h.friedel);
    if (h.keys.items[formats::item_h] >= 1 && items_usable(h.keys)) h.status = 0;
}

}  // namespace

formats::qem_ascii_header input_header::default_keys()
{
    formats::qem_ascii_header k;
    toolkit::diffraction_parameters& g = k.geometry;
    g.starting_frame = -1;
    g.oscillation_range = -1.0f;
    g.wavelength = -1.0f;
    g.nx = g.ny = -1;
    g.qx = g.qy = -1.0f;
    g.orgx = g.orgy = -1.0f;
    g.detector_axes = {};
    g.space_group_number = -1;
    g.cell = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    k.resolution_range = {1000000.0f, 0.000001f};
    k.variance_model = {-1.0f, 0.0f};
    return k;
}

input_header read_input_header(const std::string& name, formats::reflection_file_type type)
{
    input_header h;
    const std::unique_ptr<std::FILE, file_closer> f(toolkit::open_regular_file(name, "rb"));
    if (!f) return h;
    if (type == formats::reflection_file_type::direct) h.merge = 0;
    if (type == formats::reflection_file_type::anomal) h.friedel = 0;
    if (type != formats::reflection_file_type::qem_ascii) {
        h.status = 0;
        return h;
    }
    read_qem_ascii_header(f.get(), h);
    return h;
}

}  // namespace qem::blend
