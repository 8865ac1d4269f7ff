// What the pipeline tests share: reflections keyed by their unique indices, the true
// intensities of a simulated data set (the table of TRUTH.TXT after its "#    h" heading) and
// the merged intensities of a reflection file.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::testing {

using hkl_key = std::tuple<int, int, int>;

inline hkl_key unique_key(int h, int k, int l, const std::vector<toolkit::symmetry_operator_record>& ops)
{
    const toolkit::unique_reflection_key u = toolkit::unique_reflection_of({h, k, l}, ops);
    return {u.h, u.k, u.l};
}

inline std::map<hkl_key, double> read_truth(const std::filesystem::path& path,
                                            const std::vector<toolkit::symmetry_operator_record>& ops)
{
    std::map<hkl_key, double> truth;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.rfind("#    h", 0) != 0) {
    }
    while (std::getline(in, line)) {
        std::istringstream v(line);
        int h = 0, k = 0, l = 0;
        double intensity = 0;
        if (v >> h >> k >> l >> intensity) truth[unique_key(h, k, l, ops)] = intensity;
    }
    return truth;
}

// The symmetry of a reflection file (from its header) and the inverse-variance means of its
// usable observations by unique reflection.
struct reflection_file {
    std::vector<toolkit::symmetry_operator_record> operators;
    std::map<hkl_key, double> merged;  // inverse-variance means of the usable observations
};

inline reflection_file read_merged(const std::filesystem::path& path)
{
    reflection_file f;
    std::ifstream in(path);
    std::string line;
    int space_group = 0;
    toolkit::cell_constants cell{};
    while (std::getline(in, line) && line.rfind("!END_OF_HEADER", 0) != 0) {
        if (line.rfind("!SPACE_GROUP_NUMBER=", 0) == 0) space_group = std::stoi(line.substr(20));
        if (line.rfind("!UNIT_CELL_CONSTANTS=", 0) == 0) {
            std::istringstream v(line.substr(21));
            for (float& c : cell) v >> c;
        }
    }
    f.operators = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, cell, space_group).operators;
    std::map<hkl_key, std::pair<double, double>> sums;
    while (std::getline(in, line) && line.rfind("!END_OF_DATA", 0) != 0) {
        std::istringstream v(line);
        int h = 0, k = 0, l = 0;
        double i = 0, sigma = 0;
        v >> h >> k >> l >> i >> sigma;
        if (!(sigma > 0)) continue;
        auto& s = sums[unique_key(h, k, l, f.operators)];
        s.first += i / (sigma * sigma);
        s.second += 1 / (sigma * sigma);
    }
    for (const auto& [key, s] : sums) f.merged[key] = s.first / s.second;
    return f;
}

// The merged intensities of a file beside the true ones, for the unique reflections both hold.
struct paired_intensities {
    std::vector<double> measured, expected;
};

inline paired_intensities pair_with_truth(const reflection_file& f, const std::map<hkl_key, double>& truth)
{
    paired_intensities p;
    for (const auto& [key, i] : f.merged) {
        const auto t = truth.find(key);
        if (t == truth.end()) continue;
        p.measured.push_back(i);
        p.expected.push_back(t->second);
    }
    return p;
}

}  // namespace qem::testing
