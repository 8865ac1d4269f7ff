// What the pipeline tests share: reflections keyed by their unique indices, and the true
// intensities of a simulated data set (the table of TRUTH.TXT after its "#    h" heading).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"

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

}  // namespace qem::testing
