// The sums of the background frames for the ice-ring profile and the shade test, and their file.
#include "detector/background_frame_sums.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "control/run_utilities.hpp"
#include "frames/frame_fetch.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/atomic_file.hpp"

namespace qem::detector {

namespace {

constexpr std::int32_t max_group_frames = 15;
constexpr std::int32_t max_pooled_frames = 30;
constexpr std::string_view file_title = "QEM BACKGROUND FRAME SUMS 1\n";

// The words of a name-template text: the template proper and the format name, empty when not
// given.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> w;
    for (std::size_t a = text.find_first_not_of(' '); a != std::string_view::npos; a = text.find_first_not_of(' ', a)) {
        const std::size_t b = std::min(text.find(' ', a), text.size());
        w.emplace_back(text.substr(a, b - a));
        a = b;
    }
    return w;
}

// The line of the key: the size, the range, the pooled frame count, the template and the format.
std::string key_line(const background_sums_key& key, std::int32_t pooled_frames)
{
    std::string line;
    for (const std::int32_t v : {key.nx, key.ny, key.first, key.last, pooled_frames}) line += std::to_string(v) + ' ';
    for (const std::string& w : words(key.name_template)) line += w + ' ';
    line.back() = '\n';
    return line;
}

// Whether the key line of a file fits `key`: the template without a format (as the run driver
// may hand it on) takes the frames that any reader reads, which are those of the format named.
bool key_fits(std::string_view line, const background_sums_key& key, std::int32_t pooled_frames)
{
    if (line == key_line(key, pooled_frames)) return true;
    const std::vector<std::string> given = words(key.name_template);
    if (given.size() != 1) return false;
    const std::vector<std::string> stored = words(line.substr(0, line.size() - 1));
    return stored.size() == 7 &&
           line == key_line({stored[5] + ' ' + stored[6], key.first, key.last, key.nx, key.ny}, pooled_frames) &&
           stored[5] == given[0];
}

// A sum of pixel values plus a non-negative one, at most the largest 32-bit value: the sum of
// two values up to it fits in 32 bits unsigned.
inline std::int32_t add_saturated(std::int32_t sum, std::int32_t v)
{
    constexpr std::uint32_t top = std::numeric_limits<std::int32_t>::max();
    const std::uint32_t t = static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(v);
    return static_cast<std::int32_t>(t > top ? top : t);
}

// The n pixels `v` of a frame added to a group's sum and to the pooled sum, where given, the
// negative ones (marked by the detector) to neither but marked in `bad`.
template <bool to_group, bool to_all>
void add_pixels(const std::int32_t* __restrict v, char* __restrict bad, std::int32_t* __restrict group,
                std::int32_t* __restrict all, std::size_t n)
{
#pragma omp simd
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t x = v[k];
        bad[k] = static_cast<char>(bad[k] | (x < 0));
        const std::int32_t y = x < 0 ? 0 : x;
        if constexpr (to_group) group[k] = add_saturated(group[k], y);
        if constexpr (to_all) all[k] = add_saturated(all[k], y);
    }
}

}  // namespace

std::map<std::int32_t, int> background_sum_frames(std::int32_t first, std::int32_t last, bool pooled)
{
    std::map<std::int32_t, int> group_of;
    if (last < first) return group_of;
    const std::int64_t range = std::int64_t{last} - first + 1;
    const std::int32_t count = static_cast<std::int32_t>(std::min<std::int64_t>(range, max_group_frames));
    const std::int32_t pooled_count =
        pooled ? static_cast<std::int32_t>(std::min<std::int64_t>(range, max_pooled_frames)) : 0;
    for (std::int32_t j = 0; j < pooled_count; ++j)
        group_of[pooled_count > 1 ? static_cast<std::int32_t>(first + (range - 1) * j / (pooled_count - 1)) : first] =
            -1;
    for (std::int32_t i = 0; i < count; ++i)
        group_of[count > 1 ? static_cast<std::int32_t>(first + (range - 1) * i / (count - 1)) : first] =
            static_cast<int>(std::int64_t{i} * 3 / count);
    return group_of;
}

background_frame_sums::background_frame_sums(std::int32_t first, std::int32_t last, bool pooled, std::int32_t nx,
                                             std::int32_t ny)
    : group_of_(background_sum_frames(first, last, pooled)), pooled_(pooled), nx_(nx), ny_(ny),
      n_(nx > 0 && ny > 0 ? static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) : 0)
{}

void background_frame_sums::take(std::int32_t number, std::span<const std::int32_t> image)
{
    const auto it = group_of_.find(number);
    if (it == group_of_.end()) return;
    const int g = it->second;
    const bool read = image.size() >= n_ && n_ > 0;
    {
        const std::lock_guard<std::mutex> hold(count_lock_);
        taken_.push_back(number);
        if (!read) return;
        if (bad_.empty()) bad_.assign(n_, 0);
        if (g >= 0) {
            if (sums_[g].empty()) sums_[g].assign(n_, 0);
            ++frames_in_[g];
        }
        if (pooled_) {
            if (all_.empty()) all_.assign(n_, 0);
            ++frames_read_;
        }
    }
    // The pixels in stripes, each under its own lock, so that threads adding frames at the
    // same time follow one another through the stripes.
    std::int32_t* group = g >= 0 ? sums_[g].data() : nullptr;
    std::int32_t* all = pooled_ ? all_.data() : nullptr;
    char* bad = bad_.data();
    const std::int32_t* v = image.data();
    for (std::size_t s = 0; s < stripes; ++s) {
        const std::size_t from = n_ * s / stripes, to = n_ * (s + 1) / stripes;
        const std::lock_guard<std::mutex> hold(stripe_lock_[s]);
        if (group && all)
            add_pixels<true, true>(v + from, bad + from, group + from, all + from, to - from);
        else if (group)
            add_pixels<true, false>(v + from, bad + from, group + from, nullptr, to - from);
        else if (all)
            add_pixels<false, true>(v + from, bad + from, nullptr, all + from, to - from);
        else
            add_pixels<false, false>(v + from, bad + from, nullptr, nullptr, to - from);
    }
}

std::vector<std::int32_t> background_frame_sums::not_taken() const
{
    std::vector<std::int32_t> taken = taken_;
    std::sort(taken.begin(), taken.end());
    std::vector<std::int32_t> missing;
    for (const auto& [number, g] : group_of_)
        if (!std::binary_search(taken.begin(), taken.end(), number)) missing.push_back(number);
    return missing;
}

background_sums background_frame_sums::finish()
{
    background_sums r;
    const int groups = (frames_in_[0] > 0) + (frames_in_[1] > 0) + (frames_in_[2] > 0);
    if (groups == 0) return r;
    r.background.resize(n_);
    if (pooled_) {
        r.pooled.sum = std::move(all_);
        r.pooled.frames = frames_read_;
    }
    // Each pixel on its own, so that the count of threads does not matter.
    const std::int64_t n = static_cast<std::int64_t>(n_);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (bad_[k]) {
            r.background[k] = frames::untrusted_pixel;
            if (pooled_) r.pooled.sum[k] = frames::untrusted_pixel;
            continue;
        }
        // 1000 times the median of the groups' means per frame (with fewer groups, the mean),
        // so that a reflection recorded in one group does not count.
        double mean[3];
        int m = 0;
        std::int64_t total = 0, total_frames = 0;
        for (int g = 0; g < 3; ++g) {
            if (frames_in_[g] == 0) continue;
            mean[m++] = static_cast<double>(sums_[g][k]) / frames_in_[g];
            total += sums_[g][k];
            total_frames += frames_in_[g];
        }
        double v = static_cast<double>(total) / static_cast<double>(total_frames);
        if (m == 3) v = std::max(std::min(mean[0], mean[1]), std::min(std::max(mean[0], mean[1]), mean[2]));
        r.background[k] = static_cast<std::int32_t>(std::min(std::round(1000.0 * v), 2147483647.0));
    }
    for (std::vector<std::int32_t>& s : sums_) s = {};
    bad_ = {};
    return r;
}

void read_frames_not_taken(frames::data_plugin& plugin, std::string_view name_pattern, std::string_view frame_format,
                           std::string_view scratch, background_frame_sums& sums)
{
    const std::vector<std::int32_t> missing = sums.not_taken();
    if (missing.empty()) return;
    std::vector<std::int32_t> image(static_cast<std::size_t>(sums.nx()) * static_cast<std::size_t>(sums.ny()));
    const std::string pattern(name_pattern);
    for (const std::int32_t number : missing) {
        const std::string name = control::build_frame_name(number, pattern, &plugin);
        const bool read =
            !name.empty() && frames::fetch_frame(plugin, {name, 0, scratch, 0, frame_format, sums.nx(), sums.ny()},
                                                 image) == frames::frame_status::ok;
        sums.take(number, read ? std::span<const std::int32_t>(image) : std::span<const std::int32_t>());
    }
}

bool write_background_sums(std::string_view path, const background_sums_key& key, const background_sums& sums)
{
    const std::string name(path);
    std::remove(name.c_str());
    const std::size_t n = static_cast<std::size_t>(std::max(key.nx, 0)) * static_cast<std::size_t>(std::max(key.ny, 0));
    if (sums.background.empty()) return true;
    if (n == 0 || sums.background.size() != n || (sums.pooled.frames > 0 && sums.pooled.sum.size() != n)) return false;
    toolkit::atomic_output_file out(name);
    out.write(file_title);
    out.write(key_line(key, sums.pooled.frames));
    out.write(sums.background.data(), n * sizeof(std::int32_t));
    if (sums.pooled.frames > 0) out.write(sums.pooled.sum.data(), n * sizeof(std::int32_t));
    return out.commit();
}

bool read_background_sums(std::string_view path, const background_sums_key& key, background_sums& sums)
{
    const std::size_t n = static_cast<std::size_t>(std::max(key.nx, 0)) * static_cast<std::size_t>(std::max(key.ny, 0));
    if (n == 0) return false;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(std::string(path).c_str(), "rb"),
                                                               std::fclose);
    if (!file) return false;
    // The two text lines, then the data.
    std::string head;
    for (int lines = 0; lines < 2;) {
        const int c = std::fgetc(file.get());
        if (c == EOF || head.size() > 4096) return false;
        head.push_back(static_cast<char>(c));
        if (c == '\n') ++lines;
    }
    if (head.compare(0, file_title.size(), file_title) != 0) return false;
    const std::string_view second = std::string_view(head).substr(file_title.size());
    // The pooled frame count stands between the range and the template.
    std::int32_t pooled_frames = 0;
    {
        std::size_t at = 0;
        for (int field = 0; field < 4; ++field) at = second.find(' ', at) + 1;
        if (at == 0 || at >= second.size()) return false;
        const char* begin = second.data() + at;
        const auto [end, error] = std::from_chars(begin, second.data() + second.size(), pooled_frames);
        if (error != std::errc{} || pooled_frames < 0) return false;
    }
    if (!key_fits(second, key, pooled_frames)) return false;
    background_sums r;
    r.background.resize(n);
    if (std::fread(r.background.data(), sizeof(std::int32_t), n, file.get()) != n) return false;
    if (pooled_frames > 0) {
        r.pooled.sum.resize(n);
        if (std::fread(r.pooled.sum.data(), sizeof(std::int32_t), n, file.get()) != n) return false;
        r.pooled.frames = pooled_frames;
    }
    if (std::fgetc(file.get()) != EOF) return false;
    sums = std::move(r);
    return true;
}

}  // namespace qem::detector
