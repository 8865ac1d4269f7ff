// Test support: a generated data set with the detector tables that qem_par's detector steps
// make of its frames, the true geometry, and the strong-reflection pass of a batch run as the
// batch processor runs it, one image group per thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/geometry_file.hpp"
#include "integration/image_groups.hpp"
#include "integration/strong_reflection_merge.hpp"
#include "integration/strong_reflections.hpp"
#include "integration/tests/generated_batch.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::testing {

// The tables that the detector steps make of a generated data set, and everything the
// strong-reflection search of one batch reads, with the true geometry.
struct strong_batch {
    temp_dir dir{true};
    generated_truth truth;
    qem::toolkit::diffraction_parameters parameters;
    qem::toolkit::refinement_geometry geometry;
    qem::frames::data_plugin plugin;
    qem::integration::integration_tables tables;
    qem::pixels::background_summary background;
    qem::integration::frame_source source;
    qem::integration::strong_search_setup setup;
    std::vector<qem::integration::frame_range> excluded;
    std::vector<qem::integration::fixed_scale_range> fixed;
    std::string problem;  // why the set-up failed; empty when ready
    qem::toolkit::cell_basis reciprocal_basis{};  // a*, b*, c* at spindle angle 0 (1/Angstrom)

    explicit strong_batch(const std::string& simulation)
    {
        const std::string simulator = built_program("qem_simulate");
        const std::string qem_par = built_program("qem_par");
        if (!std::filesystem::exists(simulator) || !std::filesystem::exists(qem_par)) {
            problem = "the data generator or qem_par is not built";
            return;
        }
        const run_result sim = run_program(dir.path(), simulator, simulation);
        if (sim.status != 0) {
            problem = sim.output;
            return;
        }
        truth = read_generated_truth(dir / "TRUTH.TXT");
        parameters = true_parameters(truth);
        if (!qem::formats::write_geometry_file((dir / "XPARM.QEM").string(), parameters, "XPARM.QEM")) {
            problem = "cannot write XPARM.QEM";
            return;
        }
        std::ofstream(dir / "QEM.INP", std::ios::app) << "JOB= RIRERA INIT ZARUZO\n";
        const run_result run = run_program(dir.path(), qem_par);
        if (run.status != 0) {
            problem = run.output;
            return;
        }
        problem =
            qem::integration::load_detector_tables(plugin, "SCRATCH2_0101.tmp", parameters.nx, parameters.ny, tables);
        if (!problem.empty()) return;
        qem::pixels::summarise_background(tables.trusted, parameters.nx, parameters.ny, true, background);

        // The orientation and reciprocal constants of the true cell axes.
        const qem::toolkit::cell_basis& d = parameters.cell_axes;
        const qem::toolkit::vec3 a = {d[0], d[1], d[2]}, b = {d[3], d[4], d[5]}, c = {d[6], d[7], d[8]};
        const qem::toolkit::vec3 bc = qem::toolkit::cross(b, c), ca = qem::toolkit::cross(c, a),
                                 ab = qem::toolkit::cross(a, b);
        const float volume = qem::toolkit::dot(a, bc);
        qem::toolkit::cell_basis recip{};
        for (std::size_t i = 0; i < 3; ++i) {
            recip[i] = bc[i] / volume;
            recip[3 + i] = ca[i] / volume;
            recip[6 + i] = ab[i] / volume;
        }
        const qem::toolkit::constrained_orientation o =
            qem::toolkit::constrained_reciprocal_cell(qem::toolkit::crystal_system::triclinic, recip);
        geometry = {parameters, o.rotation, o.cell};
        reciprocal_basis = recip;

        source = {&plugin, "frame_?????.cbf", "CBF       ", nullptr, parameters.nx, parameters.ny};
        setup.source = &source;
        setup.nbx = setup.nby = 3;
        setup.background_pixel = 6.0f;
        setup.signal_pixel = 3.0f;
        setup.maximum_position_error = 3.0f;
        setup.minimum_zeta = 0.05f;
        setup.geometry = &geometry;
        setup.phi1 = parameters.starting_angle + static_cast<float>(1 - parameters.starting_frame) * parameters.oscillation_range;
        setup.tables = &tables;
        setup.background = &background;
        setup.first_frame = 1;
    }

    std::vector<qem::integration::group_files> files(std::size_t groups) const
    {
        std::vector<qem::integration::group_files> f;
        for (std::size_t g = 1; g <= groups; ++g) {
            char number[8];
            std::snprintf(number, sizeof number, "01%02zu", g);
            f.push_back({std::string("SCRATCH1_") + number + ".tmp", std::string("SCRATCH2_") + number + ".tmp"});
        }
        return f;
    }

    struct pass {
        qem::integration::batch_image_statistics statistics;
        std::vector<std::int32_t> status;
        std::vector<qem::integration::group_files> files;
        std::vector<qem::integration::image_group> groups;
    };

    // The strong-reflection pass over images 1..ni in groups for `ncpu` processors, run as the
    // batch processor runs it: one group per thread, groups handed out one at a time.
    pass run(std::int32_t ni, std::int32_t ncpu)
    {
        setup.excluded = excluded;
        setup.fixed_scale = fixed;
        pass p{qem::integration::batch_image_statistics(ni), {}, {}, qem::integration::image_groups(ni, ncpu)};
        p.files = files(p.groups.size());
        p.status.assign(p.groups.size(), -999);
        std::vector<qem::integration::strong_search_workspace> work(p.groups.size());
        const qem::threads::thread_count_scope threads(static_cast<int>(p.groups.size()));
        qem::integration::for_each_group(static_cast<std::int32_t>(p.groups.size()), [&](std::int32_t g) {
            const std::size_t k = static_cast<std::size_t>(g);
            p.status[k] =
                qem::integration::find_strong_reflections(setup, p.groups[k], p.files[k], p.statistics, work[k]);
        });
        return p;
    }

    // The merged strong reflections of a pass.
    std::vector<qem::integration::strong_reflection_record> merge(pass& p)
    {
        std::vector<qem::integration::strong_merge_group> g;
        for (std::size_t k = 0; k < p.groups.size(); ++k) g.push_back({p.files[k].strong_spots, p.groups[k]});
        const std::int32_t n = qem::integration::merge_strong_reflections(
            g, p.statistics.scale, p.statistics.nstrong, 1048500, static_cast<std::int32_t>(parameters.segments.size()),
            p.statistics.novl);
        std::vector<qem::integration::strong_reflection_record> r;
        if (n > 0) {
            EXPECT_TRUE(qem::integration::read_strong_reflections(g.front().file, n, r));
        }
        return r;
    }
};

}  // namespace qem::testing
