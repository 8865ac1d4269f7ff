// VIVOVADOD.HKL, the integrated reflections that the integration step writes and the
// correction step reads: a keyword header describing the experiment, one data line per
// observation and "!END_OF_DATA".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/atomic_file.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::formats {

inline constexpr std::string_view vivovadod_hkl_name = "VIVOVADOD.HKL";

// A real that the header read has not given.
inline constexpr float vivovadod_hkl_unset = 3.4028235e38f;

// Characters of a header line that are interpreted, and the width of the frame-name template.
inline constexpr std::size_t vivovadod_hkl_line_length = 512;

// The largest frame number that the frame columns of the reflection files hold (ZD in F9.1).
inline constexpr std::int32_t largest_frame_number = 9999999;

// The header: the experiment under which the reflections were integrated.
struct vivovadod_hkl_header {
    std::string date;     // DD-Mon-YYYY; written, not read back
    std::string version;  // written without trailing blanks; not read back
    // Written without trailing blanks; read back blank-padded to 512 characters.
    std::string name_template;
    // Rotation, wavelength, beam, space group, cell and axes, detector and its segments. The
    // beam S0 is written as a unit vector and read back as written; a space group 0 is
    // written as 1; read back, the rotation axis is a unit vector and the detector and segment
    // frames are orthonormal. The segment lines are written only when there are several.
    toolkit::diffraction_parameters geometry;
    float beam_divergence_esd = 0;   // degrees
    float reflecting_range_esd = 0;  // degrees
    bool profile_fitting = true;
    float minpk = 0;   // percent; written, read and discarded
    float cut = 2.0f;  // the profile cut-off
    // a and b of SIGMA^2 = a * (variance from counting statistics + b * I^2).
    std::array<float, 2> variance_model{4.0f, 0.0001f};
    float maxgap = 0;                    // MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS=; written, read and discarded
    std::string detector;                // its first 50 characters are written; read back as 80
    std::int32_t items_per_record = 21;  // 19, 20 or 21; read back as 0 when the header lacks it
};

// One data line as the integration step forms it, in the precision of its sums.
struct vivovadod_hkl_observation {
    std::int32_t h = 0, k = 0, l = 0;
    double iobs = 0, sigma = 0;
    double xcal = 0, ycal = 0, zcal = 0;  // predicted position: pixels, pixels, frames
    double rlp = 0;                       // inverse Lorentz-polarization factor
    double peak = 0;                      // percent of the reflection recorded
    std::int32_t corr = 0;                // 100 * correlation of observed and expected profile
    std::int64_t maxc = 0;                // largest pixel value
    double xobs = 0, yobs = 0, zobs = 0;  // observed centroid; all 0 when it is not defined
    double alf0 = 0, bet0 = 0;            // azimuth and polar angle of the incident beam (degrees)
    double alf1 = 0, bet1 = 0;            // the same of the diffracted beam
    double psi = 0;                       // degrees
    std::int32_t segment = 0;
};

// One data line as read back: the free format of 19, 20 or 21 items, or the 128-character
// fixed-column form.
struct vivovadod_hkl_record {
    std::int32_t h = 0, k = 0, l = 0;
    float iobs = 0, sigma = 0;
    float xcal = 0, ycal = 0, zcal = 0;
    float rlp = 0, peak = 0;
    std::int32_t corr = 0, maxc = 0;
    float xobs = 0, yobs = 0, zobs = 0;
    float alf0 = 0, bet0 = 0, alf1 = 0, bet1 = 0;
    float psi = 0;          // 0 with 19 items and in the fixed-column form
    std::int32_t iseg = 1;  // 1 with fewer than 21 items and in the fixed-column form
};

// The header lines, each ending in a newline. A beam of no positive length throws
// fatal_error " !!! ERROR !!! CANNOT READ XPARM.QEM".
std::string format_vivovadod_hkl_header(const vivovadod_hkl_header& header);

// The 21 items separated by single blanks, with one blank before the first and after the last.
// Every item is formatted by its descriptor of (3I7,2ES11.3,3F10.1,2F10.5,I5,I11,3F10.1,
// 5F8.2,I5); an item that does not fit is written in as many columns as it needs, and one that
// fills its columns still has its blank before it.
std::string format_vivovadod_hkl_line(const vivovadod_hkl_observation& o);

// Writes the file under a temporary name: the header first, then the data lines, and on
// commit "!END_OF_DATA" and the rename. Until the commit an older file of the name stays as it
// was; an abandoned writer removes its temporary file.
class vivovadod_hkl_writer {
public:
    // Formats the header (its fatal_error comes before anything is created) and opens the
    // temporary file; ok() tells whether that worked.
    vivovadod_hkl_writer(const std::string& path, const vivovadod_hkl_header& header);

    bool ok() const { return file_.ok(); }
    // False once a write has failed.
    bool append(const vivovadod_hkl_observation& o);
    bool commit();

private:
    std::string block_;
    toolkit::atomic_output_file file_;
};

// Reads the header from the start of the open file `f` for a detector of `segment_count`
// segments, checks it and returns it; on return the file stands after the "!END_OF_HEADER"
// line. A header that is cut short, malformed or incomplete is written to the report and
// standard output and ends the step (fatal_error).
vivovadod_hkl_header read_vivovadod_hkl_header(std::FILE* f, toolkit::report_sink& report, std::int32_t segment_count);

// Parses one data line; false for a line that is no record of `items_per_record` items (any
// count but 20 and 21 means 19).
bool parse_vivovadod_hkl_record(std::string_view line, std::int32_t items_per_record, vivovadod_hkl_record& r);

// The data lines of the file, read afresh after its header.
class vivovadod_hkl_data_lines {
public:
    explicit vivovadod_hkl_data_lines(const std::string& path);

    bool ok() const { return file_ != nullptr; }
    // Skips the header; false when the file ends or fails before "!END_OF_HEADER".
    bool skip_header();

    enum class status { line, end, read_error };
    // The next data line; `end` at "!END_OF_DATA" or at the end of the file.
    status next(std::string& line);
    // After `end`: whether the data ended at "!END_OF_DATA" rather than with the file.
    bool ended_by_end_line() const { return end_line_; }

private:
    struct closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, closer> file_;
    bool end_line_ = false;
};

}  // namespace qem::formats
