// Reads the reference tables of the zero-dose numerics (tools/gen_zero_dose_oracle.py): one case
// per line, blank-separated numbers, '#' lines skipped.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qem::blend::testing {

// One line of a table: an optional leading word, then the numbers, read in order with next().
struct oracle_row {
    std::string word;
    std::vector<double> values;
    std::size_t pos = 0;

    double next() { return pos < values.size() ? values[pos++] : 0.0; }
    float next_float() { return static_cast<float>(next()); }
    int next_int() { return static_cast<int>(next()); }
    std::vector<float> floats(std::size_t n)
    {
        std::vector<float> out(n);
        for (float& v : out) v = next_float();
        return out;
    }
    std::vector<double> doubles(std::size_t n)
    {
        std::vector<double> out(n);
        for (double& v : out) v = next();
        return out;
    }
    bool used_up() const { return pos == values.size(); }
};

// The rows of table `name` in the test data; with `worded`, the first field of each row is a word.
inline std::vector<oracle_row> read_oracle(const std::string& name, bool worded = false)
{
    std::vector<oracle_row> rows;
    std::ifstream in(std::string(QEM_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        oracle_row row;
        if (worded) fields >> row.word;
        for (double v; fields >> v;) row.values.push_back(v);
        rows.push_back(std::move(row));
    }
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

}  // namespace qem::blend::testing
