// Test support for the reflection-file generator: VIVOVADOD.HKL read back by the rules of the
// correction step's reader (keyword header, blank-separated and 128-column records), and the
// truth file. Written apart from the generator, so that its conventions are checked, not copied.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace qem::generator::testing {

struct hkl_record {
    std::array<int, 3> hkl{};
    double iobs = 0, sigma = 0, xcal = 0, ycal = 0, zcal = 0, rlp = 0, peak = 0;
    int corr = 0;
    long long maxc = 0;
    double xobs = 0, yobs = 0, zobs = 0, alf0 = 0, bet0 = 0, alf1 = 0, bet1 = 0, psi = 0;
    int iseg = 1;
};

struct hkl_file {
    std::vector<std::string> header;  // line 1 to "!END_OF_HEADER"
    // The keyword values found the way the correction step finds them: a keyword counts only
    // after a blank or the blanked first character, before a second "!"; every "=" must belong
    // to a keyword. Texts keep their words; numbers are taken as written.
    std::multimap<std::string, std::vector<std::string>> keywords;
    std::vector<std::string> problems;  // lines the correction step would refuse, with the reason
    std::vector<std::string> lines;     // the data lines
    std::vector<hkl_record> records;
    std::vector<std::string> bad_records;  // data lines that do not read in the header's item count
    bool ended = false;                    // "!END_OF_DATA" was found
    double number(const std::string& key, std::size_t i = 0) const;
};

hkl_file read_hkl(const std::string& text);

struct truth_observation {
    int record = 0;
    std::array<int, 3> hkl{};
    double intensity = 0, decay = 0, modulation = 0, absorption = 0, physical = 0, peak = 0;
    double expected = 0, sigma = 0, iobs = 0, s = 0, zeta = 0;
    int segment = 0;
    bool outlier = false, overloaded = false, filtered = false, removed = false;
};

struct truth_unique {
    std::array<int, 3> hkl{};
    double intensity = 0, s = 0;
    int observations = 0;
    bool removed = false;
    double reference = 0, reference_sigma = 0;
};

struct reflection_truth {
    std::multimap<std::string, std::vector<std::string>> items;
    std::vector<truth_observation> observations;
    std::vector<truth_unique> unique;
    double number(const std::string& key, std::size_t i = 0) const;
};

reflection_truth read_reflection_truth(const std::string& text);

// The lines of a text, without line ends.
std::vector<std::string> text_lines(const std::string& text);

}  // namespace qem::generator::testing
