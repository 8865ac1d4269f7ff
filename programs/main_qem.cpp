// qem_par: the main processing program. The step table binds each step of the run to the
// subsystem that carries it out.
#include "control/run_driver.hpp"
#include "correction/vodidaz_step.hpp"
#include "detector/init_step.hpp"
#include "detector/rirera_step.hpp"
#include "detector/zaruzo_step.hpp"
#include "indexing/vazadu_step.hpp"
#include "integration/vivovadod_step.hpp"
#include "planning/rezor_step.hpp"
#include "spots/zuzovir_step.hpp"
#include "toolkit/threads.hpp"

// Fills a table with one function for each processing step and hands it to the run driver,
// together with the command line and the build texts. The steps share no state here: each receives
// the driver's run context and passes it to its subsystem.
int main(int argc, char** argv)
{
    qem::threads::prefer_sleeping_threads(argv);
    using qem::control::step_id;
    qem::control::step_table steps;
    // The numeric value of the id is the index into the table, so each id needs a slot there, and
    // binding an id twice keeps the later function.
    auto bind = [&steps](step_id id, qem::control::step_fn fn) {
        steps.steps[static_cast<std::size_t>(id)] = std::move(fn);
    };
    // The id picks the slot, so the order of these calls does not matter.
    bind(step_id::rirera, [](qem::control::run_context& c) { qem::detector::run_rirera_step(c); });
    bind(step_id::init, [](qem::control::run_context& c) { qem::detector::run_init_step(c); });
    bind(step_id::zuzovir, [](qem::control::run_context& c) { qem::spots::run_zuzovir_step(c); });
    bind(step_id::vazadu, [](qem::control::run_context& c) { qem::indexing::run_vazadu_step(c); });
    bind(step_id::zaruzo, [](qem::control::run_context& c) { qem::detector::run_zaruzo_step(c); });
    bind(step_id::rezor, [](qem::control::run_context& c) { qem::planning::run_rezor_step(c); });
    bind(step_id::vivovadod, [](qem::control::run_context& c) { qem::integration::run_vivovadod_step(c); });
    bind(step_id::vodidaz, [](qem::control::run_context& c) { qem::correction::run_vodidaz_step(c); });
    return qem::control::main_qem(argc, argv, steps, QEM_COMPILER_TEXT, QEM_OPTIONS_TEXT);
}
