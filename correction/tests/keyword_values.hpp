// The numbers a text file gives after a keyword, for the tests that read the step's files and
// the generator's truth.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qem::correction::testing {

// The numbers after the first occurrence of `keyword` in a text file, up to the first word that
// is not one; empty when no line holds the keyword.
inline std::vector<double> values_after(const std::filesystem::path& path, const std::string& keyword)
{
    std::ifstream in(path);
    std::vector<double> out;
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(keyword);
        if (at == std::string::npos) continue;
        std::istringstream s(line.substr(at + keyword.size()));
        for (double v; s >> v;) out.push_back(v);
        break;
    }
    return out;
}

}  // namespace qem::correction::testing
