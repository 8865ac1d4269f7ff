// Input reflection file headers: the keys of a QEM_ASCII header that describe the file.
#include "blend/input_header.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

#include "toolkit/file_access.hpp"
#include "formats/reflection_file_header.hpp"

namespace qem::blend {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

enum class value_kind { integer, real };

struct value_key {
    std::string_view key;
    value_kind kind;
    int count;
    void* (*target)(input_header&);
};

template <auto member>
void* field(input_header& h)
{
    return &(h.*member);
}

template <int i>
void* item_field(input_header& h)
{
    return &h.items[i];
}

const value_key value_keys[] = {
    {"STARTING_FRAME=", value_kind::integer, 1, field<&input_header::starting_frame>},
    {"STARTING_ANGLE=", value_kind::real, 1, field<&input_header::starting_angle>},
    {"OSCILLATION_RANGE=", value_kind::real, 1, field<&input_header::oscillation_range>},
    {"ROTATION_AXIS=", value_kind::real, 3, [](input_header& h) -> void* { return h.rotation_axis.data(); }},
    {"X-RAY_WAVELENGTH=", value_kind::real, 1, field<&input_header::wavelength>},
    {"INCIDENT_BEAM_DIRECTION=", value_kind::real, 3, [](input_header& h) -> void* { return h.incident_beam.data(); }},
    {"NX=", value_kind::integer, 1, field<&input_header::nx>},
    {"NY=", value_kind::integer, 1, field<&input_header::ny>},
    {"QX=", value_kind::real, 1, field<&input_header::qx>},
    {"QY=", value_kind::real, 1, field<&input_header::qy>},
    {"DETECTOR_DISTANCE=", value_kind::real, 1, field<&input_header::detector_distance>},
    {"ORGX=", value_kind::real, 1, field<&input_header::orgx>},
    {"ORGY=", value_kind::real, 1, field<&input_header::orgy>},
    {"DIRECTION_OF_DETECTOR_X-AXIS=", value_kind::real, 3, [](input_header& h) -> void* { return h.detector_axes.data(); }},
    {"DIRECTION_OF_DETECTOR_Y-AXIS=", value_kind::real, 3, [](input_header& h) -> void* { return h.detector_axes.data() + 3; }},
    {"SPACE_GROUP_NUMBER=", value_kind::integer, 1, field<&input_header::space_group>},
    {"UNIT_CELL_CONSTANTS=", value_kind::real, 6, [](input_header& h) -> void* { return h.cell.data(); }},
    {"INCLUDE_RESOLUTION_RANGE=", value_kind::real, 2, [](input_header& h) -> void* { return h.resolution_range.data(); }},
    {"VARIANCE_MODEL=", value_kind::real, 2, [](input_header& h) -> void* { return h.variance_model.data(); }},
    {"NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=", value_kind::integer, 1, field<&input_header::items_per_record>},
    {"ITEM_H=", value_kind::integer, 1, item_field<item_h>},
    {"ITEM_K=", value_kind::integer, 1, item_field<item_k>},
    {"ITEM_L=", value_kind::integer, 1, item_field<item_l>},
    {"ITEM_IOBS=", value_kind::integer, 1, item_field<item_iobs>},
    {"ITEM_SIGMA(IOBS)=", value_kind::integer, 1, item_field<item_sigma>},
    {"ITEM_XD=", value_kind::integer, 1, item_field<item_xd>},
    {"ITEM_YD=", value_kind::integer, 1, item_field<item_yd>},
    {"ITEM_ZD=", value_kind::integer, 1, item_field<item_zd>},
    {"ITEM_PSI=", value_kind::integer, 1, item_field<item_psi>},
};
// TRUE gives 1 and FALSE 0; any other word leaves `flag`.
void read_truth(const formats::reflection_file_header& header, std::string_view key, std::int32_t& flag)
{
    const formats::header_flag f = header.flag(key);
    if (f == formats::header_flag::true_value) flag = 1;
    if (f == formats::header_flag::false_value) flag = 0;
}

bool items_usable(const input_header& h)
{
    for (int i = item_h; i <= item_sigma; ++i)
        if (h.items[i] < 1 || h.items[i] > h.items_per_record) return false;
    return h.items[item_h] == 1 && h.items[item_k] == 2 && h.items[item_l] == 3;
}

// The header through "!END_OF_HEADER"; status 0 only when it reads and the items pass.
void read_qem_ascii_header(std::FILE* f, input_header& h)
{
    const formats::reflection_file_header header = formats::read_reflection_file_header(f, formats::text_record_length);
    if (header.status != formats::header_status::ok) return;
    for (const value_key& v : value_keys) {
        const std::optional<std::string_view> text = header.value(v.key);
        if (!text) continue;
        void* target = v.target(h);
        const formats::number_status st = v.kind == value_kind::integer
                                     ? formats::read_free_values(*text, static_cast<std::int32_t*>(target), v.count)
                                     : formats::read_free_values(*text, static_cast<float*>(target), v.count);
        if (st == formats::number_status::unreadable) return;
    }
    read_truth(header, "MERGE=", h.merge);
    read_truth(header, "FRIEDEL'S_LAW=", h.friedel);
    if (h.items[item_h] >= 1 && items_usable(h)) h.status = 0;
}

}  // namespace

input_header readhdr(const std::string& name, formats::reflection_file_type type)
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
