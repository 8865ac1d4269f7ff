// Merge of the strong-spot files of a batch into its strong reflections.
#include "integration/strong_reflection_merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "integration/strong_reflections.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"

namespace qem::integration {

namespace {

const char* const cannot_read = " !!! ERROR !!! CANNOT OPEN OR READ  SCRATCH FILE IN \"STRONGHKL1\"";
const char* const cannot_write = " !!! ERROR !!! CANNOT OPEN OR WRITE SCRATCH FILE IN \"STRONGHKL1\"";

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

using key = std::array<std::int32_t, 3>;
// The head of an image without further records; no reflection has this key.
constexpr key sentinel = {32767, 32767, 32767};
// One below the sentinel's components, so that a key that passes sound() compares less than the
// sentinel and can't be taken for the end of an image.
constexpr std::int32_t largest_index = 32766;

// A maximum of 0 passes here and is dealt with in the merge, which drops the whole reflection. The
// finiteness tests keep a NaN or infinity out of the centroid sums.
bool sound(const strong_spot_record& r, std::int32_t nsegments)
{
    return std::abs(r.h) <= largest_index && std::abs(r.k) <= largest_index && std::abs(r.l) <= largest_index &&
           r.segment >= 1 && r.segment <= nsegments && r.maximum >= 0 && std::isfinite(r.wx) &&
           std::isfinite(r.wy) && std::isfinite(r.w);
}

// Reads exactly `count` records of one group file: the file must hold them and nothing else,
// each sound, and each image's records in increasing (h, k, l).
void read_group(const strong_merge_group& g, std::span<const std::int32_t> nstrong, std::int32_t nsegments,
                strong_spot_record* out)
{
    std::int64_t count = 0;
    for (std::int32_t j = g.images.first; j <= g.images.last; ++j) count += nstrong[static_cast<std::size_t>(j - 1)];
    file_handle in(toolkit::open_regular_file(g.file, "rb"));
    if (!in) throw fatal_error(cannot_read);
    struct stat st {};
    // The size is compared before anything is read, so a truncated file and one with surplus bytes
    // both fail, as does a non-empty file where the statistics count no spots.
    if (fstat(fileno(in.get()), &st) != 0 ||
        static_cast<std::int64_t>(st.st_size) != count * static_cast<std::int64_t>(sizeof(strong_spot_record)))
        throw fatal_error(cannot_read);
    if (count > 0 && std::fread(out, sizeof(strong_spot_record), static_cast<std::size_t>(count), in.get()) !=
                         static_cast<std::size_t>(count))
        throw fatal_error(cannot_read);
    const strong_spot_record* r = out;
    for (std::int32_t j = g.images.first; j <= g.images.last; ++j) {
        const std::int32_t n = nstrong[static_cast<std::size_t>(j - 1)];
        for (std::int32_t i = 0; i < n; ++i) {
            if (!sound(r[i], nsegments)) throw fatal_error(cannot_read);
            // The comparison is strict, so a key repeated within one image fails too. The merge
            // relies on this: it takes one record per image for each key and expects the next one
            // to be larger.
            if (i > 0 && !(key{r[i - 1].h, r[i - 1].k, r[i - 1].l} < key{r[i].h, r[i].k, r[i].l}))
                throw fatal_error(cannot_read);
        }
        r += n;
    }
}

}  // namespace

std::int32_t merge_strong_reflections(std::span<const strong_merge_group> groups, std::span<const float> scale,
                                      std::span<const std::int32_t> nstrong, std::int32_t overload,
                                      std::int32_t nsegments, std::span<std::int32_t> overloaded)
{
    const std::size_t ni = nstrong.size();
    std::fill(overloaded.begin(), overloaded.end(), 0);
    std::int64_t total = 0;
    // Negative counts add nothing here, so a batch holding no positive count returns -1 before any
    // file is touched; once some image has spots, a negative count is fatal.
    for (const std::int32_t n : nstrong) total += std::max(n, 0);
    if (total <= 0) return -1;
    if (groups.empty() || scale.size() < ni || overloaded.size() < ni) throw fatal_error(cannot_read);
    for (const strong_merge_group& g : groups)
        if (g.images.first < 1 || g.images.last > static_cast<std::int32_t>(ni) || g.images.first > g.images.last)
            throw fatal_error(cannot_read);
    for (const std::int32_t n : nstrong)
        if (n < 0) throw fatal_error(cannot_read);

    // All pieces of the batch, in image order.
    std::vector<strong_spot_record> pieces(static_cast<std::size_t>(total));
    // Image j (from 0) owns the pieces from offset[j] up to but excluding offset[j + 1]: counts 2,
    // 0, 3 give offsets 0, 2, 2, 5, and the second image is empty.
    std::vector<std::int64_t> offset(ni + 1, 0);
    for (std::size_t j = 0; j < ni; ++j) offset[j + 1] = offset[j] + nstrong[j];
    for (const strong_merge_group& g : groups) {
        const std::int64_t at = offset[static_cast<std::size_t>(g.images.first - 1)];
        if (offset[static_cast<std::size_t>(g.images.last)] > total) throw fatal_error(cannot_read);
        read_group(g, nstrong, nsegments, pieces.data() + at);
        // The pieces are in memory by now. The removal has to come before the output is opened,
        // because the output reuses the first group's file name.
        std::remove(g.file.c_str());
    }

    const float ni_f = static_cast<float>(ni);
    // From three images on, a centroid must lie at least half an image inside the first and last
    // image centres: 10 images accept z from 1.5 to 9.5, so a spot seen on image 1 alone (z = 1)
    // is dropped. One or two images would leave no such range, so there the limits just enclose
    // the centres, 0.99 to 2.01 for two.
    const float zlow = ni < 3 ? 0.99f : 1.5f;
    const float zhigh = ni < 3 ? ni_f + 0.01f : ni_f - 0.5f;

    const std::string& name = groups.front().file;
    file_handle out(toolkit::open_fresh(name, "wb"));
    if (!out) throw fatal_error(cannot_write);
    // Closes the file before removing it, and returns the error for the caller to throw.
    const auto fail_write = [&]() {
        out.reset();
        std::remove(name.c_str());
        return fatal_error(cannot_write);
    };

    // Per image its next record and the key of that record.
    std::vector<std::int64_t> next(ni);
    std::vector<key> head(ni, sentinel);
    const auto advance = [&](std::size_t j) {
        head[j] = next[j] < offset[j + 1]
                      ? key{pieces[static_cast<std::size_t>(next[j])].h, pieces[static_cast<std::size_t>(next[j])].k,
                            pieces[static_cast<std::size_t>(next[j])].l}
                      : sentinel;
    };
    for (std::size_t j = 0; j < ni; ++j) {
        next[j] = offset[j];
        // An image that fails this test keeps the sentinel as its head, so it never matches a key
        // and its overload count stays 0.
        if (scale[j] > 0 && nstrong[j] >= 1) advance(j);
    }

    std::int32_t written = 0;
    std::vector<strong_reflection_record> block;
    // Each pass takes the smallest key among the heads and consumes it from every image that has
    // it, so reflections are written in increasing (h, k, l). The loop ends when all heads are
    // sentinels.
    for (;;) {
        key smallest = sentinel;
        for (std::size_t j = 0; j < ni; ++j)
            if (head[j] < smallest) smallest = head[j];
        if (smallest == sentinel) break;

        bool bad = false;
        std::int32_t maximum = 0, segment = 1;
        float x = 0, y = 0, z = 0, w = 0;
        for (std::size_t j = 0; j < ni; ++j) {
            if (head[j] != smallest) continue;
            const strong_spot_record& r = pieces[static_cast<std::size_t>(next[j])];
            const float s = scale[j];
            // The loop goes on after a bad piece: the remaining images must still step past this
            // key, or it would come up again as a separate reflection made of the leftover pieces.
            if (r.maximum <= 0) bad = true;
            if (r.maximum > overload) ++overloaded[j];
            maximum = std::max(maximum, r.maximum);
            segment = r.segment;
            x += s * r.wx;
            y += s * r.wy;
            // wx and wy are already sums weighted by intensity, but the image number must be
            // weighted here. With scale 1, w = 100 on image 3 and 300 on image 4 give 1500 / 400,
            // a centroid of z = 3.75.
            z += static_cast<float>(j + 1) * s * r.w;
            w += s * r.w;
            ++next[j];
            advance(j);
        }
        if (!(w > 0) || bad) continue;
        const float zc = z / w;
        if (!(zc >= zlow && zc <= zhigh)) continue;
        block.push_back({segment, smallest[0], smallest[1], smallest[2], maximum, x / w, y / w, zc});
        ++written;
        if (block.size() == 4096) {
            if (std::fwrite(block.data(), sizeof block[0], block.size(), out.get()) != block.size()) throw fail_write();
            block.clear();
        }
    }
    if (!block.empty() && std::fwrite(block.data(), sizeof block[0], block.size(), out.get()) != block.size())
        throw fail_write();
    // Buffered data may reach the disk only at the close, so its result counts as a write error.
    // Releasing the handle first keeps the deleter from closing the file twice.
    if (std::fclose(out.release()) != 0) {
        std::remove(name.c_str());
        throw fatal_error(cannot_write);
    }
    return written;
}

bool read_strong_reflections(const std::string& file, std::int32_t count, std::vector<strong_reflection_record>& out)
{
    out.clear();
    file_handle in(toolkit::open_regular_file(file, "rb"));
    if (!in || count < 0) return false;
    // After a short read the vector keeps this size with its tail default-initialised, so the
    // contents count only when the result is true. Records beyond the requested count go
    // unnoticed.
    out.resize(static_cast<std::size_t>(count));
    return count == 0 ||
           std::fread(out.data(), sizeof(strong_reflection_record), out.size(), in.get()) == out.size();
}

}  // namespace qem::integration
