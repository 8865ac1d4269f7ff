// Reading the frames of an HDF5 data set. The HDF5 library keeps global state, so every call
// into it is made under one lock of the process; chunks compressed by the bitshuffle-LZ4 filter
// are fetched raw under the lock and decoded outside it, so that reading threads decompress in
// parallel. Any other storage is read through the library's own filter pipeline.
#include "frames/hdf5/hdf5_data_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <hdf5.h>
#include <initializer_list>
#include <mutex>

#include "frames/frame_image.hpp"
#include "frames/hdf5/bitshuffle_lz4.hpp"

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

std::optional<double> first_number(hid_t file, std::initializer_list<const char*> paths, bool length = false)
{
    for (const char* p : paths) {
        double scale = 1.0;
        const std::vector<double> v = read_numbers(file, p, length ? &scale : nullptr);
        if (!v.empty() && std::isfinite(v.front())) return v.front() * scale;
    }
    return std::nullopt;
}

}  // namespace

// One three-dimensional data set of frames: frames first .. first + count - 1 of the scan.
struct data_set::part {
    hid_t dset = -1;
    std::int32_t first = 1, count = 0;
    bool raw_chunks = false;  // one bitshuffle-LZ4 chunk per frame, decoded here
    std::size_t element_size = 4;
    bool is_signed = true;
};

std::unique_ptr<data_set> data_set::open(const std::string& master, std::string& error)
{
    locked lock;
    std::unique_ptr<data_set> d(new data_set());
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
    if (names.empty()) {
        error = "no frames under /entry/data in " + master;
        return nullptr;
    }
    std::sort(names.begin(), names.end());

    std::int64_t next = 1;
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
        if (H5Sget_simple_extent_ndims(space.get()) != 3 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 3) {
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
        q.first = static_cast<std::int32_t>(next);
        q.count = static_cast<std::int32_t>(std::min<hsize_t>(dims[0], 1u << 30));
        next += q.count;
        if (next > (1 << 30)) {
            error = "too many frames in " + master;
            return nullptr;
        }

        id type(H5Dget_type(q.dset), H5Tclose);
        const bool integer = H5Tget_class(type.get()) == H5T_INTEGER;
        q.element_size = H5Tget_size(type.get());
        q.is_signed = !integer || H5Tget_sign(type.get()) == H5T_SGN_2;
        if (d->bytes_per_pixel_ == 0) d->bytes_per_pixel_ = static_cast<std::int32_t>(q.element_size);

        id create(H5Dget_create_plist(q.dset), H5Pclose);
        hsize_t chunk[3] = {};
        if (integer && (q.element_size == 1 || q.element_size == 2 || q.element_size == 4) &&
            H5Tget_order(type.get()) == H5T_ORDER_LE && H5Pget_layout(create.get()) == H5D_CHUNKED &&
            H5Pget_chunk(create.get(), 3, chunk) == 3 && chunk[0] == 1 && chunk[1] == dims[1] && chunk[2] == dims[2] &&
            H5Pget_nfilters(create.get()) == 1) {
            unsigned flags = 0, cd[8] = {};
            std::size_t ncd = 8;
            char fname[64];
            const H5Z_filter_t f = H5Pget_filter2(create.get(), 0, &flags, &ncd, cd, sizeof fname, fname, nullptr);
            q.raw_chunks = f == bitshuffle_filter && ncd >= 5 && cd[4] == bitshuffle_lz4;
        }
    }
    d->frames_ = static_cast<std::int32_t>(next - 1);

    // The detector's mask: any pixel with a non-zero entry is not to be trusted.
    for (const char* path : {"/entry/instrument/detector/pixel_mask",
                             "/entry/instrument/detector/detectorSpecific/pixel_mask"}) {
        if (!link_exists(file, path)) continue;
        id dset(H5Dopen2(file, path, H5P_DEFAULT), H5Dclose);
        id space(H5Dget_space(dset.get()), H5Sclose);
        hsize_t dims[2] = {};
        if (!dset || H5Sget_simple_extent_ndims(space.get()) != 2 || H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2 ||
            dims[0] != static_cast<hsize_t>(d->ny_) || dims[1] != static_cast<hsize_t>(d->nx_)) {
            error = std::string(path) + " of " + master + " does not match the frames";
            return nullptr;
        }
        std::vector<std::uint32_t> mask(static_cast<std::size_t>(d->nx_) * static_cast<std::size_t>(d->ny_));
        if (H5Dread(dset.get(), H5T_NATIVE_UINT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, mask.data()) < 0) {
            error = "cannot read " + std::string(path) + " of " + master;
            return nullptr;
        }
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i] != 0) d->masked_.push_back(static_cast<std::uint32_t>(i));
        break;
    }

    scan_geometry& g = d->geometry_;
    g.pixel_x_m = first_number(file, {"/entry/instrument/detector/x_pixel_size"}, true);
    g.pixel_y_m = first_number(file, {"/entry/instrument/detector/y_pixel_size"}, true);
    g.distance_m = first_number(file, {"/entry/instrument/detector/detector_distance",
                                       "/entry/instrument/detector/distance"}, true);
    g.beam_x = first_number(file, {"/entry/instrument/detector/beam_center_x"});
    g.beam_y = first_number(file, {"/entry/instrument/detector/beam_center_y"});
    g.wavelength_a = first_number(file, {"/entry/instrument/beam/incident_wavelength",
                                         "/entry/instrument/monochromator/wavelength"});
    g.count_cutoff = first_number(file, {"/entry/instrument/detector/saturation_value",
                                         "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff"});
    g.exposure_s = first_number(file, {"/entry/instrument/detector/count_time"});
    for (const char* path : {"/entry/sample/transformations/omega", "/entry/sample/goniometer/omega"}) {
        g.omega = read_numbers(file, path);
        if (!g.omega.empty()) break;
    }
    g.omega_increment = first_number(file, {"/entry/sample/transformations/omega_increment_set",
                                            "/entry/sample/goniometer/omega_range_average",
                                            "/entry/sample/goniometer/omega_increment"});
    if (!g.omega_increment && g.omega.size() >= 2) g.omega_increment = g.omega[1] - g.omega[0];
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

std::int32_t data_set::read_frame(std::int32_t frame, std::span<std::int32_t> image) const
{
    const std::size_t n = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
    if (image.size() != n) return read_status::wrong_size;
    const auto it = std::find_if(parts_.begin(), parts_.end(),
                                 [frame](const part& p) { return frame >= p.first && frame < p.first + p.count; });
    if (it == parts_.end()) return read_status::no_such_frame;
    const part& p = *it;
    const hsize_t offset[3] = {static_cast<hsize_t>(frame - p.first), 0, 0};

    // Kept per thread, so that a reading thread allocates only on its first frame.
    thread_local std::vector<unsigned char> raw, block, narrow;
    std::uint32_t skipped = 0;
    bool fetched = false;
    if (p.raw_chunks) {
        locked lock;
        hsize_t bytes = 0;
        if (H5Dget_chunk_storage_size(p.dset, offset, &bytes) >= 0 && bytes > 0) {
            raw.resize(static_cast<std::size_t>(bytes));
            fetched = H5Dread_chunk(p.dset, H5P_DEFAULT, offset, &skipped, raw.data()) >= 0;
        }
    }
    if (fetched) {
        const std::size_t bytes = n * p.element_size;
        unsigned char* target = reinterpret_cast<unsigned char*>(image.data());
        if (p.element_size != 4) {
            narrow.resize(bytes);
            target = narrow.data();
        }
        if ((skipped & 1u) != 0) {
            // The filter was not applied to this chunk: it holds the plain values.
            if (raw.size() != bytes) return read_status::unreadable;
            std::memcpy(target, raw.data(), bytes);
        } else if (!decode_bitshuffle_lz4(raw, p.element_size, {target, bytes}, block)) {
            return read_status::unreadable;
        }
        const unsigned char* src = narrow.data();
        if (p.element_size == 2) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint16_t u;
                std::memcpy(&u, src + 2 * i, 2);
                image[i] = p.is_signed ? static_cast<std::int16_t>(u) : static_cast<std::int32_t>(u);
            }
        } else if (p.element_size == 1) {
            for (std::size_t i = 0; i < n; ++i)
                image[i] = p.is_signed ? static_cast<std::int8_t>(src[i]) : static_cast<std::int32_t>(src[i]);
        } else if (!p.is_signed) {
            // Unsigned values from 2^31 on read as negative: they lie beyond the signed range.
            for (std::int32_t& v : image) v = (v < 0 || v > overflow_limit) ? untrusted_pixel : v;
            for (std::uint32_t i : masked_) image[i] = untrusted_pixel;
            return read_status::ok;
        }
    } else {
        locked lock;
        id file_space(H5Dget_space(p.dset), H5Sclose);
        const hsize_t count[3] = {1, static_cast<hsize_t>(ny_), static_cast<hsize_t>(nx_)};
        const hsize_t flat = n;
        id memory(H5Screate_simple(1, &flat, nullptr), H5Sclose);
        if (!file_space || !memory ||
            H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr) < 0 ||
            H5Dread(p.dset, H5T_NATIVE_INT32, memory.get(), file_space.get(), H5P_DEFAULT, image.data()) < 0)
            return read_status::unreadable;
    }
    for (std::int32_t& v : image) v = v > overflow_limit ? untrusted_pixel : v;
    for (std::uint32_t i : masked_) image[i] = untrusted_pixel;
    return read_status::ok;
}

}  // namespace qem::frames::hdf5
