// Where the workers of a forked step run: on this machine, on the CLUSTER_NODES= through ssh, or,
// inside a Slurm allocation, as job steps of that allocation. The environment decides:
// QEM_FORK_MODE= local or ssh forces that mode (slurm asks for job steps explicitly); without it
// a set SLURM_JOB_ID means Slurm, anything else ssh (which runs locally when no node is named).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qem::control {

enum class fork_mode { local, ssh, slurm };

struct fork_environment {
    fork_mode mode = fork_mode::ssh;
    std::int32_t allocation_nodes = 0;  // Slurm: nodes of the allocation (0: not known)
    std::int32_t allocation_cpus = 0;   // Slurm: CPUs of the allocation on this node (0: not known)
    std::string error;                  // set when QEM_FORK_MODE holds no known mode
};

inline constexpr const char* fork_mode_variable = "QEM_FORK_MODE";

// From the variables as `lookup` returns them (nullptr when unset).
fork_environment read_fork_environment(const std::function<const char*(const char*)>& lookup);

// From the process's environment.
fork_environment current_fork_environment();

// The node count and processors per node that the planning of forked jobs works with: the
// allocation's inside Slurm (where it says), one node for local runs, the named nodes otherwise.
std::int32_t planned_nodes(const fork_environment& env, std::int32_t cluster_node_count);
std::int32_t planned_processors(const fork_environment& env, std::int32_t processors);

}  // namespace qem::control
