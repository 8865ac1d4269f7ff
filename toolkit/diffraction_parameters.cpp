// The geometry's segments as the geometry arithmetic takes them, and back.
#include "toolkit/diffraction_parameters.hpp"

namespace qem::toolkit {

// Copies field by field because the names differ between the two types; nothing is converted. A
// field added here is also needed in segment_description, or it is lost on the way back.
segment_geometry_record segment_record(const segment_parameters& s)
{
    segment_geometry_record r;
    r.x1 = s.x1;
    r.x2 = s.x2;
    r.y1 = s.y1;
    r.y2 = s.y2;
    r.eds = s.axes;
    r.orgxs = s.orgx;
    r.orgys = s.orgy;
    r.fs = s.distance;
    return r;
}

segment_parameters segment_description(const segment_geometry_record& r)
{
    segment_parameters s;
    s.x1 = r.x1;
    s.x2 = r.x2;
    s.y1 = r.y1;
    s.y2 = r.y2;
    s.orgx = r.orgxs;
    s.orgy = r.orgys;
    s.distance = r.fs;
    s.axes = r.eds;
    return s;
}

// Replaces whatever out held with one record per segment, in the same order, so positions in both
// lists correspond.
float laboratory_segments(const diffraction_parameters& p, std::vector<segment_geometry_record>& out)
{
    out.clear();
    out.reserve(p.segments.size());
    for (const segment_parameters& s : p.segments) out.push_back(segment_record(s));
    return place_segments(p, out);
}

// Takes only the detector-wide values from p, not its segments, so a caller can pass records of
// its own.
float place_segments(const diffraction_parameters& p, std::span<segment_geometry_record> records)
{
    return det2lab(p.qx, p.qy, p.orgx, p.orgy, p.distance, p.detector_axes, records);
}

}  // namespace qem::toolkit
