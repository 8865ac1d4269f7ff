// The launch mode of forked jobs and the node and processor counts that the planning uses.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "control/fork_environment.hpp"

namespace {

using qem::control::fork_mode;

// QEM_FORK_MODE outranks the job id: "local" and "ssh" win even with SLURM_JOB_ID set, and "slurm"
// holds without one.
TEST(ForkEnvironment, ModeFromTheEnvironment)
{
    struct env_case {
        const char* name;
        std::map<std::string, std::string> vars;
        fork_mode mode;
        int nodes, cpus;  // what the planning then sees for 2 named nodes and 8 processors
        bool error;
    };
    // The node count depends on the mode first. Ssh plans with the 2 named nodes even when
    // SLURM_NNODES says 4, local plans with 1, and slurm takes the allocation's count or 1 if that
    // is absent or unreadable. Processors fall back to the 8 passed in.
    const env_case cases[] = {
        {"nothing set", {}, fork_mode::ssh, 2, 8, false},
        {"inside an allocation", {{"SLURM_JOB_ID", "17"}, {"SLURM_JOB_NUM_NODES", "3"}, {"SLURM_CPUS_ON_NODE", "4"}},
         fork_mode::slurm, 3, 4, false},
        // salloc's shell has no SLURM_CPUS_ON_NODE; the first count of the per-node list serves.
        {"salloc shell", {{"SLURM_JOB_ID", "5"}, {"SLURM_NNODES", "2"}, {"SLURM_JOB_CPUS_PER_NODE", "6(x2)"}},
         fork_mode::slurm, 2, 6, false},
        {"allocation without counts", {{"SLURM_JOB_ID", "5"}}, fork_mode::slurm, 1, 8, false},
        {"an empty job id is no allocation", {{"SLURM_JOB_ID", ""}}, fork_mode::ssh, 2, 8, false},
        {"forced local inside an allocation", {{"SLURM_JOB_ID", "5"}, {"QEM_FORK_MODE", "local"}}, fork_mode::local, 1, 8,
         false},
        {"forced ssh inside an allocation", {{"SLURM_JOB_ID", "5"}, {"SLURM_NNODES", "4"}, {"QEM_FORK_MODE", "ssh"}},
         fork_mode::ssh, 2, 8, false},
        {"slurm asked for", {{"QEM_FORK_MODE", "slurm"}}, fork_mode::slurm, 1, 8, false},
        {"unknown mode", {{"QEM_FORK_MODE", "pbs"}}, fork_mode::ssh, 2, 8, true},
        {"a count that is no number", {{"SLURM_JOB_ID", "5"}, {"SLURM_JOB_NUM_NODES", "x"}}, fork_mode::slurm, 1, 8, false},
    };
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup follows getenv: null for an unset variable, an empty string for one set to
        // nothing. The case with the empty job id needs that difference.
        const qem::control::fork_environment env = qem::control::read_fork_environment([&](const char* name) {
            const auto it = c.vars.find(name);
            return it == c.vars.end() ? static_cast<const char*>(nullptr) : it->second.c_str();
        });
        EXPECT_EQ(env.mode, c.mode);
        // An unknown mode reports through the error text while the mode itself stays ssh, so
        // callers have to look at both.
        EXPECT_EQ(!env.error.empty(), c.error) << env.error;
        EXPECT_EQ(qem::control::planned_nodes(env, 2), c.nodes);
        EXPECT_EQ(qem::control::planned_processors(env, 8), c.cpus);
    }
}

}  // namespace
