// Reading the frames of an HDF5 data set. The HDF5 library keeps global state, so every call
// into it is made under one lock of the process; chunks compressed by the bitshuffle-LZ4 filter
// are fetched raw under the lock and decoded outside it, so that reading threads decompress in
// parallel. Any other storage is read through the library's own filter pipeline.
#include "frames/hdf5/hdf5_data_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <hdf5.h>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "frames/frame_image.hpp"
#include "frames/hdf5/bitshuffle_lz4.hpp"
#include "frames/untrusted_values.hpp"

namespace qem::frames::hdf5 {

namespace {

constexpr H5Z_filter_t bitshuffle_filter = 32008;
constexpr unsigned bitshuffle_lz4 = 2;  // the filter's fifth parameter: LZ4 compression
constexpr std::int32_t overflow_limit = 2000000000;

std::recursive_mutex& library_lock()
{
    static std::recursive_mutex m;
    return m;
}

// Holds the library lock, and keeps the library from printing its error stack (the errors are
// reported by the callers, in their own words). The error settings belong to the thread. The
// lock is recursive because a data set that fails to open is closed while it is held.
class locked {
public:
    locked() : guard_(library_lock()) { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

private:
    std::lock_guard<std::recursive_mutex> guard_;
};

// An identifier of the library, closed with the matching close function.
class id {
public:
    id(hid_t v, herr_t (*close)(hid_t)) : v_(v), close_(close) {}
    ~id()
    {
        if (v_ >= 0) close_(v_);
    }
    id(const id&) = delete;
    id& operator=(const id&) = delete;
    hid_t get() const { return v_; }
    explicit operator bool() const { return v_ >= 0; }

private:
    hid_t v_;
    herr_t (*close_)(hid_t);
};

// True when every component of `path` (absolute) exists, so that opening it raises no error.
bool link_exists(hid_t file, const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string head = path.substr(0, slash);
        if (H5Lexists(file, head.c_str(), H5P_DEFAULT) <= 0) return false;
        if (slash == std::string::npos) return true;
    }
}

// Metres, millimetres or micrometres to metres; lengths without units are taken as metres.
double length_scale(hid_t dset)
{
    if (H5Aexists(dset, "units") <= 0) return 1.0;
    id attr(H5Aopen(dset, "units", H5P_DEFAULT), H5Aclose);
    id type(H5Aget_type(attr.get()), H5Tclose);
    if (!attr || !type || H5Tget_class(type.get()) != H5T_STRING) return 1.0;
    std::string text;
    if (H5Tis_variable_str(type.get()) > 0) {
        char* s = nullptr;
        id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), H5T_VARIABLE);
        if (H5Aread(attr.get(), mem.get(), &s) >= 0 && s) {
            text = s;
            H5free_memory(s);
        }
    } else {
        const std::size_t n = H5Tget_size(type.get());
        text.assign(n, '\0');
        id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), n);
        if (H5Aread(attr.get(), mem.get(), text.data()) < 0) text.clear();
        text.resize(std::strlen(text.c_str()));
    }
    if (text == "mm") return 1e-3;
    if (text == "um" || text == "microns" || text == "micrometer") return 1e-6;
    if (text == "nm") return 1e-9;
    return 1.0;
}

// All values of a numeric data set, empty when it is missing or not numeric.
std::vector<double> read_numbers(hid_t file, const std::string& path, double* scale = nullptr)
{
    if (!link_exists(file, path)) return {};
    id dset(H5Dopen2(file, path.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dset) return {};
    id type(H5Dget_type(dset.get()), H5Tclose);
    const H5T_class_t c = H5Tget_class(type.get());
    if (c != H5T_INTEGER && c != H5T_FLOAT) return {};
    id space(H5Dget_space(dset.get()), H5Sclose);
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n <= 0 || n > (1 << 24)) return {};
    std::vector<double> v(static_cast<std::size_t>(n));
    if (H5Dread(dset.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) return {};
    if (scale) *scale = length_scale(dset.get());
    return v;
}

// The first value of the first of `paths` that the master has, when it is finite and, in the
// units of the result, at most `limit` in size: a value beyond that describes no experiment
// and is taken as missing, before it could overflow in the readers' single precision.
std::optional<double> first_number(hid_t file, std::initializer_list<const char*> paths, double limit,
                                   bool length = false)
{
    for (const char* p : paths) {
        double scale = 1.0;
        const std::vector<double> v = read_numbers(file, p, length ? &scale : nullptr);
        if (v.empty() || !std::isfinite(v.front())) continue;
        const double value = v.front() * scale;
        if (std::fabs(value) <= limit) return value;
    }
    return std::nullopt;
}

// The frame number of the data file that a link "data_nnnnnn" names, when it is one.
std::optional<std::int64_t> data_file_number(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() != 11 || name.rfind("data_", 0) != 0) return std::nullopt;
    return std::stoll(name.substr(5));
}

// An integer attribute of a data set (the detectors' image_nr_low), when it has one.
std::optional<std::int64_t> integer_attribute(hid_t dset, const char* name)
{
    if (H5Aexists(dset, name) <= 0) return std::nullopt;
    id attr(H5Aopen(dset, name, H5P_DEFAULT), H5Aclose);
    id type(H5Aget_type(attr.get()), H5Tclose);
    id space(H5Aget_space(attr.get()), H5Sclose);
    if (!attr || !type || !space || H5Tget_class(type.get()) != H5T_INTEGER ||
        H5Sget_simple_extent_npoints(space.get()) != 1)
        return std::nullopt;
    long long v = 0;
    if (H5Aread(attr.get(), H5T_NATIVE_LLONG, &v) < 0) return std::nullopt;
    return v;
}

// A stored real pixel as a count: truncated toward zero like the library's own conversion;
// no number, and values beyond the trusted range, are untrusted. Only quiet tests touch a
// NaN, so that no floating-point trap fires.
template <typename real>
std::int32_t count_of(real v)
{
    if (!std::isfinite(v) || std::isless(v, real(-2147483648.0)) || std::isgreater(v, real(overflow_limit)))
        return untrusted_pixel;
    return static_cast<std::int32_t>(v);
}

// The most by which a stored frame can be compressed: a data set whose storage falls short of
// one frame by more holds no frame data, whatever size it declares.
constexpr double largest_compression = 65536;

// The links under /entry/data that hold frames: /entry/data/data, or else the data files
// data_nnnnnn linked from the master.
std::vector<std::string> frame_stack_names(hid_t file)
{
    std::vector<std::string> names;
    if (link_exists(file, "/entry/data/data")) {
        names.emplace_back("/entry/data/data");
    } else if (link_exists(file, "/entry/data")) {
        id group(H5Gopen2(file, "/entry/data", H5P_DEFAULT), H5Gclose);
        H5G_info_t info;
        if (group && H5Gget_info(group.get(), &info) >= 0) {
            for (hsize_t i = 0; i < info.nlinks; ++i) {
                char name[256] = {};
                if (H5Lget_name_by_idx(group.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name,
                                       H5P_DEFAULT) < 0)
                    continue;
                const std::string n(name);
                if (n.size() == 11 && n.rfind("data_", 0) == 0 &&
                    std::all_of(n.begin() + 5, n.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                    names.push_back("/entry/data/" + n);
            }
        }
    }
    return names;
}

// How a data set of frames is chunked, and whether its chunks are whole frames compressed by
// bitshuffle-LZ4 or by deflate alone, decoded here.
struct chunk_storage {
    bool chunked = false;
    hsize_t chunk_frames = 1;
    bool raw_chunks = false;
    bool deflated = false;
};

chunk_storage chunk_storage_of(hid_t create, hid_t type, H5D_layout_t layout, const hsize_t (&dims)[3], bool integer,
                               std::size_t element_size)
{
    chunk_storage q;
    hsize_t chunk[3] = {};
    if (layout == H5D_CHUNKED && H5Pget_chunk(create, 3, chunk) == 3 && chunk[0] >= 1) {
        q.chunked = true;
        q.chunk_frames = chunk[0];
    }
    if (integer && (element_size == 1 || element_size == 2 || element_size == 4) &&
        H5Tget_order(type) == H5T_ORDER_LE && H5Pget_layout(create) == H5D_CHUNKED &&
        H5Pget_chunk(create, 3, chunk) == 3 && chunk[0] >= 1 && chunk[1] == dims[1] && chunk[2] == dims[2] &&
        H5Pget_nfilters(create) == 1) {
        unsigned flags = 0, cd[8] = {};
        std::size_t ncd = 8;
        char fname[64];
        const H5Z_filter_t f = H5Pget_filter2(create, 0, &flags, &ncd, cd, sizeof fname, fname, nullptr);
        q.raw_chunks = f == bitshuffle_filter && ncd >= 5 && cd[4] == bitshuffle_lz4;
        q.deflated = f == H5Z_FILTER_DEFLATE;
    }
    return q;
}

// The descriptor of the file that holds `dset` and the file's base address (past its user
// block), to read stored chunks from it directly; false where the file is not read through the
// library's default driver, whose descriptor is the file's.
bool direct_access(hid_t dset, int& fd, std::uint64_t& base)
{
    id file(H5Iget_file_id(dset), H5Fclose);
    if (!file) return false;
    id access(H5Fget_access_plist(file.get()), H5Pclose);
    id create(H5Fget_create_plist(file.get()), H5Pclose);
    hsize_t userblock = 0;
    void* handle = nullptr;
    if (!access || !create || H5Pget_driver(access.get()) != H5FD_SEC2 ||
        H5Pget_userblock(create.get(), &userblock) < 0 || H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) < 0 ||
        !handle)
        return false;
    fd = *static_cast<int*>(handle);
    base = userblock;
    return fd >= 0;
}

// Reads bytes [at, at + bytes.size()) of the file `fd`; the descriptor's position is left alone.
bool read_at(int fd, std::uint64_t at, std::span<unsigned char> bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The detector's mask into `masked`: any pixel with a non-zero entry is not to be trusted.
// False, with the reason in `error`, when the mask does not fit the frames or cannot be read.
bool read_pixel_mask(hid_t file, const std::string& master, std::int32_t nx, std::int32_t ny,
                     std::vector<std::uint32_t>& masked, std::string& error)
{
    for (const char* path :
         {"/entry/instrument/detector/pixel_mask", "/entry/instrument/detector/detectorSpecific/pixel_mask"}) {
        if (!link_exists(file, path)) continue;
        id dset(H5Dopen2(file, path, H5P_DEFAULT), H5Dclose);
        id space(H5Dget_space(dset.get()), H5Sclose);
        hsize_t dims[2] = {};
        if (!dset || H5Sget_simple_extent_ndims(space.get()) != 2 ||
            H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2 || dims[0] != static_cast<hsize_t>(ny) ||
            dims[1] != static_cast<hsize_t>(nx)) {
            error = std::string(path) + " of " + master + " does not match the frames";
            return false;
        }
        const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
        // A real mask is read in its own precision and tested quietly: a NaN entry masks its
        // pixel and fires no floating-point trap on the way.
        id mask_type(H5Dget_type(dset.get()), H5Tclose);
        const bool real_mask = H5Tget_class(mask_type.get()) == H5T_FLOAT;
        const bool double_mask = real_mask && H5Tget_size(mask_type.get()) > 4;
        bool read = false;
        if (!real_mask) {
            std::vector<std::uint32_t> mask(pixels);
            read = H5Dread(dset.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data()) >= 0;
            for (std::size_t i = 0; read && i < mask.size(); ++i)
                if (mask[i] != 0) masked.push_back(static_cast<std::uint32_t>(i));
        } else if (double_mask) {
            std::vector<double> mask(pixels);
            read = H5Dread(dset.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data()) >= 0;
            for (std::size_t i = 0; read && i < mask.size(); ++i)
                if (mask[i] != 0) masked.push_back(static_cast<std::uint32_t>(i));
        } else {
            std::vector<float> mask(pixels);
            read = H5Dread(dset.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data()) >= 0;
            for (std::size_t i = 0; read && i < mask.size(); ++i)
                if (mask[i] != 0) masked.push_back(static_cast<std::uint32_t>(i));
        }
        if (!read) {
            error = "cannot read " + std::string(path) + " of " + master;
            return false;
        }
        break;
    }
    return true;
}

// What the master says about the experiment, each item within what an experiment can have:
// metres, pixels, Angstrom, counts, seconds and degrees.
scan_geometry read_scan_geometry(hid_t file)
{
    scan_geometry g;
    g.pixel_x_m = first_number(file, {"/entry/instrument/detector/x_pixel_size"}, 1.0, true);
    g.pixel_y_m = first_number(file, {"/entry/instrument/detector/y_pixel_size"}, 1.0, true);
    g.distance_m = first_number(
        file, {"/entry/instrument/detector/detector_distance", "/entry/instrument/detector/distance"}, 1e3, true);
    g.beam_x = first_number(file, {"/entry/instrument/detector/beam_center_x"}, 1e6);
    g.beam_y = first_number(file, {"/entry/instrument/detector/beam_center_y"}, 1e6);
    g.wavelength_a = first_number(
        file, {"/entry/instrument/beam/incident_wavelength", "/entry/instrument/monochromator/wavelength"}, 1e3);
    g.count_cutoff = first_number(file,
                                  {"/entry/instrument/detector/saturation_value",
                                   "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"},
                                  1e12);
    g.exposure_s = first_number(file, {"/entry/instrument/detector/count_time"}, 1e6);
    constexpr double largest_angle = 1e6;
    for (const char* path : {"/entry/sample/transformations/omega", "/entry/sample/goniometer/omega"}) {
        g.omega = read_numbers(file, path);
        const auto usable = [](double w) { return std::isfinite(w) && std::fabs(w) <= largest_angle; };
        if (!std::all_of(g.omega.begin(), g.omega.end(), usable))
            g.omega.clear();
        if (!g.omega.empty()) break;
    }
    g.omega_increment =
        first_number(file,
                     {"/entry/sample/transformations/omega_increment_set",
                      "/entry/sample/goniometer/omega_range_average", "/entry/sample/goniometer/omega_increment"},
                     largest_angle);
    if (!g.omega_increment && g.omega.size() >= 2) g.omega_increment = g.omega[1] - g.omega[0];
    return g;
}

}  // namespace

// One three-dimensional data set of frames: frames first .. first + count - 1 of the scan.
struct data_set::part {
    hid_t dset = -1;
    std::int32_t first = 1, count = 0;
    bool raw_chunks = false;   // bitshuffle-LZ4 chunks of whole frames, decoded here
    bool deflated = false;     // deflate chunks of whole frames, decoded here when of several
    bool chunked = false;      // frames whose chunk was never written are missing
    hsize_t chunk_frames = 1;  // frames per chunk
    bool real = false;         // float or double pixels
    std::size_t element_size = 4;
    bool is_signed = true;
    int fd = -1;             // of the file, where stored chunks can be read from it directly
    std::uint64_t base = 0;  // the file's base address
};

// A bitshuffle-LZ4 chunk too large for the cache: where it is stored in the file and where its
// blocks lie in it.
struct data_set::large_chunk {
    chunk_cache::key k;
    std::uint64_t address = 0, size = 0;  // in the file
    bool plain = false;                    // the filter was skipped: it holds the values
    bitshuffle_index blocks;
};

// A deflate chunk of several frames, inflated here a group of frames at a time from its stored
// bytes, read in pieces: the stream goes on from where the last group ended, so that a pass in
// order inflates the chunk once, and goes back to the start only for a group before it.
struct data_set::inflating_chunk {
    chunk_cache::key k;
    std::uint64_t address = 0, size = 0;  // in the file
    std::uint64_t content = 0;             // bytes of the values of the whole chunk
    bool plain = false;                    // the filter was skipped: it holds the values
    z_stream z{};
    bool started = false;
    std::uint64_t fed = 0;         // stored bytes given to the stream
    std::uint64_t inflated = 0;    // bytes of the values the stream has given
    std::vector<unsigned char> input, discard;
    inflating_chunk() = default;
    inflating_chunk(const inflating_chunk&) = delete;
    inflating_chunk& operator=(const inflating_chunk&) = delete;
    ~inflating_chunk()
    {
        if (started) inflateEnd(&z);
    }

    // Bytes [first, first + out.size()) of the values into `out`, from the file `fd`; the
    // stored bytes read are added to `counted`. Where they are the last (`last`), the stream's
    // end and checksum are checked too: a chunk inflated in one group is checked whole.
    bool read(int fd, std::uint64_t first, std::span<unsigned char> out, bool last, std::atomic<std::uint64_t>& counted)
    {
        if (plain) {
            counted.fetch_add(out.size(), std::memory_order_relaxed);
            return first + out.size() <= size && read_at(fd, address + first, out);
        }
        if (!started || inflated > first) {
            if (started) inflateEnd(&z);
            z = z_stream{};
            started = inflateInit(&z) == Z_OK;
            if (!started) return false;
            fed = inflated = 0;
            z.avail_in = 0;
        }
        constexpr std::size_t piece_bytes = std::size_t{1} << 20;
        // More stored bytes for the stream once it has used those it has, while there are any;
        // false when they cannot be read.
        auto feed = [&] {
            if (z.avail_in > 0 || fed == size) return true;
            input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, size - fed)));
            counted.fetch_add(input.size(), std::memory_order_relaxed);
            if (!read_at(fd, address + fed, input)) return false;
            fed += input.size();
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(input.size());
            return true;
        };
        // One step of the stream; false when it is damaged, or stalls with all stored bytes
        // given (a chunk cut short).
        auto step = [&](int& r) {
            if (!feed()) return false;
            r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_BUF_ERROR) return z.avail_in > 0 || fed < size;
            return r == Z_OK || r == Z_STREAM_END;
        };
        auto inflate_into = [&](unsigned char* to, std::size_t bytes) {
            z.next_out = to;
            z.avail_out = static_cast<uInt>(bytes);
            int r = Z_OK;
            while (z.avail_out > 0)
                if (!step(r) || (r == Z_STREAM_END && z.avail_out > 0)) return false;
            inflated += bytes;
            return true;
        };
        // The stream ends after the chunk's values (of an edge chunk also after those beyond
        // the data set, inflated aside), with no value more.
        auto ends = [&] {
            discard.resize(piece_bytes);
            for (int r = Z_OK;;) {
                const std::uint64_t room = std::min<std::uint64_t>(piece_bytes, content - inflated + 1);
                z.next_out = discard.data();
                z.avail_out = static_cast<uInt>(room);
                const bool stepped = step(r);
                inflated += room - z.avail_out;
                if (!stepped || inflated > content) return false;
                if (r == Z_STREAM_END) return inflated == content;
            }
        };
        // The values before the group are inflated aside; a stream in error starts again.
        bool ok = true;
        while (ok && inflated < first) {
            discard.resize(piece_bytes);
            ok = inflate_into(discard.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, first - inflated)));
        }
        for (std::size_t done = 0; ok && done < out.size(); done += piece_bytes)
            ok = inflate_into(out.data() + done, std::min(piece_bytes, out.size() - done));
        if (ok && last) ok = ends();
        if (!ok) {
            inflateEnd(&z);
            started = false;
        }
        return ok;
    }
};

std::unique_ptr<data_set> data_set::open(const std::string& master, std::string& error, std::size_t most_bytes)
{
    locked lock;
    std::unique_ptr<data_set> d(new data_set());
    d->cache_ = chunk_cache(most_chunks_held(), most_bytes);
    d->file_ = H5Fopen(master.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (d->file_ < 0) {
        error = "cannot open " + master + " as an HDF5 file";
        return nullptr;
    }
    const hid_t file = d->file_;

    // Data files named relative to the master are looked for beside it.
    id access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    const std::size_t slash = master.rfind('/');
    if (slash != std::string::npos) H5Pset_elink_prefix(access.get(), master.substr(0, slash + 1).c_str());

    std::vector<std::string> names = frame_stack_names(file);
    if (names.empty()) {
        error = "no frames under /entry/data in " + master;
        return nullptr;
    }
    std::sort(names.begin(), names.end());

    // The frames of a data file follow from its number: data_nnnnnn holds the nnnnnn-th run of
    // frames (or those its image_nr_low attribute names), so that a data file that is not
    // linked leaves its frames missing instead of renumbering the later ones.
    std::int64_t next = 1, frames_per_file = 0;
    for (const std::string& n : names) {
        part p;
        p.dset = H5Dopen2(file, n.c_str(), access.get());
        if (p.dset < 0) {
            error = "cannot open " + n + " of " + master + " (missing data file?)";
            return nullptr;
        }
        d->parts_.push_back(p);
        part& q = d->parts_.back();
        id space(H5Dget_space(q.dset), H5Sclose);
        hsize_t dims[3] = {};
        if (H5Sget_simple_extent_ndims(space.get()) != 3 ||
            H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 3) {
            error = n + " of " + master + " is not a stack of frames";
            return nullptr;
        }
        if (dims[1] < 1 || dims[2] < 1 || dims[1] > 32767 || dims[2] > 32767 ||
            (d->nx_ != 0 && (dims[2] != static_cast<hsize_t>(d->nx_) || dims[1] != static_cast<hsize_t>(d->ny_)))) {
            error = n + " of " + master + " has frames of another size";
            return nullptr;
        }
        d->nx_ = static_cast<std::int32_t>(dims[2]);
        d->ny_ = static_cast<std::int32_t>(dims[1]);
        const hsize_t declared = std::min<hsize_t>(dims[0], 1u << 30);
        if (frames_per_file == 0) frames_per_file = static_cast<std::int64_t>(declared);
        std::int64_t first = next;
        if (const auto low = integer_attribute(q.dset, "image_nr_low"))
            first = *low;
        else if (const auto number = data_file_number(n))
            first = (*number - 1) * frames_per_file + 1;
        if (first < next || first > (1 << 30)) {
            error = n + " of " + master + " overlaps the frames of another data file";
            return nullptr;
        }
        q.first = static_cast<std::int32_t>(first);

        id type(H5Dget_type(q.dset), H5Tclose);
        const H5T_class_t type_class = H5Tget_class(type.get());
        const bool integer = type_class == H5T_INTEGER;
        q.real = type_class == H5T_FLOAT;
        q.element_size = H5Tget_size(type.get());
        q.is_signed = !integer || H5Tget_sign(type.get()) == H5T_SGN_2;
        if (d->bytes_per_pixel_ == 0) d->bytes_per_pixel_ = static_cast<std::int32_t>(q.element_size);

        // The frames the file holds data for: what its storage can hold at the most, and for a
        // contiguous data set no more than its storage holds uncompressed.
        id create(H5Dget_create_plist(q.dset), H5Pclose);
        const double frame_bytes = double(dims[1]) * double(dims[2]) * double(q.element_size);
        const double storage = double(H5Dget_storage_size(q.dset));
        const H5D_layout_t layout = H5Pget_layout(create.get());
        double present = std::min(double(declared), std::floor(storage * largest_compression / frame_bytes));
        if (layout == H5D_CONTIGUOUS) present = std::min(present, std::floor(storage / frame_bytes));
        q.count = static_cast<std::int32_t>(present);
        next = first + q.count;
        if (next > (1 << 30)) {
            error = "too many frames in " + master;
            return nullptr;
        }

        const chunk_storage c = chunk_storage_of(create.get(), type.get(), layout, dims, integer, q.element_size);
        q.chunked = c.chunked;
        q.chunk_frames = c.chunk_frames;
        q.raw_chunks = c.raw_chunks;
        q.deflated = c.deflated;
        if ((q.raw_chunks || q.deflated) && q.chunk_frames > 1 && !direct_access(q.dset, q.fd, q.base)) q.fd = -1;
    }
    std::int64_t last = 0;
    for (const part& p : d->parts_) last = std::max<std::int64_t>(last, std::int64_t{p.first} + p.count - 1);
    if (last < 1) {
        error = master + " holds no frame data";
        return nullptr;
    }
    d->frames_ = static_cast<std::int32_t>(last);

    if (!read_pixel_mask(file, master, d->nx_, d->ny_, d->masked_, error)) return nullptr;

    d->geometry_ = read_scan_geometry(file);
    return d;
}

data_set::~data_set()
{
    locked lock;
    for (const part& p : parts_)
        if (p.dset >= 0) H5Dclose(p.dset);
    if (file_ >= 0) H5Fclose(file_);
}

std::optional<double> data_set::start_angle(std::int32_t frame) const
{
    if (frame >= 1 && static_cast<std::size_t>(frame) <= geometry_.omega.size())
        return geometry_.omega[static_cast<std::size_t>(frame - 1)];
    if (!geometry_.omega.empty() && geometry_.omega_increment)
        return geometry_.omega.front() + (frame - 1) * *geometry_.omega_increment;
    return std::nullopt;
}

const data_set::part* data_set::find_part(std::int32_t frame) const
{
    const auto it = std::find_if(parts_.begin(), parts_.end(), [frame](const part& p) {
        return frame >= p.first && std::int64_t{frame} < std::int64_t{p.first} + p.count;
    });
    if (it == parts_.end()) return nullptr;
    if (!it->chunked) return &*it;
    // A frame whose chunk was never written is missing, whatever the data set declares.
    locked lock;
    const hsize_t index = static_cast<hsize_t>(frame - it->first);
    const hsize_t chunk[3] = {index - index % it->chunk_frames, 0, 0};
    hsize_t bytes = 0;
    if (H5Dget_chunk_storage_size(it->dset, chunk, &bytes) < 0 || bytes == 0) return nullptr;
    return &*it;
}

bool data_set::has_frame(std::int32_t frame) const { return find_part(frame) != nullptr; }

std::size_t data_set::most_chunks_held()
{
    // Enough for every reading thread to work on a chunk of its own and the next one.
    return std::max<std::size_t>(16, 2 * std::size_t{std::thread::hardware_concurrency()});
}

namespace {

// The chunk `k` from `cache`, or else read by `read` (under the lock of the HDF5 calls, so that
// threads asking for the same chunk at once read it once) and then kept. Null when it cannot
// be read.
template <typename chunk_reader>
std::shared_ptr<const held_chunk> shared_chunk(chunk_cache& cache, std::atomic<std::uint64_t>& reads,
                                               const chunk_cache::key& k, chunk_reader read)
{
    locked lock;
    if (std::shared_ptr<const held_chunk> held = cache.find(k)) return held;
    auto chunk = std::make_shared<held_chunk>();
    if (!read(*chunk)) return nullptr;
    reads.fetch_add(1, std::memory_order_relaxed);
    cache.keep(k, chunk);
    return chunk;
}

// The stored bytes of the chunk that begins at frame `first` of `dset`, and the filters the file
// skipped for it; false when it has no storage or cannot be read.
bool read_stored_chunk(hid_t dset, hsize_t first, std::vector<unsigned char>& bytes, std::uint32_t& skipped)
{
    const hsize_t offset[3] = {first, 0, 0};
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(dset, offset, &size) < 0 || size == 0) return false;
    bytes.resize(static_cast<std::size_t>(size));
    return H5Dread_chunk(dset, H5P_DEFAULT, offset, &skipped, bytes.data()) >= 0;
}

}  // namespace

std::shared_ptr<const data_set::large_chunk> data_set::find_large_chunk(const part& p, std::size_t part_index,
                                                                        std::uint64_t first_frame) const
{
    const chunk_cache::key k{part_index, first_frame, true};
    locked lock;
    for (const std::shared_ptr<const large_chunk>& c : large_chunks_)
        if (c->k == k) return c;
    const hsize_t offset[3] = {first_frame, 0, 0};
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(p.dset, offset, &size) < 0 || cache_.fits(size)) return nullptr;
    auto c = std::make_shared<large_chunk>();
    unsigned filters = 0;
    haddr_t address = HADDR_UNDEF;
    if (H5Dget_chunk_info_by_coord(p.dset, offset, &filters, &address, &size) < 0 || address == HADDR_UNDEF)
        return nullptr;
    c->k = k;
    c->address = p.base + address;
    c->size = size;
    c->plain = (filters & 1u) != 0;
    // Read once, in pieces; a chunk whose header is damaged keeps no marks, and none of its
    // frames can be read.
    const std::size_t frame_bytes = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_) * p.element_size;
    constexpr std::uint64_t spacing = 16 << 10;
    if (!c->plain)
        index_bitshuffle_lz4(size, p.element_size, frame_bytes, spacing,
                             [&](std::uint64_t at, std::span<unsigned char> bytes) {
                                 stored_bytes_read_.fetch_add(bytes.size(), std::memory_order_relaxed);
                                 return read_at(p.fd, c->address + at, bytes);
                             },
                             c->blocks);
    large_chunks_.push_back(c);
    return c;
}

std::shared_ptr<data_set::inflating_chunk> data_set::find_inflating_chunk(const part& p, std::size_t part_index,
                                                                          std::uint64_t first_frame) const
{
    const chunk_cache::key k{part_index, first_frame, true};
    locked lock;
    for (const std::shared_ptr<inflating_chunk>& c : inflating_)
        if (c->k == k) return c;
    const hsize_t offset[3] = {first_frame, 0, 0};
    unsigned filters = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(p.dset, offset, &filters, &address, &size) < 0 || address == HADDR_UNDEF)
        return nullptr;
    auto c = std::make_shared<inflating_chunk>();
    c->k = k;
    c->address = p.base + address;
    c->size = size;
    c->content = p.chunk_frames * static_cast<std::uint64_t>(nx_) * static_cast<std::uint64_t>(ny_) * p.element_size;
    c->plain = (filters & 1u) != 0;
    // A stream holds its window and two pieces of a megabyte: only the latest few are kept.
    constexpr std::size_t most_streams = 4;
    if (inflating_.size() >= most_streams) inflating_.erase(inflating_.begin());
    inflating_.push_back(c);
    return c;
}

namespace {

// Reads `frames` frames from frame `first` of `dset` (counted from 0) in `memory_type` into
// `values`.
bool read_frames(hid_t dset, hsize_t first, hsize_t frames, std::int32_t nx, std::int32_t ny, hid_t memory_type,
                 void* values)
{
    id file_space(H5Dget_space(dset), H5Sclose);
    const hsize_t offset[3] = {first, 0, 0};
    const hsize_t count[3] = {frames, static_cast<hsize_t>(ny), static_cast<hsize_t>(nx)};
    // The memory space has the shape of the selection, so that the library maps it to the
    // chunks whole instead of element by element.
    id memory(H5Screate_simple(3, count, nullptr), H5Sclose);
    return file_space && memory &&
           H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr) >= 0 &&
           H5Dread(dset, memory_type, memory.get(), file_space.get(), H5P_DEFAULT, values) >= 0;
}

}  // namespace

// Where a frame lies: its part, its index in the part and that of its chunk's first frame
// (counted from 0), and its place in the chunk.
struct data_set::frame_place {
    const part& p;
    std::size_t part_index;
    hsize_t index, chunk_first;
    std::size_t in_chunk, pixels, frame_bytes;
};

// A frame's chunk as read here for our own decoding: the stored bytes of the chunk (or the
// inflated frames of a group of a deflate chunk), or the located blocks of a chunk too large
// to hold. Neither where the frame is read through the library's filters.
struct data_set::fetched_chunk {
    std::span<const unsigned char> stored;
    std::uint32_t skipped = 0;  // the filters the file skipped for the chunk
    std::shared_ptr<const held_chunk> held;
    std::shared_ptr<const large_chunk> large;
    hsize_t group_first = 0;  // of the frames held together
    bool inflated_group = false;
    bool unreadable = false;  // a deflate chunk whose frames cannot be inflated
    bool found() const { return large || !stored.empty(); }
};

namespace {

// Kept per thread, so that a reading thread allocates only on its first frame.
struct frame_buffers {
    std::vector<unsigned char> raw, block, narrow, values;
};

frame_buffers& thread_buffers()
{
    thread_local frame_buffers b;
    return b;
}

// The stored integers of a frame decoded into `image`: those of one or two bytes from
// `narrow`; four-byte ones are already in place, and of an unsigned type those from 2^31 on,
// read as negative, lie beyond the signed range.
void widen_integers(std::span<const unsigned char> narrow, std::size_t element_size, bool is_signed,
                    std::span<std::int32_t> image)
{
    const unsigned char* src = narrow.data();
    const std::size_t n = image.size();
    if (element_size == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t u;
            std::memcpy(&u, src + 2 * i, 2);
            image[i] = is_signed ? static_cast<std::int16_t>(u) : static_cast<std::int32_t>(u);
        }
    } else if (element_size == 1) {
        for (std::size_t i = 0; i < n; ++i)
            image[i] = is_signed ? static_cast<std::int8_t>(src[i]) : static_cast<std::int32_t>(src[i]);
    } else if (!is_signed) {
        for (std::int32_t& v : image) v = v < 0 ? untrusted_pixel : v;
    }
}

// Real pixels of `value_size` bytes (4 or 8) as counts.
void counts_of_reals(const unsigned char* values, std::size_t value_size, std::span<std::int32_t> image)
{
    const std::size_t n = image.size();
    if (value_size == 4) {
        for (std::size_t i = 0; i < n; ++i) {
            float v;
            std::memcpy(&v, values + 4 * i, 4);
            image[i] = count_of(v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, values + 8 * i, 8);
            image[i] = count_of(v);
        }
    }
}

}  // namespace

data_set::fetched_chunk data_set::fetch_chunk(const frame_place& f) const
{
    const part& p = f.p;
    fetched_chunk c;
    c.group_first = f.chunk_first;
    if (p.raw_chunks && p.chunk_frames == 1) {
        std::vector<unsigned char>& raw = thread_buffers().raw;
        locked lock;
        if (read_stored_chunk(p.dset, f.index, raw, c.skipped)) {
            chunks_read_.fetch_add(1, std::memory_order_relaxed);
            stored_bytes_read_.fetch_add(raw.size(), std::memory_order_relaxed);
            c.stored = raw;
        }
    } else if (p.raw_chunks) {
        if (p.fd >= 0) c.large = find_large_chunk(p, f.part_index, f.chunk_first);
        if (!c.large)
            c.held = shared_chunk(cache_, chunks_read_, {f.part_index, f.chunk_first, true}, [&](held_chunk& h) {
                if (!read_stored_chunk(p.dset, f.chunk_first, h.bytes, h.filters_skipped)) return false;
                stored_bytes_read_.fetch_add(h.bytes.size(), std::memory_order_relaxed);
                return true;
            });
        if (c.held) {
            c.stored = c.held->bytes;
            c.skipped = c.held->filters_skipped;
        }
    } else if (p.deflated && p.chunk_frames > 1 && p.fd >= 0) {
        // The frames of the chunk are inflated together while the cache can hold them, or else in
        // groups of at most half its bound.
        const hsize_t chunk_end =
            f.chunk_first + std::min<hsize_t>(p.chunk_frames, static_cast<hsize_t>(p.count) - f.chunk_first);
        hsize_t group = chunk_end - f.chunk_first;
        if (!cache_.fits(group * f.frame_bytes)) {
            const hsize_t per_group = std::max<hsize_t>(cache_.most_bytes() / 2 / f.frame_bytes, 1);
            c.group_first = f.chunk_first + f.in_chunk / per_group * per_group;
            group = std::min(per_group, chunk_end - c.group_first);
        }
        const hsize_t group_first = c.group_first;
        c.held = shared_chunk(cache_, chunks_read_, {f.part_index, group_first, true}, [&](held_chunk& h) {
            h.bytes.resize(group * f.frame_bytes);
            const std::shared_ptr<inflating_chunk> z = find_inflating_chunk(p, f.part_index, f.chunk_first);
            return z && z->read(p.fd, (group_first - f.chunk_first) * f.frame_bytes, h.bytes,
                                group_first + group == chunk_end, stored_bytes_read_);
        });
        if (!c.held) {
            c.unreadable = true;
            return c;
        }
        c.stored = c.held->bytes;
        c.inflated_group = true;
    }
    return c;
}

std::int32_t data_set::decode_frame(const frame_place& f, const fetched_chunk& c, std::span<unsigned char> target) const
{
    const part& p = f.p;
    const std::size_t first_byte = f.in_chunk * f.frame_bytes;
    if (c.inflated_group) {
        std::memcpy(target.data(), c.stored.data() + (f.index - c.group_first) * f.frame_bytes, f.frame_bytes);
    } else if (c.large) {
        // Only the frame's own stored bytes are read, outside the lock.
        const large_chunk& large = *c.large;
        block_mark from, to;
        if (large.plain) {
            if (large.size != p.chunk_frames * f.frame_bytes) return read_status::unreadable;
            from.offset = first_byte;
            to.offset = first_byte + f.frame_bytes;
        } else if (!stored_range(large.blocks, p.element_size, first_byte, f.frame_bytes, from, to)) {
            return read_status::unreadable;
        }
        frame_buffers& b = thread_buffers();
        std::span<unsigned char> into = target;
        if (!large.plain) {
            b.raw.resize(static_cast<std::size_t>(to.offset - from.offset));
            into = b.raw;
        }
        stored_bytes_read_.fetch_add(into.size(), std::memory_order_relaxed);
        if (!read_at(p.fd, large.address + from.offset, into) ||
            (!large.plain &&
             !decode_bitshuffle_lz4_blocks(b.raw, large.blocks, p.element_size, from, first_byte, target, b.block)))
            return read_status::unreadable;
    } else if ((c.skipped & 1u) != 0) {
        // The filter was not applied to this chunk: it holds the plain values.
        if (c.stored.size() != p.chunk_frames * f.frame_bytes) return read_status::unreadable;
        std::memcpy(target.data(), c.stored.data() + first_byte, f.frame_bytes);
    } else if (p.chunk_frames == 1
                   ? !decode_bitshuffle_lz4(c.stored, p.element_size, target, thread_buffers().block)
                   : !decode_bitshuffle_lz4_part(c.stored, p.element_size, first_byte, target, thread_buffers().block)) {
        return read_status::unreadable;
    }
    return read_status::ok;
}

std::int32_t data_set::read_through_library(const frame_place& f, std::span<std::int32_t> image) const
{
    const part& p = f.p;
    const std::size_t n = f.pixels;
    // Real pixels are read in their own precision and converted here: the library's
    // conversion would turn NaN into the most negative count, or trap on it.
    const hid_t memory_type = !p.real ? H5T_NATIVE_INT32 : p.element_size <= 4 ? H5T_NATIVE_FLOAT : H5T_NATIVE_DOUBLE;
    const std::size_t value_size = p.real && p.element_size > 4 ? 8 : 4;
    // The frames of a chunk of several are read together once, while the cache can hold them;
    // of a larger chunk, in groups of frames of at most half the cache's bound, each of which
    // the library decompresses the whole chunk for.
    const std::size_t frame_values_bytes = n * value_size;
    std::shared_ptr<const held_chunk> held;
    hsize_t group_first = f.chunk_first;
    if (p.chunked && p.chunk_frames > 1) {
        const hsize_t chunk_end =
            f.chunk_first + std::min<hsize_t>(p.chunk_frames, static_cast<hsize_t>(p.count) - f.chunk_first);
        hsize_t group = chunk_end - f.chunk_first;
        if (!cache_.fits(group * frame_values_bytes)) {
            const hsize_t per_group = cache_.most_bytes() / 2 / frame_values_bytes;
            group_first = f.chunk_first + f.in_chunk / std::max<hsize_t>(per_group, 1) * per_group;
            group = per_group >= 2 ? std::min(per_group, chunk_end - group_first) : 0;
        }
        if (group > 0)
            held = shared_chunk(cache_, chunks_read_, {f.part_index, group_first, false}, [&](held_chunk& c) {
                c.bytes.resize(group * frame_values_bytes);
                return read_frames(p.dset, group_first, group, nx_, ny_, memory_type, c.bytes.data());
            });
    }
    const unsigned char* frame_values = nullptr;
    if (held) {
        frame_values = held->bytes.data() + (f.index - group_first) * frame_values_bytes;
    } else {
        std::vector<unsigned char>& values = thread_buffers().values;
        locked lock;
        // Through the library's filters the chunk is read whole for the frame.
        if (p.chunked && p.chunk_frames > 1) chunks_read_.fetch_add(1, std::memory_order_relaxed);
        void* into = image.data();
        if (p.real) {
            values.resize(n * value_size);
            into = values.data();
        }
        if (!read_frames(p.dset, f.index, 1, nx_, ny_, memory_type, into)) return read_status::unreadable;
        frame_values = p.real ? values.data() : nullptr;
    }
    if (!p.real) {
        if (frame_values) std::memcpy(image.data(), frame_values, n * sizeof(std::int32_t));
    } else {
        counts_of_reals(frame_values, value_size, image);
    }
    return read_status::ok;
}

std::int32_t data_set::read_frame(std::int32_t frame, std::span<std::int32_t> image, std::int64_t* above_cutoff) const
{
    const std::size_t n = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    if (image.size() != n) return read_status::wrong_size;
    const part* found = find_part(frame);
    if (!found) return read_status::no_such_frame;
    const part& p = *found;
    const hsize_t index = static_cast<hsize_t>(frame - p.first);
    const hsize_t chunk_first = index - index % p.chunk_frames;
    const frame_place f{p,     static_cast<std::size_t>(found - parts_.data()), index, chunk_first,
                        static_cast<std::size_t>(index - chunk_first), n, n * p.element_size};

    const fetched_chunk c = fetch_chunk(f);
    if (c.unreadable) return read_status::unreadable;
    if (c.found()) {
        // Four-byte integers are decoded in place, narrower ones widened from a buffer.
        std::span<unsigned char> target{reinterpret_cast<unsigned char*>(image.data()), f.frame_bytes};
        std::vector<unsigned char>& narrow = thread_buffers().narrow;
        if (p.element_size != 4) {
            narrow.resize(f.frame_bytes);
            target = narrow;
        }
        if (const std::int32_t status = decode_frame(f, c, target); status != read_status::ok) return status;
        widen_integers(narrow, p.element_size, p.is_signed, image);
    } else if (const std::int32_t status = read_through_library(f, image); status != read_status::ok) {
        return status;
    }
    // The largest value of a narrow unsigned type marks a pixel the detector did not count;
    // so does a value above the cutoff the master states, whether the detector has a mask or not.
    const std::int32_t full = p.is_signed ? 0 : full_value_of(static_cast<std::int64_t>(p.element_size));
    // The masked pixels first, so that only trusted ones count as above the stated cutoff.
    for (std::uint32_t i : masked_) image[i] = untrusted_pixel;
    const std::size_t above =
        untrust_values(image, full, std::min(overflow_limit, cutoff_from(geometry_.count_cutoff.value_or(0.0))));
    if (above_cutoff) *above_cutoff = geometry_.count_cutoff ? static_cast<std::int64_t>(above) : 0;
    return read_status::ok;
}

}  // namespace qem::frames::hdf5
