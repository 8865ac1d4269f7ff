// H5ToQem: writes one frame of an HDF5 data set as a CBF frame.
//   H5ToQem master.h5 NNNNNN out
// NNNNNN is the frame number, counted from 1. The CBF header carries what the master file gives
// of the pixel size, wavelength, distance, beam centre, oscillation and count cut-off. Exit
// status 0 when the frame was written, 1 otherwise (with the reason on standard error).
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/hdf5/hdf5_data_set.hpp"
#include "toolkit/file_access.hpp"

namespace {

std::string line(const char* format, double a, double b = 0.0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// The frame number: digits only, from 1.
bool parse_frame(const std::string& s, std::int32_t& frame)
{
    if (s.empty() || s.size() > 9) return false;
    std::int32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    frame = v;
    return v >= 1;
}

// `above_cutoff`: the frame's trusted pixels above the master's count cutoff, which the frame
// carries as untrusted; the line that states it lets the frame's reader say how many.
std::vector<std::string> header_lines(const qem::frames::hdf5::data_set& d, std::int32_t frame,
                                      std::int64_t above_cutoff)
{
    const qem::frames::hdf5::scan_geometry& g = d.geometry();
    std::vector<std::string> h;
    h.push_back("# Detector: HDF5 data set, frame " + std::to_string(frame));
    if (g.pixel_x_m && g.pixel_y_m) h.push_back(line("# Pixel_size %.6g m x %.6g m", *g.pixel_x_m, *g.pixel_y_m));
    if (g.exposure_s) h.push_back(line("# Exposure_time %.7f s", *g.exposure_s));
    if (g.count_cutoff) {
        h.push_back(line("# Count_cutoff %.0f counts", *g.count_cutoff));
        h.push_back(line("# Untrusted_above_cutoff %.0f pixels", static_cast<double>(above_cutoff)));
    }
    if (g.wavelength_a) h.push_back(line("# Wavelength %.5f A", *g.wavelength_a));
    if (g.distance_m) h.push_back(line("# Detector_distance %.5f m", *g.distance_m));
    if (g.beam_x && g.beam_y) h.push_back(line("# Beam_xy (%.2f, %.2f) pixels", *g.beam_x, *g.beam_y));
    if (const auto start = d.start_angle(frame)) h.push_back(line("# Start_angle %.4f deg.", *start));
    if (g.omega_increment) h.push_back(line("# Angle_increment %.4f deg.", *g.omega_increment));
    return h;
}

int convert(const std::string& master, const std::string& number, const std::string& out)
{
    std::int32_t frame = 0;
    if (!parse_frame(number, frame)) {
        std::fprintf(stderr, "H5ToQem: %s is not a frame number\n", number.c_str());
        return 1;
    }
    // The frame may replace only a regular file, and never the master file it comes from.
    const std::string inputs[] = {master};
    if (const auto conflict = qem::toolkit::check_outputs(std::span(&out, 1), inputs)) {
        std::fprintf(stderr, "H5ToQem: %s\n", qem::toolkit::conflict_text(*conflict).c_str());
        return 1;
    }
    std::string why;
    const auto d = qem::frames::hdf5::data_set::open(master, why);
    if (!d) {
        std::fprintf(stderr, "H5ToQem: %s\n", why.c_str());
        return 1;
    }
    // A frame the data set holds no data for is refused before its size is allocated.
    if (!d->has_frame(frame)) {
        std::fprintf(stderr, "H5ToQem: %s has no frame %d (its last is %d)\n", master.c_str(), frame, d->frames());
        return 1;
    }
    qem::frames::frame_image image(static_cast<std::size_t>(d->nx()) * static_cast<std::size_t>(d->ny()));
    std::int64_t above_cutoff = 0;
    const std::int32_t st = d->read_frame(frame, image, &above_cutoff);
    if (st == qem::frames::hdf5::read_status::no_such_frame) {
        std::fprintf(stderr, "H5ToQem: %s has no frame %d (it holds %d)\n", master.c_str(), frame, d->frames());
        return 1;
    }
    if (st != qem::frames::hdf5::read_status::ok) {
        std::fprintf(stderr, "H5ToQem: cannot read frame %d of %s\n", frame, master.c_str());
        return 1;
    }
    if (qem::frames::write_cbf_frame(out, header_lines(*d, frame, above_cutoff), image, d->nx(), d->ny()) !=
        qem::frames::frame_status::ok) {
        std::fprintf(stderr, "H5ToQem: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: H5ToQem master.h5 NNNNNN out\n");
        return 1;
    }
    try {
        return convert(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "H5ToQem: %s\n", e.what());
        return 1;
    }
}
