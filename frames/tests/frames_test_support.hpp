// Helpers of the frame tests: temporary directories, files as byte strings, and CBFlib as the
// independent reader and writer of CBF files.
#pragma once

#include <cbf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qem::frames::testing {

// A fresh directory, removed with everything in it at the end of the test.
class temp_dir {
public:
    temp_dir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "qem_frames_XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Works in a directory for the duration of a test (the frame lookup tests "stop" there).
class working_directory {
public:
    explicit working_directory(const std::filesystem::path& dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~working_directory()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

private:
    std::filesystem::path old_;
};

// Sets an environment variable for the duration of a test.
class environment_variable {
public:
    environment_variable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* v = std::getenv(name)) old_ = v, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~environment_variable()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    environment_variable(const environment_variable&) = delete;
    environment_variable& operator=(const environment_variable&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// What an independent reader gives for a file, as our readers must give it: the largest value
// of the file's unsigned pixel field (`full`; 0 for none) is no count, it reads -3.
inline std::vector<std::int32_t> with_full_untrusted(std::vector<std::int32_t> pixels, std::int32_t full)
{
    for (std::int32_t& v : pixels)
        if (full != 0 && v == full) v = -3;
    return pixels;
}

// A detector-like frame: mostly small counts, a few strong spots, some masked pixels.
inline std::vector<std::int32_t> synthetic_frame(int nx, int ny, unsigned seed)
{
    std::mt19937 rng(seed);
    std::poisson_distribution<int> background(4.0);
    std::vector<std::int32_t> f(static_cast<std::size_t>(nx) * ny);
    for (auto& v : f) v = background(rng);
    std::uniform_int_distribution<int> px(0, nx - 1), py(0, ny - 1), peak(1000, 1000000);
    for (int s = 0; s < (nx * ny) / 2000 + 1; ++s) {
        const int x0 = px(rng), y0 = py(rng), h = peak(rng);
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int x = x0 + dx, y = y0 + dy;
                if (x >= 0 && x < nx && y >= 0 && y < ny) f[static_cast<std::size_t>(y) * nx + x] += h >> (2 * (std::abs(dx) + std::abs(dy)));
            }
    }
    for (int s = 0; s < 20 && s < nx * ny; ++s) f[static_cast<std::size_t>(px(rng)) + static_cast<std::size_t>(py(rng)) * nx] = -1;
    return f;
}

// The pixels of a CBF file as CBFlib reads them.
struct cbflib_image {
    int status = -1;  // 0 when CBFlib read the file
    std::size_t nx = 0, ny = 0;
    std::vector<std::int32_t> pixels;
};

inline cbflib_image cbflib_read(const std::string& path)
{
    cbflib_image r;
    cbf_handle h = nullptr;
    if (cbf_make_handle(&h)) return r;
    FILE* f = std::fopen(path.c_str(), "rb");
    int e = f ? cbf_read_file(h, f, MSG_DIGEST) : 1;  // CBFlib closes the file with the handle
    if (!e) e = cbf_rewind_datablock(h);
    if (!e) e = cbf_find_category(h, "array_data");
    if (!e) e = cbf_find_column(h, "data");
    unsigned int compression = 0;
    int id = 0, elsigned = 0, elunsigned = 0, minel = 0, maxel = 0;
    std::size_t elsize = 0, nelem = 0, dimfast = 0, dimmid = 0, dimslow = 0, padding = 0;
    const char* byteorder = nullptr;
    if (!e)
        e = cbf_get_integerarrayparameters_wdims_fs(h, &compression, &id, &elsize, &elsigned, &elunsigned, &nelem, &minel,
                                                    &maxel, &byteorder, &dimfast, &dimmid, &dimslow, &padding);
    if (!e) {
        r.pixels.resize(nelem);
        std::size_t nread = 0;
        e = cbf_get_integerarray(h, &id, r.pixels.data(), sizeof(std::int32_t), 1, nelem, &nread);
        if (!e && nread != nelem) e = 1;
    }
    cbf_free_handle(h);
    if (!e) {
        r.status = 0;
        r.nx = dimfast;
        r.ny = dimmid;
    }
    return r;
}

// Writes a byte-offset CBF file with CBFlib (CIF with MIME headers, padded as detectors do).
inline int cbflib_write(const std::string& path, const std::vector<std::int32_t>& pixels, std::size_t nx,
                        std::size_t ny)
{
    cbf_handle h = nullptr;
    if (cbf_make_handle(&h)) return 1;
    int e = cbf_new_datablock(h, "image_1");
    if (!e) e = cbf_new_category(h, "array_data");
    if (!e) e = cbf_new_column(h, "data");
    if (!e)
        e = cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, const_cast<std::int32_t*>(pixels.data()),
                                          sizeof(std::int32_t), 1, pixels.size(), "little_endian", nx, ny, 0, 4095);
    FILE* f = e ? nullptr : std::fopen(path.c_str(), "w+b");  // closed by CBFlib
    if (!e && !f) e = 1;
    if (!e) e = cbf_write_file(h, f, 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0);
    cbf_free_handle(h);
    return e;
}

}  // namespace qem::frames::testing
