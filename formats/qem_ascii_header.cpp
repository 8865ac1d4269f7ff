// Reading the keys of a QEM_ASCII header into the header value.
#include "formats/qem_ascii_header.hpp"

#include "formats/reflection_records.hpp"

namespace qem::formats {

namespace {

// Fills a header value from text lines by walking one table that pairs each key with a number
// kind, a count and a function that yields the address to store at. read_qem_ascii_keys looks each
// key up through the header's value() and parses the text straight into that address, so a key
// that is not found leaves the caller's number untouched. The two flags are read outside the table
// and are overwritten on each call.
enum class value_kind { integer, real };

// The void* hides the element type, so `kind` must match it: integer needs std::int32_t behind
// `target`, real needs float. At least `count` such elements must follow the address.
struct value_key {
    std::string_view key;
    value_kind kind;
    int count;
    void* (*target)(qem_ascii_header&);
};

// The member pointer is a template argument, so each instantiation is a plain function whose
// address fits the `target` column.
template <auto member>
void* field(qem_ascii_header& h)
{
    return &(h.*member);
}

template <auto member>
void* geometry_field(qem_ascii_header& h)
{
    return &(h.geometry.*member);
}

template <int i>
void* item_field(qem_ascii_header& h)
{
    return &h.items[i];
}

using toolkit::diffraction_parameters;

// Row order sets the order of the keys returned as unreadable. The detector axes share one array:
// the x axis fills elements 0 to 2, the y axis elements 3 to 5.
const value_key value_keys[] = {
    {"STARTING_FRAME=", value_kind::integer, 1, geometry_field<&diffraction_parameters::starting_frame>},
    {"STARTING_ANGLE=", value_kind::real, 1, geometry_field<&diffraction_parameters::starting_angle>},
    {"OSCILLATION_RANGE=", value_kind::real, 1, geometry_field<&diffraction_parameters::oscillation_range>},
    {"ROTATION_AXIS=", value_kind::real, 3,
     [](qem_ascii_header& h) -> void* { return h.geometry.rotation_axis.data(); }},
    {"X-RAY_WAVELENGTH=", value_kind::real, 1, geometry_field<&diffraction_parameters::wavelength>},
    {"INCIDENT_BEAM_DIRECTION=", value_kind::real, 3,
     [](qem_ascii_header& h) -> void* { return h.geometry.incident_beam.data(); }},
    {"NX=", value_kind::integer, 1, geometry_field<&diffraction_parameters::nx>},
    {"NY=", value_kind::integer, 1, geometry_field<&diffraction_parameters::ny>},
    {"QX=", value_kind::real, 1, geometry_field<&diffraction_parameters::qx>},
    {"QY=", value_kind::real, 1, geometry_field<&diffraction_parameters::qy>},
    {"DETECTOR_DISTANCE=", value_kind::real, 1, geometry_field<&diffraction_parameters::distance>},
    {"ORGX=", value_kind::real, 1, geometry_field<&diffraction_parameters::orgx>},
    {"ORGY=", value_kind::real, 1, geometry_field<&diffraction_parameters::orgy>},
    {"DIRECTION_OF_DETECTOR_X-AXIS=", value_kind::real, 3,
     [](qem_ascii_header& h) -> void* { return h.geometry.detector_axes.data(); }},
    {"DIRECTION_OF_DETECTOR_Y-AXIS=", value_kind::real, 3,
     [](qem_ascii_header& h) -> void* { return h.geometry.detector_axes.data() + 3; }},
    {"SPACE_GROUP_NUMBER=", value_kind::integer, 1, geometry_field<&diffraction_parameters::space_group_number>},
    {"UNIT_CELL_CONSTANTS=", value_kind::real, 6, [](qem_ascii_header& h) -> void* { return h.geometry.cell.data(); }},
    {"INCLUDE_RESOLUTION_RANGE=", value_kind::real, 2,
     [](qem_ascii_header& h) -> void* { return h.resolution_range.data(); }},
    {"VARIANCE_MODEL=", value_kind::real, 2, [](qem_ascii_header& h) -> void* { return h.variance_model.data(); }},
    {"NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=", value_kind::integer, 1, field<&qem_ascii_header::items_per_record>},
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

}  // namespace

std::vector<std::string_view> read_qem_ascii_keys(const reflection_file_header& lines, qem_ascii_header& h)
{
    std::vector<std::string_view> unreadable;
    for (const value_key& v : value_keys) {
        // The text runs on past the value: for NX= on "!NX= 2463 NY= 2527" it is " 2463 NY= 2527",
        // and the count of 1 stops the reading after 2463. If a key that takes three numbers has
        // two and another keyword follows, that keyword is taken as the third number and the key
        // is reported as unreadable.
        const std::optional<std::string_view> text = lines.value(v.key);
        if (!text) continue;
        void* target = v.target(h);
        const number_status st = v.kind == value_kind::integer
                                     ? read_free_values(*text, static_cast<std::int32_t*>(target), v.count)
                                     : read_free_values(*text, static_cast<float*>(target), v.count);
        // Too few values are not reported. The views pushed here point at the table's string
        // literals, so they outlive `lines` and `h`.
        if (st == number_status::unreadable) unreadable.push_back(v.key);
    }
    // An absent flag replaces whatever `h` held, unlike an absent number.
    h.merge = lines.flag("MERGE=");
    h.friedels_law = lines.flag("FRIEDEL'S_LAW=");
    return unreadable;
}

}  // namespace qem::formats
