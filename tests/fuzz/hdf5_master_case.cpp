// Builds the HDF5 files of a fuzz case from its text.
#include "tests/fuzz/hdf5_master_case.hpp"

#include <hdf5.h>

#include <array>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

namespace qem::fuzz {
namespace {

// No data set of a case holds more values than this.
constexpr hsize_t most_values = hsize_t{1} << 18;
// The count matches the single digit file_index accepts after "data". Handle arrays have one slot
// more, because slot 0 is the master.
constexpr int data_files = 9;

// Used both to create the files and to name the targets of external links, so the two agree: index
// 3 gives "case_data_000003.h5" in either place.
std::string file_name(int index)
{
    if (index == 0) return hdf5_master_name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "case_data_%06d.h5", index);
    return buf;
}

// 0 for "master", 1..9 for "data1".."data9", -1 otherwise.
int file_index(std::string_view word)
{
    if (word == "master") return 0;
    if (word.size() == 5 && word.substr(0, 4) == "data" && word[4] >= '1' && word[4] <= '9') return word[4] - '0';
    return -1;
}

// The ids returned belong to the library and must not be closed. An unknown name gives -1; "str"
// is also unknown here, because write_item handles it before asking.
hid_t type_of(std::string_view t)
{
    if (t == "i1") return H5T_NATIVE_SCHAR;
    if (t == "u1") return H5T_NATIVE_UCHAR;
    if (t == "i2") return H5T_NATIVE_SHORT;
    if (t == "u2") return H5T_NATIVE_USHORT;
    if (t == "i4") return H5T_NATIVE_INT;
    if (t == "u4") return H5T_NATIVE_UINT;
    if (t == "i8") return H5T_NATIVE_LLONG;
    if (t == "f4") return H5T_NATIVE_FLOAT;
    if (t == "f8") return H5T_NATIVE_DOUBLE;
    return -1;
}

// "AxBxC" as up to three sizes; "0" as none (a scalar). False when malformed or too large.
bool parse_dims(const std::string& text, std::vector<hsize_t>& dims)
{
    dims.clear();
    if (text == "0") return true;
    std::stringstream in(text);
    std::string part;
    hsize_t total = 1;
    while (std::getline(in, part, 'x')) {
        char* end = nullptr;
        const long long v = std::strtoll(part.c_str(), &end, 10);
        // "3x6x8" gives {3, 6, 8}; "3xx8" fails on its empty part, "3x6y" on the unparsed rest,
        // and a fourth size because three are already stored.
        if (part.empty() || *end != '\0' || v < 1 || dims.size() == 3) return false;
        dims.push_back(static_cast<hsize_t>(v));
        total *= static_cast<hsize_t>(v);
        if (total > most_values) return false;
    }
    return !dims.empty();
}

// The result is never empty, so callers may take element 0 or index modulo its size. Empty pieces
// between commas are kept, and strtod later reads them as 0.
std::vector<std::string> split_values(const std::string& text)
{
    std::vector<std::string> v;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) v.push_back(part);
    if (v.empty()) v.emplace_back("0");
    return v;
}

// The caller closes the returned property list.
hid_t intermediate_groups()
{
    const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    return lcpl;
}

// Creates the data set `path` (and the groups on its way) and writes `values` to it whole.
void write_data_set(hid_t file, const std::string& path, hid_t type, hid_t space, hid_t dcpl, hid_t memory_type,
                    const void* values)
{
    const hid_t lcpl = intermediate_groups();
    const hid_t dset = H5Dcreate2(file, path.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT);
    // Creation fails when, for example, the path is already taken by an earlier line; the item is
    // then dropped and the case goes on.
    if (dset >= 0) {
        H5Dwrite(dset, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values);
        H5Dclose(dset);
    }
    H5Pclose(lcpl);
}

void write_numbers(hid_t file, const std::string& path, hid_t type, const std::vector<hsize_t>& dims,
                   const std::vector<std::string>& values, hsize_t chunk_frames, std::string_view filter)
{
    // Starting from 1 gives a scalar, which has no dimensions, its one value.
    hsize_t total = 1;
    for (hsize_t d : dims) total *= d;
    std::vector<double> data(static_cast<std::size_t>(total));
    // Values repeat cyclically: "1,2,3" over 2x2 is stored as 1, 2, 3, 1. Text such as "inf" or
    // "nan" is passed on as such.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::strtod(values[i % values.size()].c_str(), nullptr);
    const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(int(dims.size()), dims.data(), nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // HDF5 filters work only on chunked data sets, so without a chunk size the filter word has no
    // effect.
    if (chunk_frames > 0 && !dims.empty()) {
        std::vector<hsize_t> chunk = dims;
        // A chunk may not exceed a fixed-size dimension, hence the clamp. With 3x6x8 and 2 frames
        // a chunk, the chunks are 2x6x8 and the second is only partly filled.
        chunk[0] = std::min(chunk_frames, dims[0]);
        H5Pset_chunk(dcpl, int(chunk.size()), chunk.data());
        // Filters run in the order they are added, so the bytes are shuffled before deflate
        // compresses them.
        if (filter == "shuffle") H5Pset_shuffle(dcpl);
        if (filter == "gzip" || filter == "shuffle") H5Pset_deflate(dcpl, 1);
    }
    write_data_set(file, path, type, space, dcpl, H5T_NATIVE_DOUBLE, data.data());
    H5Pclose(dcpl);
    H5Sclose(space);
}

hid_t string_type(std::size_t size)
{
    const hid_t t = H5Tcopy(H5T_C_S1);
    // HDF5 refuses a string size of zero. An empty text therefore takes one byte, which is the
    // terminating null of c_str().
    H5Tset_size(t, std::max<std::size_t>(size, 1));
    return t;
}

void write_text(hid_t file, const std::string& path, const std::string& text)
{
    const hid_t type = string_type(text.size());
    const hid_t space = H5Screate(H5S_SCALAR);
    write_data_set(file, path, type, space, H5P_DEFAULT, type, text.c_str());
    H5Sclose(space);
    H5Tclose(type);
}

void write_attribute(hid_t file, const std::string& path, const std::string& name, const std::string& text)
{
    const hid_t object = H5Oopen(file, path.c_str(), H5P_DEFAULT);
    // The object must already exist, so an attribute line has to follow the line that creates its
    // path.
    if (object < 0) return;
    const hid_t type = string_type(text.size());
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
    if (attr >= 0) {
        H5Awrite(attr, type, text.c_str());
        H5Aclose(attr);
    }
    H5Sclose(space);
    H5Tclose(type);
    H5Oclose(object);
}

void write_item(const std::array<hid_t, data_files + 1>& files, const std::string& line)
{
    std::istringstream in(line);
    std::string which, path, kind;
    if (!(in >> which >> path >> kind) || path.empty() || path[0] != '/') return;
    const int index = file_index(which);
    if (index < 0) return;
    const hid_t file = files[static_cast<std::size_t>(index)];
    if (kind == "array" || kind == "stack") {
        std::string type_name, dims_text, values;
        hsize_t chunk = 0;
        std::string filter = "none";
        if (!(in >> type_name >> dims_text)) return;
        // A stack has two more words before its values. For an array, chunk stays 0 and the data
        // set is contiguous.
        if (kind == "stack" && !(in >> chunk >> filter)) return;
        if (!(in >> values)) return;
        std::vector<hsize_t> dims;
        if (!parse_dims(dims_text, dims) || (kind == "stack" && dims.size() != 3)) return;
        // For text the dimensions must parse but are otherwise unused: the first comma-separated
        // piece is written as a scalar.
        if (type_name == "str") {
            write_text(file, path, split_values(values)[0]);
            return;
        }
        const hid_t type = type_of(type_name);
        if (type >= 0) write_numbers(file, path, type, dims, split_values(values), chunk, filter);
    } else if (kind == "attr") {
        std::string name, text;
        if (in >> name >> text) write_attribute(file, path, name, text);
    } else if (kind == "link") {
        std::string target, target_path;
        if (!(in >> target >> target_path)) return;
        const int t = file_index(target);
        if (t < 0) return;  // links only to the files of the case
        const hid_t lcpl = intermediate_groups();
        // The link stores only the file name and path; HDF5 does not check the target here, so
        // dangling links can be made.
        H5Lcreate_external(file_name(t).c_str(), target_path.c_str(), file, path.c_str(), lcpl, H5P_DEFAULT);
        H5Pclose(lcpl);
    }
}

}  // namespace

void write_hdf5_case(const std::string& text)
{
    // The library converts the case's values to the types it names, with no trap of ours in the way.
    const int traps = fegetexcept();
    fedisableexcept(FE_ALL_EXCEPT);
    // Malformed items make library calls fail as a matter of course, and their error stacks would
    // otherwise be printed for each case.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::array<hid_t, data_files + 1> files{};
    // All files are made anew before the first line is handled, so no data of the previous case
    // can be reached through a link.
    for (int i = 0; i <= data_files; ++i) {
        std::remove(file_name(i).c_str());
        files[static_cast<std::size_t>(i)] = H5Fcreate(file_name(i).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#' && files[0] >= 0) write_item(files, line);
    // Closing completes the files on disk before the caller opens them for reading.
    for (hid_t f : files)
        if (f >= 0) H5Fclose(f);
    // Flags raised during conversion are cleared before the traps return, since a flag still set
    // can trigger a trap once it is enabled.
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(traps);
}

}  // namespace qem::fuzz
