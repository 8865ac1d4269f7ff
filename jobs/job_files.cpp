// Encoding and decoding of the job files of the forked steps.
#include "jobs/job_files.hpp"

#include <bit>
#include <cstring>

#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"

namespace qem::jobs {

namespace {

// One record under construction: little-endian integers and reals, blank-filled texts.
class record {
public:
    // The one place where a number turns into bytes: r32, the counts and the framing words of
    // append_to all pass through here, so the byte order is settled once. The value 1 becomes 01
    // 00 00 00 on little- and big-endian hosts alike. Returning the record lets encode chain its
    // items in file order.
    record& i32(std::int32_t v)
    {
        std::uint32_t u = std::bit_cast<std::uint32_t>(v);
        // Only a big-endian host swaps; elsewhere the bytes in memory already have the order of
        // the file.
        if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
        char b[4];
        std::memcpy(b, &u, 4);
        bytes_.append(b, 4);
        return *this;
    }
    // Hands over the bit pattern and not a converted value, so the reader gets back exactly the
    // same float.
    record& r32(float v) { return i32(std::bit_cast<std::int32_t>(v)); }
    // Adds n bytes whatever the length of s, because the reader takes a text by its count and
    // finds the items behind it by position.
    record& text(const std::string& s, std::size_t n)
    {
        bytes_ += fixed(s, n);
        return *this;
    }
    void append_to(std::string& out) const
    {
        // The byte count is built in a second record, which gives it the same byte order without
        // making it part of the data. It counts the data alone: the version record holds 40 bytes,
        // has the count 40 on both sides and takes 48 bytes in the file. A record without data
        // still takes 8.
        record frame;
        frame.i32(static_cast<std::int32_t>(bytes_.size()));
        out += frame.bytes_;
        out += bytes_;
        out += frame.bytes_;
    }

private:
    std::string bytes_;
};

// Reads the records of a job file in order.
class record_reader {
public:
    explicit record_reader(std::string data) : data_(std::move(data)) {}

    // Moves to the next record; false when the file ends or the framing is broken.
    bool next(std::size_t expected_min = 0)
    {
        // The leading count must lie inside the data before u32 reads it, since u32 itself checks
        // nothing.
        if (pos_ + 4 > data_.size()) return false;
        std::uint32_t n = u32(pos_);
        // The order of the tests matters: the trailing count is read only after the first test has
        // shown that it lies inside the data. expected_min is a lower limit, so a longer record
        // passes too. On failure no position has moved.
        if (pos_ + 8 + n > data_.size() || u32(pos_ + 4 + n) != n || n < expected_min) return false;
        rec_ = pos_ + 4;
        end_ = rec_ + n;
        at_ = rec_;
        // The next record is found from the framing and not from what was read, so items left
        // unread at the end of this one are skipped.
        pos_ = end_ + 4;
        return true;
    }
    std::size_t size() const { return end_ - rec_; }
    std::size_t remaining() const { return data_.size() - pos_; }  // bytes after this record
    bool i32(std::int32_t& v)
    {
        // Fails at the end of the record instead of running on into the trailing count; v and the
        // cursor then keep their values. The readers chain these calls with &&, so the first item
        // that is short stops the rest.
        if (at_ + 4 > end_) return false;
        v = static_cast<std::int32_t>(u32(at_));
        at_ += 4;
        return true;
    }
    bool r32(float& v)
    {
        std::int32_t i;
        if (!i32(i)) return false;
        v = std::bit_cast<float>(i);
        return true;
    }
    bool text(std::string& s, std::size_t n)
    {
        // Tested against the record's end first, because assign would quietly take fewer
        // characters where the data run out.
        if (at_ + n > end_) return false;
        s.assign(data_, at_, n);
        at_ += n;
        return true;
    }

private:
    std::uint32_t u32(std::size_t p) const
    {
        std::uint32_t u;
        // Copied with memcpy because p need not be a multiple of 4: texts of any length come
        // before the numbers. The caller has checked that p + 4 lies inside data_.
        std::memcpy(&u, data_.data() + p, 4);
        if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
        return u;
    }
    std::string data_;
    // Offsets into data_: pos_ is the leading count of the next record, rec_ and end_ bound the
    // data of the current one, at_ is its next unread byte. All are 0 before the first next, so
    // reading an item then fails.
    std::size_t pos_ = 0, rec_ = 0, end_ = 0, at_ = 0;
};

void library_records(std::string& out, const std::optional<std::string>& library)
{
    // A missing library and an empty name both give length 0 and no name record, 12 bytes in all.
    // A name of 18 characters gives 12 + 26 = 38 bytes. read_library is the counterpart and has to
    // change together with this.
    std::int32_t len = library ? static_cast<std::int32_t>(library->size()) : 0;
    record().i32(len).append_to(out);
    if (len > 0) record().text(*library, static_cast<std::size_t>(len)).append_to(out);
}

// Job files are small; a much larger file, or one that is not a regular file, is not one.
constexpr std::size_t max_job_file_bytes = 64u << 20;

bool read_file(const std::string& path, std::string& data)
{
    return toolkit::read_regular_file(path, max_job_file_bytes, data);
}

// Bounds of the values that size a worker's arrays, so that a damaged or hostile job file is
// refused before it allocates: a frame side of at most 32767 pixels and 2^28 pixels in all,
// at most ten million frames in the data range.
constexpr std::int32_t max_frame_side = 32767;
// 2^28 is 268435456: 16384 by 16384 just passes, while 30000 by 30000 makes 900000000 and is
// refused although each side is allowed.
constexpr std::int64_t max_frame_pixels = std::int64_t{1} << 28;
constexpr std::int64_t max_frames_in_range = 10000000;

bool sizes_in_bounds(std::int32_t nx, std::int32_t ny, std::int32_t first, std::int32_t last)
{
    // A size below 1 sizes nothing; the job itself reports it.
    if (nx > max_frame_side || ny > max_frame_side) return false;
    if (nx > 0 && ny > 0 && std::int64_t{nx} * ny > max_frame_pixels) return false;
    // Taken in 64 bits because the count can exceed 32: first 0 and last 2147483647 give
    // 2147483648. A range that ends before it starts gives 0 or less and passes here.
    return std::int64_t{last} - first + 1 <= max_frames_in_range;
}

// A count of records that follow: each record takes at least its 8 framing bytes and
// `record_bytes` of data, so no count can exceed what the rest of the file holds.
bool count_in_bounds(std::int32_t n, std::size_t remaining, std::size_t record_bytes)
{
    // Dividing the rest of the file avoids a product that could overflow. With 100 bytes left and
    // 8 data bytes per record, 100 / 16 allows at most 6. This only limits what is allocated;
    // whether the records are really there shows when they are read.
    return n >= 0 && static_cast<std::size_t>(n) <= remaining / (8 + record_bytes);
}

// Record 1 and the check of the version text.
job_read_status open_job(const std::string& path, const std::string& version, std::optional<record_reader>& r,
                         job_file_version* found)
{
    std::string data;
    if (!read_file(path, data)) return job_read_status::unreadable;
    // The reader has no default state, so it is built in the caller's optional once there are
    // bytes for it. It is left at record 1, and the caller's first next moves to the parameters.
    r.emplace(std::move(data));
    std::string v;
    if (!r->next() || !r->text(v, 40)) return job_read_status::unreadable;
    // Set before the comparison, so that the caller can name the version it met after a
    // version_mismatch. If record 1 cannot be read, it stays untouched.
    if (found) found->found = v;
    if (v != fixed(version, 40)) return job_read_status::version_mismatch;
    return job_read_status::ok;
}

job_read_status read_library(record_reader& r, std::optional<std::string>& library)
{
    std::int32_t len = 0;
    if (!r.next() || !r.i32(len)) return job_read_status::truncated;
    // A length of 0 or less means that no name record follows. library is then left as it was, so
    // a freshly made job comes back without one.
    if (len >= 1) {
        std::string name;
        if (len > 512 || !r.next() || !r.text(name, static_cast<std::size_t>(len))) return job_read_status::unreadable;
        library = name;
    }
    return job_read_status::ok;
}

}  // namespace

zuzovir_job make_zuzovir_job(const job_parameter_set& s, const std::optional<std::string>& library,
                             std::int32_t processor_limit, std::int32_t jobs)
{
    zuzovir_job j;
    j.name_template = s.name_template;
    j.minimum_valid_pixel_value = s.minimum_valid_pixel_value;
    j.test = s.test;
    j.nbx = s.nbx;
    j.nby = s.nby;
    j.background_pixel = s.background_pixel;
    j.signal_pixel = s.signal_pixel;
    j.seconds = s.seconds;
    j.nx = s.nx;
    j.ny = s.ny;
    j.data_range_first = s.data_range_first;
    j.data_range_last = s.data_range_last;
    j.show_image_number = s.show_image_number;
    j.maximum_number_of_processors = processor_limit;
    j.jobs = jobs;
    j.exclude_data_range = s.exclude_data_range;
    j.spot_range = s.spot_range;
    // Only the window of each segment goes to the workers, in the order of the set.
    for (const auto& g : s.segments) j.segments.push_back(g.window);
    j.library = library;
    return j;
}

integrate_job make_integrate_job(const job_parameter_set& s, const std::optional<std::string>& library,
                                 std::int32_t processors, std::int32_t jobs, std::int32_t frames_per_batch)
{
    integrate_job j;
    j.processors = processors;
    j.jobs = jobs;
    j.frames_per_batch = frames_per_batch;
    // The inverse of delphi_given: a DELPHI= that was given turns the growing of batches off.
    j.batches_may_grow = s.delphi_given ? 0 : 1;
    j.name_template = s.name_template;
    j.minimum_valid_pixel_value = s.minimum_valid_pixel_value;
    j.overload = s.overload;
    j.seconds = s.seconds;
    j.number_of_images_in_cache = s.number_of_images_in_cache;
    j.nbx = s.nbx;
    j.nby = s.nby;
    j.background_pixel = s.background_pixel;
    j.signal_pixel = s.signal_pixel;
    j.maximum_error_of_spot_position = s.maximum_error_of_spot_position;
    j.maximum_error_of_spindle_position = s.maximum_error_of_spindle_position;
    j.refine = s.refine_vivovadod;
    j.profile_fitting = s.profile_fitting;
    j.cut = s.cut;
    j.profile_grid_alpha_beta = s.profile_grid_alpha_beta;
    j.profile_grid_gamma = s.profile_grid_gamma;
    j.relrad = s.relrad;
    j.relbet = s.relbet;
    j.beam_divergence = s.beam_divergence;
    j.reflecting_range = s.reflecting_range;
    j.beam_divergence_esd = s.beam_divergence_esd;
    j.reflecting_range_esd = s.reflecting_range_esd;
    j.minimum_zeta = s.minimum_zeta;
    j.minpk = s.minpk;
    j.data_range_first = s.data_range_first;
    j.data_range_last = s.data_range_last;
    j.show_image_number = s.show_image_number;
    j.exclude_data_range = s.exclude_data_range;
    j.fixed_scale_factors = s.data_range_fixed_scale_factor;
    j.library = library;
    return j;
}

std::string encode(const zuzovir_job& j, const std::string& version)
{
    // The order of records and items is a contract with read_job_file below; a change here needs
    // the same change there. With two excluded ranges, one spot range, two segments and no library
    // the file takes 48 + 588 + 32 + 16 + 40 + 12 = 736 bytes.
    std::string out;
    record().text(version, 40).append_to(out);
    record()
        .text(j.name_template, text512)
        .i32(j.minimum_valid_pixel_value)
        .i32(j.test)
        .i32(j.nbx)
        .i32(j.nby)
        .r32(j.background_pixel)
        .r32(j.signal_pixel)
        .i32(j.seconds)
        .i32(j.nx)
        .i32(j.ny)
        .i32(j.data_range_first)
        .i32(j.data_range_last)
        .i32(static_cast<std::int32_t>(j.exclude_data_range.size()))
        .i32(static_cast<std::int32_t>(j.spot_range.size()))
        .i32(static_cast<std::int32_t>(j.segments.size()))
        .i32(j.show_image_number)
        .i32(j.maximum_number_of_processors)
        .i32(j.jobs)
        .append_to(out);
    for (const auto& e : j.exclude_data_range) record().i32(e.first).i32(e.last).append_to(out);
    for (const auto& e : j.spot_range) record().i32(e.first).i32(e.last).append_to(out);
    // All windows share one record of 16 bytes each, unlike the pairs above, which have a record
    // apiece. It is written even when there are no segments, because the reader expects a record
    // at this place.
    record segs;
    for (const auto& w : j.segments)
        for (std::int32_t v : w) segs.i32(v);
    segs.append_to(out);
    library_records(out, j.library);
    return out;
}

std::string encode(const integrate_job& j, const std::string& version)
{
    // Here four planning numbers come before the name template, and show_image_number stands
    // between the two counts. The reader repeats this order item by item.
    std::string out;
    record().text(version, 40).append_to(out);
    record()
        .i32(j.processors)
        .i32(j.jobs)
        .i32(j.frames_per_batch)
        .i32(j.batches_may_grow)
        .text(j.name_template, text512)
        .i32(j.minimum_valid_pixel_value)
        .i32(j.overload)
        .i32(j.seconds)
        .i32(j.number_of_images_in_cache)
        .i32(j.nbx)
        .i32(j.nby)
        .r32(j.background_pixel)
        .r32(j.signal_pixel)
        .r32(j.maximum_error_of_spot_position)
        .r32(j.maximum_error_of_spindle_position)
        .text(j.refine, text80)
        .i32(j.profile_fitting)
        .r32(j.cut)
        .i32(j.profile_grid_alpha_beta)
        .i32(j.profile_grid_gamma)
        .r32(j.relrad)
        .r32(j.relbet)
        .r32(j.beam_divergence)
        .r32(j.reflecting_range)
        .r32(j.beam_divergence_esd)
        .r32(j.reflecting_range_esd)
        .r32(j.minimum_zeta)
        .r32(j.minpk)
        .i32(j.data_range_first)
        .i32(j.data_range_last)
        .i32(static_cast<std::int32_t>(j.exclude_data_range.size()))
        .i32(j.show_image_number)
        .i32(static_cast<std::int32_t>(j.fixed_scale_factors.size()))
        .append_to(out);
    for (const auto& e : j.exclude_data_range) record().i32(e.first).i32(e.last).append_to(out);
    for (const auto& e : j.fixed_scale_factors) record().i32(e.first).i32(e.last).r32(e.factor).append_to(out);
    library_records(out, j.library);
    return out;
}

bool write_job_file(const std::string& path, const std::string& bytes)
{
    toolkit::atomic_output_file f(path);
    // commit is reached only after all bytes were written, so a failed write leaves no partial
    // file under the final name.
    return f.ok() && f.write(bytes) && f.commit();
}

job_read_status read_job_file(const std::string& path, const std::string& version, zuzovir_job& j,
                              job_file_version* found)
{
    std::optional<record_reader> rr;
    if (auto st = open_job(path, version, rr, found); st != job_read_status::ok) return st;
    record_reader& r = *rr;
    std::int32_t ns = 0, nq = 0, nseg = 0;
    // 580 is the name template of 512 bytes and 17 numbers of 4 bytes. A new item in this record
    // raises it, and the offsets in the tests move with it.
    if (!r.next(580) || !r.text(j.name_template, text512)) return job_read_status::unreadable;
    bool ok = r.i32(j.minimum_valid_pixel_value) && r.i32(j.test) && r.i32(j.nbx) && r.i32(j.nby) &&
              r.r32(j.background_pixel) && r.r32(j.signal_pixel) && r.i32(j.seconds) && r.i32(j.nx) && r.i32(j.ny) &&
              r.i32(j.data_range_first) && r.i32(j.data_range_last) && r.i32(ns) && r.i32(nq) && r.i32(nseg) &&
              r.i32(j.show_image_number) && r.i32(j.maximum_number_of_processors) && r.i32(j.jobs);
    // Counts and sizes are checked before anything is allocated from them. The segment count gets
    // only its sign tested here, because its upper limit depends on the size of a record that has
    // not been opened yet.
    if (!ok || !count_in_bounds(ns, r.remaining(), 8) || !count_in_bounds(nq, r.remaining(), 8) || nseg < 0 ||
        !sizes_in_bounds(j.nx, j.ny, j.data_range_first, j.data_range_last))
        return job_read_status::unreadable;
    // assign drops what a reused job held before. The counts were checked one by one, so together
    // they can still ask for more records than the file has; that ends as truncated in these
    // loops, with the job partly filled.
    j.exclude_data_range.assign(static_cast<std::size_t>(ns), {});
    for (auto& e : j.exclude_data_range)
        if (!r.next() || !r.i32(e.first) || !r.i32(e.last)) return job_read_status::truncated;
    j.spot_range.assign(static_cast<std::size_t>(nq), {});
    for (auto& e : j.spot_range)
        if (!r.next() || !r.i32(e.first) || !r.i32(e.last)) return job_read_status::truncated;
    if (!r.next()) return job_read_status::truncated;
    // A window takes 4 numbers of 4 bytes, so a record of 32 data bytes holds at most 2. Once this
    // test has passed, the loop below stays inside the record.
    if (static_cast<std::size_t>(nseg) > r.size() / 16) return job_read_status::unreadable;
    j.segments.assign(static_cast<std::size_t>(nseg), {});
    for (auto& w : j.segments)
        for (auto& v : w)
            if (!r.i32(v)) return job_read_status::unreadable;
    return read_library(r, j.library);
}

job_read_status read_job_file(const std::string& path, const std::string& version, integrate_job& j,
                              job_file_version* found)
{
    std::optional<record_reader> rr;
    if (auto st = open_job(path, version, rr, found); st != job_read_status::ok) return st;
    record_reader& r = *rr;
    std::int32_t ns = 0, nr = 0;
    // 716 is made up of the texts of 512 and 80 bytes and 31 numbers of 4 bytes.
    if (!r.next(716)) return job_read_status::unreadable;
    bool ok = r.i32(j.processors) && r.i32(j.jobs) && r.i32(j.frames_per_batch) && r.i32(j.batches_may_grow) &&
              r.text(j.name_template, text512) &&
              r.i32(j.minimum_valid_pixel_value) && r.i32(j.overload) && r.i32(j.seconds) &&
              r.i32(j.number_of_images_in_cache) && r.i32(j.nbx) && r.i32(j.nby) && r.r32(j.background_pixel) &&
              r.r32(j.signal_pixel) && r.r32(j.maximum_error_of_spot_position) &&
              r.r32(j.maximum_error_of_spindle_position) && r.text(j.refine, text80) && r.i32(j.profile_fitting) &&
              r.r32(j.cut) && r.i32(j.profile_grid_alpha_beta) && r.i32(j.profile_grid_gamma) && r.r32(j.relrad) &&
              r.r32(j.relbet) && r.r32(j.beam_divergence) && r.r32(j.reflecting_range) &&
              r.r32(j.beam_divergence_esd) && r.r32(j.reflecting_range_esd) && r.r32(j.minimum_zeta) &&
              r.r32(j.minpk) && r.i32(j.data_range_first) && r.i32(j.data_range_last) && r.i32(ns) &&
              r.i32(j.show_image_number) && r.i32(nr);
    // A scale factor entry has 12 data bytes, two frame numbers and the factor, against 8 for a
    // pair. This file carries no frame sides, so zeros are passed for them and only the data range
    // is tested.
    if (!ok || !count_in_bounds(ns, r.remaining(), 8) || !count_in_bounds(nr, r.remaining(), 12) ||
        !sizes_in_bounds(0, 0, j.data_range_first, j.data_range_last))
        return job_read_status::unreadable;
    j.exclude_data_range.assign(static_cast<std::size_t>(ns), {});
    for (auto& e : j.exclude_data_range)
        if (!r.next() || !r.i32(e.first) || !r.i32(e.last)) return job_read_status::truncated;
    j.fixed_scale_factors.assign(static_cast<std::size_t>(nr), {});
    for (auto& e : j.fixed_scale_factors)
        if (!r.next() || !r.i32(e.first) || !r.i32(e.last) || !r.r32(e.factor)) return job_read_status::truncated;
    return read_library(r, j.library);
}

}  // namespace qem::jobs
