// Test support of the statistics tables: observation lists planted from a description of
// unique reflections and their observations, and the report read back line by line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/observation_lists.hpp"

namespace qem::scaling::testing {

struct planted_observation {
    std::int16_t sign = 1;  // operator number, negative for a Friedel mate
    float intensity = 0, sigma = 1, g = 1;
    float image = 1;        // third companion word
};

struct planted_reflection {
    std::int16_t h = 0, k = 0, l = 0, type = 0;
    float ss = 0;
    std::vector<std::vector<planted_observation>> lists;  // observations of each list
};

struct planted_lists {
    observation_arrays obs;
    observation_tables tables;
    std::vector<float> g, sigmas;  // correction factor and final sigma per position
};

// Lays the lists out one after the other, each closed by an end record, with the tables of
// observation_lists.hpp. Reflections must come in ascending (h, k, l).
inline planted_lists plant(const std::vector<planted_reflection>& reflections, std::int32_t lists)
{
    planted_lists out;
    out.obs.companion_words = 7;
    out.tables.lists = lists;
    const std::size_t nu = reflections.size();
    out.tables.runs.assign(2 * std::size_t(lists) * nu, 0);
    for (const auto& r : reflections) {
        out.tables.unique.push_back({r.h, r.k, r.l, r.type});
        out.tables.ss.push_back(r.ss);
    }
    const auto push = [&](hkl_record key, float intensity, float sigma, float g, float image) {
        out.obs.keys.push_back(key);
        out.obs.intensities.push_back(intensity);
        out.obs.sigmas.push_back(sigma);
        out.g.push_back(g);
        out.sigmas.push_back(sigma);
        for (int w = 0; w < 7; ++w) out.obs.companions.push_back(w == 2 ? image : 0.0f);
    };
    for (std::int32_t k = 0; k < lists; ++k) {
        for (std::size_t u = 0; u < nu; ++u) {
            const auto& r = reflections[u];
            const std::size_t row = 2 * std::size_t(lists) * u;
            out.tables.runs[row + std::size_t(lists + k)] = std::int32_t(out.obs.keys.size());
            if (std::size_t(k) >= r.lists.size()) continue;
            out.tables.runs[row + std::size_t(k)] = std::int32_t(r.lists[std::size_t(k)].size());
            for (const auto& o : r.lists[std::size_t(k)])
                push({r.h, r.k, r.l, o.sign}, o.intensity, o.sigma, o.g, o.image);
        }
        push({end_record_h, 0, 0, 0}, 0.0f, -1.0f, 1.0f, 0.0f);
    }
    return out;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fields of a fixed-column line of the given widths, as numbers.
inline std::vector<double> fields(const std::string& line, const std::vector<int>& widths)
{
    std::vector<double> out;
    std::size_t at = 0;
    for (int w : widths) {
        out.push_back(std::stod(line.substr(at, std::size_t(w))));
        at += std::size_t(w);
    }
    return out;
}

}  // namespace qem::scaling::testing
