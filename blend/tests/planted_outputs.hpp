// The state that the scaling leaves for the output files and their statistics, planted by
// hand: P222 (50, 60, 70 A), shells to 5.1 and 2.45 A, observations given per set with their observed indices, sorted
// and tabulated as the reading stage and the scaling stage do it. FACTOR is 1 unless set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blend/output_files.hpp"
#include "blend/scaling_stage.hpp"
#include "scaling/correction_grids.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::blend::testing {

// One observation as a test writes it down. The four geom values are copied unchanged into the
// companion words of its record.
struct planted_observation {
    std::int32_t set = 1;  // 1-based
    std::array<std::int32_t, 3> hkl{};
    float i = 0, sigma = 1;
    std::array<float, 4> geom{100.0f, 200.0f, 3.0f, 0.0f};
    float factor = 1.0f;
};

// The member data holds pointers to run, reading and stage of the same object. A copied or moved
// planted_run would still point into the old one, so plant builds it on the heap and hands over a
// unique_ptr.
struct planted_run {
    blend_setup run;
    reading_result reading;
    scaling_stage stage;
    std::vector<std::array<float, 2>> dosefit;
    blend_output_data data;
};

struct planted_output {
    std::string name;
    std::int32_t outcode = 1;
};

// `set_outputs[k]` is the output (1-based) of set k + 1.
inline std::unique_ptr<planted_run> plant(const std::vector<planted_output>& outputs,
                                          const std::vector<std::int32_t>& set_outputs,
                                          const std::vector<planted_observation>& observations)
{
    auto p = std::make_unique<planted_run>();
    blend_setup& run = p->run;
    run.space_group = 16;
    run.cell = {50, 60, 70, 90, 90, 90};
    // The lookup takes the cell and the space group number, so both must be set before this line.
    run.operators = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, run.cell, run.space_group).operators;
    run.wfac1 = 1.5f;
    run.nshell = 2;
    run.shells[0] = 5.1f;
    run.shells[1] = 2.45f;
    for (const planted_output& o : outputs) {
        blend_output_set s;
        s.outname = o.name;
        s.outcode = o.outcode;
        run.outputs.push_back(s);
    }
    for (std::size_t k = 0; k < set_outputs.size(); ++k) {
        blend_input_set s;
        s.inname = "set" + std::to_string(k + 1) + ".hkl";
        s.outidx = set_outputs[k];
        s.mergein = 0;
        s.friedelin = 1;
        run.inputs.push_back(s);
    }

    reading_result& r = p->reading;
    blend_observations& d = r.data;
    // This is the number of companion floats per record. Every record appended below must bring
    // exactly that many, or the words of all later records shift.
    d.obs.companion_words = geometry_words;
    for (std::size_t k = 0; k < set_outputs.size(); ++k) {
        set_result s;
        s.status = 0;
        s.kind = 6;
        s.cell = run.cell;
        s.wavelength = 1.0f;
        // The start of a set is the list length before its first record is added. With 3 and 2
        // observations the starts are 0 and 4, because the end record of the first set takes index
        // 3.
        r.start.push_back(static_cast<std::int32_t>(d.obs.keys.size()));
        for (const planted_observation& o : observations) {
            // The whole list is scanned once for each set, so a test may give observations in any
            // order and each set still becomes one contiguous range. An observation whose set
            // number has no entry in set_outputs is dropped.
            if (o.set != static_cast<std::int32_t>(k + 1)) continue;
            const toolkit::unique_reflection_key key = toolkit::unique_reflection_of(o.hkl, run.operators);
            // The list keeps the unique indices and the word s of the key, narrowed to 16 bits,
            // and not the observed indices themselves.
            d.obs.keys.push_back({static_cast<std::int16_t>(key.h), static_cast<std::int16_t>(key.k),
                                  static_cast<std::int16_t>(key.l), static_cast<std::int16_t>(key.s)});
            d.obs.intensities.push_back(o.i);
            d.obs.sigmas.push_back(o.sigma);
            d.obs.companions.insert(d.obs.companions.end(), o.geom.begin(), o.geom.end());
            d.factor.push_back(o.factor);
            ++s.accepted;
        }
        // An end record closes every set, also an empty one. It needs an entry in each parallel
        // array to keep their lengths equal, but it does not count as accepted.
        d.obs.keys.push_back({scaling::end_record_h, 0, 0, 0});
        d.obs.intensities.push_back(0);
        d.obs.sigmas.push_back(-1);
        d.obs.companions.insert(d.obs.companions.end(), geometry_words, 0.0f);
        d.factor.push_back(1);
        r.sets.push_back(s);
        // The range covers only the accepted observations, so the end record stays last in its
        // set.
        scaling::sort_observation_range(d.obs, r.start.back(), s.accepted);
    }
    d.dcy.assign(d.obs.keys.size(), 0.0f);
    d.misfit.assign(d.obs.keys.size(), 0);
    // The end records are included here: sets of 3 and 2 observations give 7.
    r.nobs = static_cast<std::int32_t>(d.obs.keys.size());
    const scaling::list_census census = scaling::census_of_lists(d.obs.keys, r.start);
    r.nuniq = census.unique_reflections;
    r.maxobs = census.max_observations;
    const toolkit::cell_basis basis = toolkit::standard_basis(toolkit::invert_cell(run.cell).cell);
    // The tables need the number of unique reflections from the census, and the ranges on the next
    // line need the tables, so this order is fixed.
    p->stage.tables = scaling::build_observation_tables(run.operators, basis, d.obs.keys, r.start, r.nuniq);
    p->stage.ranges = scaling::data_set_ranges_of(d.obs, p->stage.tables);
    p->dosefit.assign(set_outputs.size(), {0.0f, 1.0f});

    blend_output_data& out = p->data;
    out.run = &p->run;
    out.sets = p->reading.sets;
    out.tables = &p->stage.tables;
    out.data = &p->reading.data;
    out.ranges = p->stage.ranges;
    out.dosefit = p->dosefit;
    out.date = "16-Dec-2026";
    out.version = "TEST VERSION";
    out.maxobs = r.maxobs;
    return p;
}

}  // namespace qem::blend::testing
