// Input reflection file headers: the keys of a QEM_ASCII header, each taken at its first
// occurrence in the header.
#include "blend/input_header.hpp"

#include <bitset>
#include <cstdio>
#include <memory>
#include <string_view>

#include "toolkit/file_access.hpp"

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
    {"!ITEM_H=", value_kind::integer, 1, item_field<item_h>},
    {"!ITEM_K=", value_kind::integer, 1, item_field<item_k>},
    {"!ITEM_L=", value_kind::integer, 1, item_field<item_l>},
    {"!ITEM_IOBS=", value_kind::integer, 1, item_field<item_iobs>},
    {"!ITEM_SIGMA(IOBS)=", value_kind::integer, 1, item_field<item_sigma>},
    {"!ITEM_XD=", value_kind::integer, 1, item_field<item_xd>},
    {"!ITEM_YD=", value_kind::integer, 1, item_field<item_yd>},
    {"!ITEM_ZD=", value_kind::integer, 1, item_field<item_zd>},
    {"!ITEM_PSI=", value_kind::integer, 1, item_field<item_psi>},
};
constexpr std::size_t value_key_count = std::size(value_keys);

// The word after "=" compared with TRUE and FALSE; any other word leaves `flag`.
void read_truth(std::string_view rest, std::int32_t& flag)
{
    std::size_t a = rest.find_first_not_of(' ');
    if (a == std::string_view::npos) return;
    const std::string_view word = rest.substr(a, rest.find(' ', a) - a);
    if (word == "TRUE") flag = 1;
    if (word == "FALSE") flag = 0;
}

bool items_usable(const input_header& h)
{
    for (int i = item_h; i <= item_sigma; ++i)
        if (h.items[i] < 1 || h.items[i] > h.items_per_record) return false;
    return h.items[item_h] == 1 && h.items[item_k] == 2 && h.items[item_l] == 3;
}

// The header lines up to "!END_OF_HEADER"; status 0 only when they all read and the items pass.
void read_qem_ascii_header(std::FILE* f, input_header& h)
{
    std::bitset<value_key_count> seen;
    bool merge_seen = false, friedel_seen = false;
    std::string line;
    while (read_text_record(f, line) == record_status::ok) {
        if (line.find('!') == std::string::npos) return;
        if (line.find("!END_OF_HEADER") != std::string::npos) {
            if (h.items[item_h] >= 1 && items_usable(h)) h.status = 0;
            return;
        }
        const std::string_view text(line);
        for (std::size_t k = 0; k < value_key_count; ++k) {
            if (seen[k]) continue;
            const value_key& v = value_keys[k];
            const std::size_t at = text.find(v.key);
            if (at == std::string_view::npos) continue;
            seen[k] = true;
            const std::string_view rest = text.substr(at + v.key.size());
            void* target = v.target(h);
            const number_status st = v.kind == value_kind::integer
                                         ? read_free_values(rest, static_cast<std::int32_t*>(target), v.count)
                                         : read_free_values(rest, static_cast<float*>(target), v.count);
            if (st == number_status::unreadable) return;
        }
        if (!merge_seen) {
            const std::size_t at = text.find("MERGE=");
            if (at != std::string_view::npos) {
                merge_seen = true;
                read_truth(text.substr(at + 6), h.merge);
            }
        }
        if (!friedel_seen) {
            const std::size_t at = text.find("FRIEDEL'S_LAW=");
            if (at != std::string_view::npos) {
                friedel_seen = true;
                read_truth(text.substr(at + 14), h.friedel);
            }
        }
    }
}

}  // namespace

input_header readhdr(const std::string& name, reflection_file_type type)
{
    input_header h;
    const std::unique_ptr<std::FILE, file_closer> f(toolkit::open_regular_file(name, "rb"));
    if (!f) return h;
    if (type == reflection_file_type::direct) h.merge = 0;
    if (type == reflection_file_type::anomal) h.friedel = 0;
    if (type != reflection_file_type::qem_ascii) {
        h.status = 0;
        return h;
    }
    read_qem_ascii_header(f.get(), h);
    return h;
}

}  // namespace qem::blend
