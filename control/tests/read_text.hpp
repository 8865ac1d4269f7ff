// Test support: reads a text as a complete QEM.INP through both passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "control/parser.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::control {

// Reads `text` as QEM.INP through both passes, without (read_text) or with (complete_text)
// the completion; returns the message lines of a fatal error, or none.
struct read_outcome {
    job_parameter_set set;
    std::vector<std::string> error;
    std::optional<std::string> library;
};

inline read_outcome read_text(const std::string& text, bool complete = false)
{
    qem::testing::temp_dir dir;
    dir.write("QEM.INP", text);
    std::string path = (dir / "QEM.INP").string();
    keyword_counts counts;
    EXPECT_EQ(count_repeatable_keywords(path, counts), 0);
    for (auto* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                    &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                    &counts.spot_range, &counts.exclude_data_range})
        *c = std::max(*c, 1);
    read_outcome r;
    qem::frames::data_plugin plugin;
    try {
        if (complete) {
            parser(path, counts, r.set, plugin);
        } else {
            r.set.capacity = counts;
            read_keywords(path, r.set, plugin);
        }
    } catch (const qem::fatal_error& e) {
        r.error = e.lines();
    }
    r.library = plugin.library;
    return r;
}

inline read_outcome complete_text(const std::string& text) { return read_text(text, true); }

inline const std::string illegal = " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE";


}  // namespace qem::control
