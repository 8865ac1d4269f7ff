// The block reader: one pass over every input file of a block, each record tested, reduced and
// written at once to the block's scratch file.
#include "blend/block_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "blend/index_settings.hpp"
#include "blend/input_header.hpp"
#include "control/input_reader.hpp"
#include "formats/geometry_file.hpp"
#include "formats/reflection_records.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::blend {

namespace {

using toolkit::miller_index;
using toolkit::unique_reflection_key;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

constexpr int max_items = 20;
constexpr std::size_t direct_record_bytes = 68;
constexpr float unknown_psi = 9999.0f;

enum class outcome { ok, failed, broken_lookup };

// Indices that a 16-bit key holds; h = 32767 is taken by the end record of a set.
bool fits_16_bits(std::int64_t v) { return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max(); }
bool fits_key(const unique_reflection_key& k)
{
    return fits_16_bits(k.h) && k.h < 32767 && fits_16_bits(k.k) && fits_16_bits(k.l) && fits_16_bits(k.s);
}

// The unique representative of reindexed indices, or nullopt when they leave the 16 bits of
// a key (the bound before the reduction keeps every image within 32 bits).
std::optional<unique_reflection_key> reduce(const std::array<std::int64_t, 3>& h,
                                            std::span<const toolkit::symmetry_operator_record> operators)
{
    for (std::int64_t v : h)
        if (!fits_16_bits(v)) return std::nullopt;
    const miller_index m = {static_cast<std::int32_t>(h[0]), static_cast<std::int32_t>(h[1]), static_cast<std::int32_t>(h[2])};
    const unique_reflection_key key = toolkit::unique_reflection_of(m, operators);
    if (!fits_key(key)) return std::nullopt;
    return key;
}

enum class lookup { absent, present, broken };

lookup find_removed(const remove_list& removes, std::int64_t x)
{
    const std::int32_t r = toolkit::hash_lookup(removes.keys, removes.slots, x);
    if (r == 0) return lookup::broken;
    const std::int32_t v = removes.slots[static_cast<std::size_t>(r - 1)];
    if (v == 0) return lookup::broken;
    return v > 0 ? lookup::present : lookup::absent;
}

using toolkit::cross;
using toolkit::dot;

// Unmerged data need a detector frame, pixel sizes, a rotation axis, frames with an
// oscillation range, and a beam.
bool usable_geometry(const toolkit::diffraction_parameters& h)
{
    // Directions are read as given, not normalised: a component beyond this bound is no
    // direction a detector or goniostat could be described by, and its squares would overflow.
    constexpr float largest_component = 1000.0f;
    const auto bounded = [](std::span<const float> v) {
        return std::all_of(v.begin(), v.end(), [](float c) { return std::fabs(c) <= largest_component; });
    };
    if (!bounded(h.detector_axes) || !bounded(h.rotation_axis) || !bounded(h.incident_beam)) return false;
    const std::array<float, 3> x = {h.detector_axes[0], h.detector_axes[1], h.detector_axes[2]};
    const std::array<float, 3> y = {h.detector_axes[3], h.detector_axes[4], h.detector_axes[5]};
    const std::array<float, 3> n = cross(x, y);
    const float yy = dot(y, y), yn = dot(y, n);
    const std::array<float, 3> n_orth = {n[0] * yy - y[0] * yn, n[1] * yy - y[1] * yn, n[2] * yy - y[2] * yn};
    const std::array<float, 3> axis = h.rotation_axis, beam = h.incident_beam;
    return toolkit::norm(n_orth) >= 1e-6f && toolkit::norm(y) >= 1e-6f && h.qx > 0 && h.qy > 0 && toolkit::norm(axis) > 1e-5f &&
           h.oscillation_range > 0 && h.starting_frame >= 1 && toolkit::norm(beam) > 1e-5f;
}

// A header value of a QEM_ASCII file that no experiment has, named; empty when there is none.
// The wavelength and cell go into the output's ISET= lines; an unknown wavelength is negative,
// and an absent cell is all -1.
std::string header_value_problem(const formats::qem_ascii_header& keys)
{
    const float lambda = keys.geometry.wavelength;
    const auto named = [](std::string_view what, float v, std::string_view reason) {
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        return std::string(what) + " " + std::string(buf, end) + " (" + std::string(reason) + ")";
    };
    if (!(lambda <= formats::physical_limits::max_wavelength)) return named("X-RAY_WAVELENGTH=", lambda, "ABOVE 100");
    const toolkit::cell_constants& c = keys.geometry.cell;
    if (c == toolkit::cell_constants{-1, -1, -1, -1, -1, -1}) return {};
    return formats::cell_problem(c);
}

// The largest |XD|, |YD|, |ZD| that the output records hold (F8.1): beyond it, no position on
// any detector or frame.
constexpr float largest_position = 99999.9f;

// The header's space group and its cell in the set's REIDX_ISET= indexing against the output's.
bool inconsistent_header(const input_header& h, const toolkit::cell_constants& indexed_cell, const blend_setup& run)
{
    if (h.keys.geometry.space_group_number != run.space_group) return true;
    for (std::size_t i = 0; i < 6; ++i)
        if (std::fabs(indexed_cell[i] - run.cell[i]) > 0.1f * run.cell[i]) return true;
    return false;
}

// The values of one record once it has passed the tests: the observation and, for the
// two-intensity types, its Friedel mate.
struct record_values {
    float i = 0.0f, sigma = -1.0f, i2 = 0.0f, sigma2 = -1.0f;
};

// The items of a text line: runs of non-blank characters, at most max_items of them.
struct line_items {
    std::array<float, max_items> v{};
    int count = 0;
};

bool split_items(std::string_view line, line_items& items)
{
    items.count = 0;
    std::size_t pos = 0;
    while (items.count < max_items) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        if (!control::parse_real_token(line.substr(pos, end - pos), items.v[static_cast<std::size_t>(items.count)]))
            return false;
        ++items.count;
        pos = end;
    }
    return true;
}

// The reading of one input set into the block's scratch file.
class set_reader {
public:
    set_reader(const blend_setup& run, const reading_geometry& geometry, const remove_list& removes,
               const blend_input_set& in, std::FILE* scratch, set_result& result)
        : run_(run), geometry_(geometry), removes_(removes), in_(in), scratch_(scratch), result_(result)
    {
        const blend_output_set& group = run.outputs[static_cast<std::size_t>(in.outidx - 1)];
        reference_ = group.outname.empty();
        g_ = reference_ ? identity_reindex : run.reidx;
        // The azimuth follows the reindexing that is applied: none for the reference set.
        psi_class_ = reference_ ? 0 : geometry.reidx_class;
        friedel_flag_ = std::abs(group.outcode);
    }

    outcome read()
    {
        result_.status = -2;
        header_ = read_input_header(in_.inname, in_.intype);
        result_.cell = header_.keys.geometry.cell;
        result_.indexed_cell = in_.reidxset == identity_reindex ? result_.cell : reindexed_cell(result_.cell, in_.reidxset);
        result_.space_group = header_.keys.geometry.space_group_number;
        result_.wavelength = header_.keys.geometry.wavelength;
        result_.oscillation_range = header_.keys.geometry.oscillation_range;
        result_.variance_model = header_.keys.variance_model;
        if (header_.status != 0) return outcome::failed;
        if (in_.intype == formats::reflection_file_type::qem_ascii) {
            result_.problem = header_value_problem(header_.keys);
            if (!result_.problem.empty()) {
                result_.status = illegal_value;
                return outcome::failed;
            }
        }
        bool merged = header_.merge == 1 || !usable_geometry(header_.keys.geometry);
        const bool inconsistent = in_.intype == formats::reflection_file_type::qem_ascii && geometry_.reidx_class == 0 &&
                                  inconsistent_header(header_, result_.indexed_cell, run_);
        const file_ptr f(toolkit::open_regular_file(in_.inname, "rb"));
        if (!f) return outcome::failed;
        outcome o;
        if (in_.intype == formats::reflection_file_type::direct) {
            merged = false;
            o = read_direct(f.get());
        } else {
            o = read_text(f.get());
        }
        if (o != outcome::ok) return o;
        result_.status = -1;
        scratch_record end;
        end.key = {32767, 0, 0, 0};
        end.values = {0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        if (std::fwrite(&end, sizeof end, 1, scratch_) != 1) return outcome::failed;
        result_.accepted = counter_;
        if (counter_ > 1) result_.mean_intensity /= static_cast<float>(counter_);
        result_.kind = merged ? 1 : 6;
        result_.status = result_.mean_intensity > 0 ? (inconsistent ? 1 : 0) : -3;
        return outcome::ok;
    }

private:
    // The tests that every record passes before its values are looked at. `keep` is false for
    // a record that is dropped without error.
    outcome screen(const std::array<std::int64_t, 3>& file_hkl, bool& keep)
    {
        keep = false;
        h1_ = toolkit::reindexed(in_.reidxset, file_hkl);
        h2_ = toolkit::reindexed(g_, h1_);
        for (std::int64_t v : h2_)
            if (!fits_16_bits(v)) return outcome::failed;
        const miller_index h2 = {static_cast<std::int32_t>(h2_[0]), static_cast<std::int32_t>(h2_[1]),
                                 static_cast<std::int32_t>(h2_[2])};
        centric_ = toolkit::reflection_phase_type(run_.operators, h2);
        if (centric_ < 0) return outcome::ok;
        const std::optional<unique_reflection_key> key = reduce(h2_, run_.operators);
        if (!key) return outcome::failed;
        key_ = *key;
        const std::array<float, 3> v = toolkit::mat_vec(geometry_.a, {static_cast<float>(key_.h), static_cast<float>(key_.k),
                                                           static_cast<float>(key_.l)});
        const float s = toolkit::norm(v);
        if (in_.resrange[0] * s < 1.0f || in_.resrange[1] * s > 1.0f) return outcome::ok;
        if (removes_.count > 0) {
            const lookup found = find_removed(removes_, remove_key(key_));
            if (found == lookup::broken) return outcome::broken_lookup;
            if (found == lookup::present) {
                ++result_.rejected;
                return outcome::ok;
            }
        }
        keep = true;
        return outcome::ok;
    }

    bool write(const unique_reflection_key& key, float i, float sigma)
    {
        scratch_record r;
        r.key = {static_cast<std::int16_t>(key.h), static_cast<std::int16_t>(key.k), static_cast<std::int16_t>(key.l),
                 static_cast<std::int16_t>(key.s)};
        r.values = {i, sigma * in_.weight, geom_[0], geom_[1], geom_[2], geom_[3]};
        if (std::fwrite(&r, sizeof r, 1, scratch_) != 1) return false;
        ++counter_;
        // The table shows this sum for a set that fails part way.
        if (i > 0) result_.mean_intensity += i;
        return true;
    }

    outcome write_values(record_values v)
    {
        // An observation that cannot be weighted (its SIGMA, or an absurd intensity) is dropped,
        // as one whose SIGMA is not positive.
        for (const auto& [i, sigma] : {std::pair{&v.i, &v.sigma}, std::pair{&v.i2, &v.sigma2}})
            if (*sigma > 0 && !formats::usable_observation(*i, *sigma)) *sigma = -1.0f;
        if (in_.intype == formats::reflection_file_type::anomal && friedel_flag_ == 1) {
            float w = 0.0f, s = 0.0f;
            for (const auto& [i, sigma] : {std::pair{v.i, v.sigma}, std::pair{v.i2, v.sigma2}}) {
                if (!(sigma > 0)) continue;
                w += 1.0f / (sigma * sigma);
                s += i / (sigma * sigma);
            }
            if (w > 0) {
                v.i = s / w;
                v.sigma = 1.0f / std::sqrt(w);
                v.i2 = 0.0f;
                v.sigma2 = -1.0f;
            }
        }
        result_.status = -1;
        if (formats::usable_observation(v.i, v.sigma * in_.weight) && !write(key_, v.i, v.sigma)) return outcome::failed;
        if (formats::usable_observation(v.i2, v.sigma2 * in_.weight)) {
            const std::optional<unique_reflection_key> mate =
                reduce(toolkit::reindexed(g_, {-h1_[0], -h1_[1], -h1_[2]}), run_.operators);
            if (!mate) return outcome::failed;
            if (!write(*mate, v.i2, v.sigma2)) return outcome::failed;
        }
        return outcome::ok;
    }

    // The values of a text line by type; false when its item count does not fit the type.
    bool text_values(const line_items& it, record_values& v)
    {
        const auto item = [&](int p) { return it.v[static_cast<std::size_t>(p - 1)]; };
        switch (in_.intype) {
        case formats::reflection_file_type::qem_ascii: {
            if (it.count != header_.keys.items_per_record) return false;
            const auto& pos = header_.keys.items;
            v.i = item(pos[formats::item_iobs]);
            v.sigma = item(pos[formats::item_sigma]);
            // A position beyond the items of the line is taken as not given.
            const auto named = [&](int p) { return p >= 1 && p <= it.count; };
            for (int g = 0; g < 3; ++g)
                if (named(pos[formats::item_xd + g])) {
                    const float v = item(pos[formats::item_xd + g]);
                    if (!(std::fabs(v) <= largest_position)) {
                        static constexpr const char* names[] = {"XD", "YD", "ZD"};
                        result_.problem = std::string("ITEM_") + names[g] + " BEYOND +-99999.9 ON A DATA LINE";
                        return false;
                    }
                    geom_[static_cast<std::size_t>(g)] = v;
                }
            geom_[3] = unknown_psi;
            if (named(pos[formats::item_psi]) && psi_class_ != 1) {
                geom_[3] = item(pos[formats::item_psi]);
                if (psi_class_ == -1) {
                    const auto narrow = [](const std::array<std::int64_t, 3>& h) {
                        return miller_index{static_cast<std::int32_t>(h[0]), static_cast<std::int32_t>(h[1]),
                                            static_cast<std::int32_t>(h[2])};
                    };
                    geom_[3] = reindexed_psi(geometry_.a, geometry_.a_inverse, geometry_.t, narrow(h1_), geom_[3],
                                             narrow(h2_));
                }
                // An azimuth beyond what the output records hold (F8.2) is none.
                if (!(std::fabs(geom_[3]) <= unknown_psi)) geom_[3] = unknown_psi;
            }
            return true;
        }
        case formats::reflection_file_type::normal:
        case formats::reflection_file_type::oldhkl:
            if (it.count < 4) return false;
            v.i = item(4);
            v.sigma = it.count >= 5 ? item(5) : formats::derived_sigma(v.i);
            return true;
        case formats::reflection_file_type::anomal:
            if (it.count != 11) return false;
            v = {item(4), item(5), item(6), item(7)};
            return true;
        case formats::reflection_file_type::unique: {
            if (it.count != 7) return false;
            if (friedel_flag_ == 2) {
                // A record whose values cannot form the mates' intensities and variances gives none.
                for (const int at : {5, 7})
                    if (item(at) > 0 && !formats::usable_observation(item(at - 1), item(at))) return true;
                const formats::friedel_pair p = formats::friedel_pair_of(centric_, item(4), item(5), item(6), item(7));
                v = {p.i_plus, p.sigma_plus, p.i_minus, p.sigma_minus};
            } else {
                v.i = item(4);
                v.sigma = item(5);
            }
            return true;
        }
        case formats::reflection_file_type::direct: break;
        }
        return false;
    }

    outcome read_text(std::FILE* f)
    {
        std::string line;
        line_items items;
        // A QEM_ASCII file cut short lacks its end line, and its last line may be partial.
        const bool needs_end = in_.intype == formats::reflection_file_type::qem_ascii;
        const auto unreadable = [&] {
            if (needs_end && !formats::rest_has_end_of_data(f)) result_.status = incomplete_file;
            return outcome::failed;
        };
        for (;;) {
            const formats::record_status rs = formats::read_text_record(f, line);
            if (rs == formats::record_status::end_of_file) {
                if (!needs_end) return outcome::ok;
                result_.status = incomplete_file;
                return outcome::failed;
            }
            if (rs == formats::record_status::error) return outcome::failed;
            if (line.find("!END_OF_DATA") != std::string::npos) return outcome::ok;
            if (line.find('!') != std::string::npos) continue;
            std::int32_t hkl[3];
            if (formats::read_free_values(line, hkl, 3) != formats::number_status::ok) return unreadable();
            if (in_.intype != formats::reflection_file_type::qem_ascii && (hkl[0] == 10000 || (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0)))
                return outcome::ok;
            if (!split_items(line, items)) return unreadable();
            bool keep = false;
            const outcome o = screen({hkl[0], hkl[1], hkl[2]}, keep);
            if (o != outcome::ok) return o;
            if (!keep) continue;
            record_values v;
            if (!text_values(items, v)) {
                if (!result_.problem.empty()) result_.status = illegal_value;
                return result_.problem.empty() ? unreadable() : outcome::failed;
            }
            if (write_values(v) != outcome::ok) return outcome::failed;
        }
    }

    outcome read_direct(std::FILE* f)
    {
        unsigned char rec[direct_record_bytes];
        bool swap = false;
        for (bool first = true;; first = false) {
            if (std::fread(rec, 1, sizeof rec, f) != sizeof rec) return outcome::failed;
            const auto s = [&](int n) {  // 16-bit field n (1..16) of the record
                const std::size_t at = n <= 9 ? std::size_t(2 * (n - 1)) : std::size_t(30 + 2 * (n - 10));
                std::uint16_t u;
                std::memcpy(&u, rec + at, 2);
                if (swap) u = static_cast<std::uint16_t>((u >> 8) | (u << 8));
                return static_cast<std::int16_t>(u);
            };
            const auto r = [&](int n) {  // 32-bit real n (1..3) of the record
                std::uint32_t u;
                std::memcpy(&u, rec + 18 + 4 * (n - 1), 4);
                if (swap) u = __builtin_bswap32(u);
                return std::bit_cast<float>(u);
            };
            if (first) {
                // The byte order of the file is that of its first record.
                const std::int16_t probe = s(7);
                swap = probe < -192 || probe > 192;
            }
            if (s(1) == 10000) return outcome::ok;
            bool keep = false;
            const outcome o = screen({s(4), s(5), s(6)}, keep);
            if (o != outcome::ok) return o;
            if (!keep) continue;
            geom_ = {static_cast<float>(s(15)) / 10.0f, static_cast<float>(s(16)) / 10.0f, static_cast<float>(s(13)),
                     unknown_psi};
            record_values v;
            v.i = r(1);
            v.sigma = r(2);
            if (write_values(v) != outcome::ok) return outcome::failed;
        }
    }

    const blend_setup& run_;
    const reading_geometry& geometry_;
    const remove_list& removes_;
    const blend_input_set& in_;
    std::FILE* scratch_;
    set_result& result_;

    bool reference_ = false;
    reindex_matrix g_{};
    std::int32_t psi_class_ = 0;
    std::int32_t friedel_flag_ = 1;
    input_header header_;

    std::array<std::int64_t, 3> h1_{}, h2_{};
    std::int32_t centric_ = 0;
    unique_reflection_key key_;
    std::array<float, 4> geom_{0.0f, 0.0f, 0.0f, unknown_psi};
    std::int32_t counter_ = 0;
};

}  // namespace

std::int64_t remove_key(const unique_reflection_key& key)
{
    const auto u = [](std::int32_t v) { return static_cast<std::int64_t>(static_cast<std::uint16_t>(v)); };
    return u(key.h) + 65536 * u(key.k) + 65536LL * 65536LL * u(key.l);
}

bool read_block_sets(const set_block& block, const blend_setup& run, const reading_geometry& geometry,
                     const remove_list& removes, std::span<set_result> results)
{
    const file_ptr scratch(toolkit::open_fresh(block.scratch_name, "wb"));
    if (!scratch) return true;
    for (std::int32_t k = block.first; k <= block.last; ++k) {
        const auto i = static_cast<std::size_t>(k - 1);
        set_reader reader(run, geometry, removes, run.inputs[i], scratch.get(), results[i]);
        const outcome o = reader.read();
        if (o == outcome::broken_lookup) return false;
        if (o == outcome::failed) return true;
    }
    return true;
}

float reindexed_psi(const toolkit::matrix3& a, const toolkit::matrix3& a_inverse, const toolkit::matrix3& t,
                    const miller_index& h1, float psi_old, const miller_index& h2)
{
    const float psi0 = psi_old - 360.0f * std::round(psi_old / 360.0f);
    // A reference direction perpendicular to h, in direct-lattice coordinates.
    const auto reference = [](const miller_index& h) {
        if (h[0] == h[1] && h[1] == h[2])
            return std::array<float, 3>{static_cast<float>(h[0]), static_cast<float>(-h[0]), 0.0f};
        return std::array<float, 3>{static_cast<float>(h[1] - h[2]), static_cast<float>(h[2] - h[0]),
                                    static_cast<float>(h[0] - h[1])};
    };
    // x a + y b + z c with the direct basis vectors, the rows of a_inverse.
    const auto direct = [&](const std::array<float, 3>& w) {
        std::array<float, 3> e{};
        for (std::size_t j = 0; j < 3; ++j)
            e[j] = w[0] * a_inverse[3 * j] + w[1] * a_inverse[3 * j + 1] + w[2] * a_inverse[3 * j + 2];
        return e;
    };
    const std::array<float, 3> e1 = direct(toolkit::mat_vec(t, reference(h1)));
    const std::array<float, 3> e2 = direct(reference(h2));
    const float n1 = dot(e1, e1), n2 = dot(e2, e2);
    if (!(n1 * n2 > FLT_MIN)) return psi0;
    const float norm = std::sqrt(n1) * std::sqrt(n2);
    std::array<float, 3> c = cross(e1, e2);
    for (float& x : c) x /= norm;
    float delta = std::asin(std::min(toolkit::norm(c), 1.0f)) * toolkit::degrees_per_radian;
    const std::array<float, 3> s = toolkit::mat_vec(a, {static_cast<float>(h2[0]), static_cast<float>(h2[1]), static_cast<float>(h2[2])});
    if (dot(c, s) < 0) delta = -delta;
    float psi = delta + psi0;
    if (psi > 180.0f) psi -= 360.0f;
    if (psi < -180.0f) psi += 360.0f;
    return psi;
}

}  // namespace qem::blend
