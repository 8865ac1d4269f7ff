// CBF reader: the identifying first line, the MIME header of the binary section, the start
// marker, then the byte-offset data decoded straight into the caller's image.
#include "frames/cbf_reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "frames/byte_offset.hpp"
#include "frames/cbf_binary_header.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

constexpr std::size_t record_length = 4096;
constexpr std::string_view data_marker = "\x0C\x1A\x04\xD5";
constexpr std::int32_t largest_size = 32767;
constexpr std::int32_t largest_trusted_value = 2000000000;

class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The leading part of a file, read on demand into one growing buffer.
class file_bytes {
public:
    file_bytes(int fd, std::size_t initial) : fd_(fd) { reserve(initial); }

    // Holds at least `want` bytes afterwards unless the file ends first; false on a read error.
    bool load(std::size_t want)
    {
        if (want > cap_) reserve(std::max(want, 2 * cap_));
        while (len_ < want && !eof_) {
            const ssize_t r = ::read(fd_, data_.get() + len_, cap_ - len_);
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (r == 0) eof_ = true;
            len_ += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Reads to the end of the file.
    bool load_all()
    {
        while (!eof_) {
            if (len_ == cap_) reserve(2 * cap_);
            if (!load(cap_)) return false;
        }
        return true;
    }

    bool at_end() const { return eof_; }
    std::size_t size() const { return len_; }
    const unsigned char* data() const { return data_.get(); }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), len_}; }

private:
    void reserve(std::size_t cap)
    {
        if (cap <= cap_) return;
        auto d = std::make_unique_for_overwrite<unsigned char[]>(cap);
        if (len_) std::memcpy(d.get(), data_.get(), len_);
        data_ = std::move(d);
        cap_ = cap;
    }

    int fd_;
    std::unique_ptr<unsigned char[]> data_;
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_as_cbf(std::string_view s)
{
    constexpr std::string_view magic = "###CBF: ";
    if (s.size() < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i)
        if (upper(s[i]) != magic[i]) return false;
    return true;
}

// The number that starts `text` after blanks, and the unit word after it in mm or Angstrom:
// metres and millimetres for a length, Angstrom for a wavelength; -1 otherwise.
float stated_number(std::string_view text, std::string_view& rest)
{
    const std::string s(text.substr(0, std::min<std::size_t>(text.size(), 64)));
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(v) || !(v > 0)) return -1.0f;
    rest = text.substr(static_cast<std::size_t>(end - s.c_str()));
    return v;
}

std::string_view next_word(std::string_view& text)
{
    const std::size_t a = text.find_first_not_of(" \t");
    if (a == std::string_view::npos) return {};
    const std::size_t b = text.find_first_of(" \t\r\n", a);
    const std::string_view w = text.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
    text = b == std::string_view::npos ? std::string_view() : text.substr(b);
    return w;
}

float pixel_length_mm(std::string_view& text)
{
    const float v = stated_number(text, text);
    if (v < 0) return -1.0f;
    const std::string_view unit = next_word(text);
    if (unit == "m") return 1000.0f * v;
    if (unit == "mm") return v;
    return -1.0f;
}

// A finite angle in degrees that starts `text` after blanks ("15.0000 deg."); false otherwise.
bool stated_angle(std::string_view text, float& angle)
{
    const std::string s(text.substr(0, std::min<std::size_t>(text.size(), 64)));
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(v)) return false;
    std::string_view rest = text.substr(static_cast<std::size_t>(end - s.c_str()));
    const std::string_view unit = next_word(rest);
    if (unit != "deg." && unit != "deg") return false;
    angle = v;
    return true;
}

// "# Pixel_size 172e-6 m x 172e-6 m", "# Wavelength 1.0000 A", "# Detector_distance 0.18 m",
// "# Start_angle 15.0000 deg." and "# Angle_increment 0.1000 deg." of a pixel-array header, in
// the text before the binary section. A frame converted from an HDF5 data set whose master states
// a count cutoff carries the pixels above it as untrusted, and says how many in
// "# Untrusted_above_cutoff 1818 pixels" after "# Count_cutoff 1000 counts".
void read_stated_values(std::string_view text, frame_header& header)
{
    float start_angle = 0.0f, increment = 0.0f, cutoff = -1.0f, above = -1.0f;
    bool has_start = false, has_increment = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] != '#') continue;
        line.remove_prefix(1);
        const std::string_view key = next_word(line);
        if (key == "Pixel_size") {
            const float x = pixel_length_mm(line);
            if (x < 0 || next_word(line) != "x") continue;
            const float y = pixel_length_mm(line);
            if (y < 0) continue;
            header.stated_qx = x;
            header.stated_qy = y;
        } else if (key == "Wavelength") {
            const float w = stated_number(line, line);
            const std::string_view unit = next_word(line);
            if (w > 0 && (unit == "A" || unit.empty())) header.stated_wavelength = w;
        } else if (key == "Detector_distance") {
            const float f = pixel_length_mm(line);
            if (f > 0) header.stated_distance = f;
        } else if (key == "Start_angle") {
            has_start = stated_angle(line, start_angle);
        } else if (key == "Angle_increment") {
            has_increment = stated_angle(line, increment);
        } else if (key == "Count_cutoff") {
            cutoff = stated_number(line, line);
        } else if (key == "Untrusted_above_cutoff") {
            above = stated_number(line, line);
        }
    }
    // The key the user finds in the master file.
    if (cutoff > 0 && above > 0 && above < 1e15f) {
        header.cutoff_key = "saturation_value";
        header.stated_cutoff = cutoff;
        header.above_cutoff = static_cast<std::int64_t>(above);
    }
    if (has_start && has_increment) {
        header.states_rotation = true;
        header.stated_start_angle = start_angle;
        header.stated_oscillation = increment;
    }
}

}  // namespace

std::int32_t read_cbf_frame(std::int32_t debug, std::string_view name, std::span<std::int32_t> image,
                            frame_header& header)
{
    header = frame_header{};
    if constexpr (std::endian::native != std::endian::little && std::endian::native != std::endian::big)
        return frame_status::unreadable;

    const std::string path(rtrim(name));
    // Only a regular file is read: a FIFO or a device would block or never end.
    file_descriptor fd(toolkit::open_regular(path));
    if (fd.get() < 0) return frame_status::unreadable;
    if (debug != 0) toolkit::console_line("RECL: " + std::to_string(record_length / 4));

    // A whole-frame read reads the file in one go; a header-only read just its beginning.
    std::size_t initial = record_length;
    struct stat st;
    if (!image.empty() && ::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        initial = std::max(initial, static_cast<std::size_t>(st.st_size) + 1);
    file_bytes file(fd.get(), initial);
    if (!file.load(record_length) || file.size() == 0) return frame_status::unreadable;

    if (!starts_as_cbf(file.text())) return frame_status::not_this_format;

    cbf_binary_header mime;
    for (;;) {
        const cbf_header_parse r = parse_cbf_binary_header(file.text(), mime);
        if (r == cbf_header_parse::ok) break;
        if (r == cbf_header_parse::invalid || file.at_end()) return frame_status::not_this_format;
        if (!file.load(2 * file.size())) return frame_status::unreadable;
    }

    if (mime.dim_fast < 1 || mime.dim_fast > largest_size || mime.dim_second < 1 || mime.dim_second > largest_size)
        return frame_status::not_this_format;
    header.nx = static_cast<std::int32_t>(mime.dim_fast);
    header.ny = static_cast<std::int32_t>(mime.dim_second);
    read_stated_values(file.text().substr(0, std::min(mime.end, file.text().size())), header);

    std::int32_t status = frame_status::unsupported_variant;
    if (rtrim(mime.byte_order) == "LITTLE_ENDIAN" && mime.encoding == cbf_encoding_binary &&
        mime.compression == cbf_compression_byte_offset)
        status = frame_status::ok;

    if (debug > 0) {
        std::string s(" IER=");
        toolkit::put_i(s, status, 2);
        s += "  BYTEORDER=";
        s += fixed(mime.byte_order, 14);
        s += "  ENCODING=";
        toolkit::put_i(s, mime.encoding, 4);
        s += "  COMPRESSION=";
        toolkit::put_i(s, mime.compression, 4);
        toolkit::console_line("");
        toolkit::console_line(s);
    }
    if (status != frame_status::ok) return status;

    const std::int64_t npix = std::int64_t{header.nx} * header.ny;
    if (static_cast<std::int64_t>(image.size()) < npix) return frame_status::ok;  // header only

    if (!file.load_all()) return frame_status::unreadable;
    const std::size_t marker = file.text().find(data_marker, mime.end);
    if (marker == std::string_view::npos) return frame_status::unreadable;
    const std::size_t data_start = marker + data_marker.size();
    if (debug != 0) {
        toolkit::console_line("fwa-1 address of IMAGE at: ");
        toolkit::console_line("BYTE_IN_FILE: " + std::to_string(data_start));
        toolkit::console_line("REC_IN_FILE: " + std::to_string((data_start - 1) / record_length + 1));
    }

    // Untrusted: values above 2,000,000,000, and of an unsigned 8- or 16-bit element type its
    // largest value (the detector counted nothing there). A pixel-array header's Count_cutoff
    // is no limit of trust: the counts above it are overloads, which OVERLOAD= names.
    std::int32_t ceiling = largest_trusted_value;
    if (mime.unsigned_element_bytes != 0) ceiling = std::min(ceiling, full_value_of(mime.unsigned_element_bytes) - 1);
    const std::span<const unsigned char> data(file.data() + data_start, file.size() - data_start);
    const byte_offset_decoded d =
        byte_offset_decode(data, image.first(static_cast<std::size_t>(npix)), ceiling, untrusted_pixel);
    if (static_cast<std::int64_t>(d.pixels) < npix) return frame_status::unreadable;
    return frame_status::ok;
}

}  // namespace qem::frames
