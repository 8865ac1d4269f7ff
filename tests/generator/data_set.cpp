// Rendering and writing of a synthetic data set.
#include "tests/generator/data_set.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "tests/generator/detector_defects.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {

// Turns an experiment into a rendered rotation data set and the record of what each reflection
// should yield. Predicted reflections get spot profiles; these feed truth_records, the per-frame
// lists of spots and the placing of defects. Order matters: the truth records are taken from the
// background before it is shaded, and exp_background is formed after. The frames are then rendered
// in parallel, each thread with its own pixel buffers and each frame with its own status entry.
// Failures are collected there and reported once the threads have joined, before the truth file
// and QEM.INP are written.
std::vector<truth_record> truth_records(const experiment& e, std::span<const predicted_reflection> reflections,
                                        std::span<const spot_profile> profiles, std::span<const double> background)
{
    const simulation_options& o = e.options;
    const double phi_first = o.starting_angle, phi_last = o.starting_angle + o.frames * o.oscillation;
    std::vector<truth_record> t(reflections.size());
    for (std::size_t i = 0; i < reflections.size(); ++i) {
        const predicted_reflection& r = reflections[i];
        const spot_profile& p = profiles[i];
        t[i].recorded = r.total() * p.trusted * sweep_fraction(e, r);
        t[i].full = p.inside && r.phi - 5 * r.sigma_phi >= phi_first && r.phi + 5 * r.sigma_phi <= phi_last;
        double peak_fraction = 0;
        // Only the strongest frame counts for overload. A profile with first_frame above
        // last_frame skips the loop, leaving 0, so the background and pedestal alone decide.
        for (int f = p.first_frame; f <= p.last_frame; ++f) peak_fraction = std::max(peak_fraction, rotation_fraction(e, r, f) * damage_factor(o, f, r.d));
        // Pixel coordinates count from 1, the array from 0. The clamp keeps centres off the
        // detector inside the array: with nx 100, x = 100.6 rounds to 101, becomes 100 and reads
        // column index 99.
        const int cx = std::clamp(static_cast<int>(std::lround(r.x)), 1, o.nx);
        const int cy = std::clamp(static_cast<int>(std::lround(r.y)), 1, o.ny);
        const double bg = background[static_cast<std::size_t>(cy - 1) * static_cast<std::size_t>(o.nx) +
                                     static_cast<std::size_t>(cx - 1)];
        t[i].overloaded = (peak_fraction * r.total() * p.peak + bg) * o.gain + pedestal_of_row(o, cy) > o.overload;
    }
    return t;
}

namespace {

// The spot profile of every reflection, in list order.
std::vector<spot_profile> spot_profiles(const experiment& e, std::span<const predicted_reflection> reflections)
{
    const std::size_t n = reflections.size();
    std::vector<spot_profile> profiles(n);
    // One char per reflection, since std::vector<bool> packs bits and threads setting neighbouring
    // flags would then write the same byte.
    std::vector<char> profile_ok(n, 0);
#pragma omp parallel for schedule(dynamic, 64)
    for (std::size_t i = 0; i < n; ++i) {
        // An exception may not leave the body of an OpenMP loop, so it ends here and the flag
        // staying 0 carries the failure out to the check below.
        try {
            profiles[i] = make_spot_profile(e, reflections[i]);
            profile_ok[i] = 1;
        } catch (...) {
        }
    }
    if (std::find(profile_ok.begin(), profile_ok.end(), 0) != profile_ok.end()) fail("OUT OF MEMORY FOR THE SPOT PROFILES");
    return profiles;
}

// Per frame (0-based) the reflections whose spots reach it.
std::vector<std::vector<int>> active_reflections(const experiment& e, std::span<const spot_profile> profiles)
{
    // The frame numbers of a profile index this list unchecked, so they must lie in 0 to frames -
    // 1. A reflection 7 with frames 3 to 5 is entered in lists 3, 4 and 5; each list stays in
    // ascending reflection order.
    std::vector<std::vector<int>> active(static_cast<std::size_t>(e.options.frames));
    for (std::size_t i = 0; i < profiles.size(); ++i)
        for (int f = profiles[i].first_frame; f <= profiles[i].last_frame; ++f)
            active[static_cast<std::size_t>(f)].push_back(static_cast<int>(i));
    return active;
}

}  // namespace

data_set_summary write_data_set(const experiment& e)
{
    const simulation_options& o = e.options;
    const std::vector<predicted_reflection> reflections = predict_reflections(e);
    const std::size_t n = reflections.size();
    const std::vector<spot_profile> profiles = spot_profiles(e, reflections);

    std::vector<double> background = background_image(e);
    const std::vector<truth_record> records = truth_records(e, reflections, profiles, background);
    const std::vector<std::vector<int>> active = active_reflections(e, profiles);

    // A split crystal's second lattice: the same crystal turned, weaker, its spots added to the
    // expected counts before the noise is drawn.
    experiment second = e;
    std::vector<predicted_reflection> second_reflections;
    std::vector<spot_profile> second_profiles;
    std::vector<std::vector<int>> second_active(static_cast<std::size_t>(o.frames));
    if (o.second_lattice_turn != 0) {
        // The axes are the columns of axes0, so multiplying from the left turns all three in the
        // laboratory frame and keeps the cell's shape.
        second.axes0 = rotation(unit(o.second_lattice_axis), radians(o.second_lattice_turn)) * e.axes0;
        second.options.mean_intensity *= o.second_lattice_strength;
        second_reflections = predict_reflections(second);
        second_profiles = spot_profiles(second, second_reflections);
        second_active = active_reflections(second, second_profiles);
        write_text_file(o.second_truth_name,
                        truth_text(second, second_reflections,
                                   truth_records(second, second_reflections, second_profiles, background), ""));
    }

    // Only the first lattice's reflections, profiles and lists are passed here; the second lattice
    // has no say in where defects go.
    detector_defects defects = place_defects(e, reflections, profiles, active);
    shade_background(defects, background);
    // Computed once after shading, so it matches the background that pixel_values receives beside
    // it; the threads only read both.
    const std::vector<double> exp_background = negative_exponentials(background);

    const std::size_t pixels = static_cast<std::size_t>(o.nx) * static_cast<std::size_t>(o.ny);
    std::vector<std::int32_t> status(static_cast<std::size_t>(o.frames), frames::frame_status::ok);
#pragma omp parallel
    {
        std::vector<double> expected;
        frames::frame_image image;
        // A thread that cannot allocate must still reach the shared loop below, as every thread of
        // the team has to. Its buffers keep the wrong size, and the size test marks each frame it
        // picks up as unwritable.
        try {
            expected.resize(pixels);
            image.resize(pixels);
        } catch (...) {
        }
#pragma omp for schedule(dynamic, 1)
        for (int f = 0; f < o.frames; ++f) {
            if (expected.size() != pixels || image.size() != pixels) {
                status[static_cast<std::size_t>(f)] = frames::frame_status::unwritable;
                continue;
            }
            try {
                std::copy(background.begin(), background.end(), expected.begin());
                add_spots(e, reflections, profiles, active[static_cast<std::size_t>(f)], f, expected);
                if (!second_reflections.empty())
                    add_spots(second, second_reflections, second_profiles, second_active[static_cast<std::size_t>(f)], f,
                              expected);
                shade_spots(defects, background, expected);
                const int number = o.starting_frame + f;
                // Two streams, so that the number of draws from one does not shift the values of
                // the other. Both depend on the frame number and not on the thread.
                random_stream rng(hash_seed(o.seed, number, 0x4652414D45));
                random_stream read_rng(hash_seed(o.seed, number, 0x52454144));
                pixel_values(e, expected, background, exp_background, rng, read_rng, image);
                // A negative entry means no hit on this frame, which apply_defects is told by a
                // null pointer.
                const int k = defects.hit_of_frame[static_cast<std::size_t>(f)];
                apply_defects(e, defects, f, expected, image, k >= 0 ? &defects.hits[static_cast<std::size_t>(k)] : nullptr);
                status[static_cast<std::size_t>(f)] = write_frame(e, frame_name(o, number), image, f);
            } catch (...) {
                status[static_cast<std::size_t>(f)] = frames::frame_status::unwritable;
            }
        }
    }
    // Scanning in frame order names the lowest failed frame, whichever thread met its failure
    // first.
    for (int f = 0; f < o.frames; ++f)
        if (status[static_cast<std::size_t>(f)] != frames::frame_status::ok)
            fail("CANNOT WRITE FRAME " + frame_name(o, o.starting_frame + f));

    // The dark frame goes straight to the CBF writer and not through write_frame, so it stays
    // uncompressed even when the gzip option is set. Its header is that of frame index 0.
    if (has_pedestal(o)) {
        frames::frame_image dark(pixels);
        dark_frame_values(e, dark);
        if (frames::write_cbf_frame(o.dark_frame_name, frame_header_lines(e, 0), dark, o.nx, o.ny, "GENERIC_MINI") !=
            frames::frame_status::ok)
            fail("CANNOT WRITE FRAME " + o.dark_frame_name);
    }

    write_text_file(o.truth_name, truth_text(e, reflections, records, defect_truth_lines(e, defects)));
    write_text_file("QEM.INP", qem_inp_text(e));

    data_set_summary s;
    s.reflections = n;
    s.frames = o.frames;
    for (const truth_record& t : records) s.full += t.full ? 1 : 0;
    return s;
}

}  // namespace qem::generator
