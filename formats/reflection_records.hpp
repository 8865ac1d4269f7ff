// The text reflection files that the companion programs read: their type words, the rules that
// skip header lines and end the data, the leading numbers of a data line, and the conversion of
// a mean intensity and an anomalous difference into the two Friedel mates.
//
// Layouts, one reflection per line in free format (blanks or commas between numbers):
//   QEM_ASCII  h k l IOBS SIGMA ...          (header lines begin with "!", see the header reader)
//   NORMAL     h k l IOBS [SIGMA ...]        (OLDHKL is read identically)
//   ANOMAL     h k l I(+) SIGMA(+) I(-) SIGMA(-) and four further numbers
//   UNIQUE     h k l I SIGMA(I) DELTA_I SIGMA(DELTA_I)
// Every type but QEM_ASCII ends its data at a line with h = 10000.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/reflection_file_header.hpp"

namespace qem::formats {

enum class reflection_file_type { qem_ascii, direct, normal, oldhkl, anomal, unique };

// The type named by a type word, compared exactly (case matters, trailing blanks ignored);
// nullopt for any other word.
std::optional<reflection_file_type> parse_file_type(std::string_view word);
std::string_view type_word(reflection_file_type type);

// Intensity pairs that lead a data line: 2 for ANOMAL and UNIQUE, else 1.
int intensity_pairs(reflection_file_type type);

// Text records are read as at most this many characters; the rest of a longer line is dropped.
inline constexpr std::size_t text_record_length = 512;

using record_status = line_status;

// Reads the next line of `f` (without its line end and a trailing carriage return) into `line`,
// cut to text_record_length characters.
record_status read_text_record(std::FILE* f, std::string& line);

// How the export program's reader takes a line: "!END_OF_DATA" within the first 14
// characters ends the data, any other "!" within the first four characters marks a header or
// comment line.
enum class line_kind { data, comment, end_of_data };
line_kind classify_leading_line(std::string_view line);

// Whether the rest of `f` holds the "!END_OF_DATA" line that every complete QEM_ASCII file ends
// with; a file cut short lacks it.
bool rest_has_end_of_data(std::FILE* f);

// h = 10000 ends the data of every type but QEM_ASCII.
inline bool ends_data(reflection_file_type type, std::int32_t h)
{
    return type != reflection_file_type::qem_ascii && h == 10000;
}

// h, k, l and the leading intensity pairs of a data line; further numbers are not read.
struct leading_numbers {
    std::array<std::int32_t, 3> hkl{};
    std::array<float, 4> values{};  // I1, sigma1, and for two pairs I2, sigma2
};

// too_few: the line ends before all numbers were read (a short line is never completed from
// the line before); unreadable: a number is no integer (h, k, l) or no real.
enum class number_status { ok, too_few, unreadable };
number_status read_leading_numbers(std::string_view line, int pairs, leading_numbers& out);

// The leading numbers of a data line of `type`: h, k, l and its intensity pairs. A NORMAL or
// OLDHKL line of h, k, l and IOBS alone gets the SIGMA of derived_sigma.
number_status read_record_numbers(std::string_view line, reflection_file_type type, leading_numbers& out);

// SIGMA of a NORMAL or OLDHKL line that gives IOBS without it: the larger of 1 and IOBS/10.
float derived_sigma(float iobs);

// The next free-format token of `text` from position `pos` on (blanks, tabs and commas
// separate tokens); empty when none is left. `pos` moves past the token.
std::string_view next_free_token(std::string_view text, std::size_t& pos);

// The number of free-format tokens of `text`; the first out.size() of them are stored in `out`.
std::size_t free_tokens(std::string_view text, std::span<std::string_view> out);

// `count` free-format numbers from `text` (integers or reals by the type of `out`); the
// values read before a missing or bad one are kept.
number_status read_free_values(std::string_view text, std::int32_t* out, int count);
number_status read_free_values(std::string_view text, float* out, int count);

// The two Friedel mates of a UNIQUE record: mean intensity `i` with `sigma`, anomalous
// difference `di` = I(+) - I(-) with `sigma_di`; `centric` > 0 for a centric reflection. A
// mate with sigma <= 0 is absent; an acentric record with sigma_di = 0 gives neither.
struct friedel_pair {
    float i_plus = 0, sigma_plus = -1;
    float i_minus = 0, sigma_minus = -1;
};
friedel_pair friedel_pair_of(std::int32_t centric, float i, float sigma, float di, float sigma_di);

// Whether an intensity and its standard deviation can be a measurement: both finite, neither
// beyond what the scaling can square and sum (1e12), and a positive sigma not tiny beside the
// intensity (I/sigma up to 1e6). A sigma not above 0 passes: it marks an observation that the
// readers leave out by their own rule.
bool usable_measurement(float intensity, float sigma);

// A standard deviation that can weight an observation: positive, with sigma^2 and 1/sigma^2
// both normal single-precision numbers, so that no variance or weight formed from it overflows
// or vanishes. An observation with any other SIGMA is not used.
bool usable_sigma(float sigma);

// An observation that can be scaled and merged: its SIGMA usable, and intensity and SIGMA a
// measurement, so that no sum of weighted intensities overflows. Any other observation is not
// used, as one without SIGMA.
bool usable_observation(float intensity, float sigma);

}  // namespace qem::formats
