// The launch mode of forked jobs from the environment.
#include "control/fork_environment.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qem::control {

namespace {

// A positive count from a variable such as SLURM_JOB_NUM_NODES; 0 when unset or not a number.
std::int32_t count_of(const char* text)
{
    if (!text) return 0;
    const std::string_view s(text);
    std::int32_t v = 0;
    // Parsing stops at the first non-digit, so "8(x2)" gives 8; a leading blank or an overflowing
    // number gives an error and hence 0.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // SLURM_JOB_CPUS_PER_NODE may read "8(x2)": the leading count is the one of this node.
    if (r.ec != std::errc() || r.ptr == s.data() || v < 1) return 0;
    return v;
}

}  // namespace

// An unknown mode text leaves the default ssh in place and fills only `error`, so callers must
// test `error` before using the mode.
fork_environment read_fork_environment(const std::function<const char*(const char*)>& lookup)
{
    fork_environment env;
    const char* forced = lookup(fork_mode_variable);
    const std::string_view mode = forced ? forced : "";
    const char* job = lookup("SLURM_JOB_ID");
    // An empty SLURM_JOB_ID counts as unset.
    const bool in_allocation = job && *job;
    if (mode.empty())
        env.mode = in_allocation ? fork_mode::slurm : fork_mode::ssh;
    else if (mode == "local")
        env.mode = fork_mode::local;
    else if (mode == "ssh")
        env.mode = fork_mode::ssh;
    else if (mode == "slurm")
        env.mode = fork_mode::slurm;
    else
        env.error = std::string(fork_mode_variable) + " must be local, ssh or slurm, not \"" + std::string(mode) + "\"";
    if (env.mode == fork_mode::slurm) {
        env.allocation_nodes = count_of(lookup("SLURM_JOB_NUM_NODES"));
        // Zero also stands for a malformed value, so the second name is tried then too, not just
        // when the first is unset.
        if (env.allocation_nodes == 0) env.allocation_nodes = count_of(lookup("SLURM_NNODES"));
        env.allocation_cpus = count_of(lookup("SLURM_CPUS_ON_NODE"));
        if (env.allocation_cpus == 0) env.allocation_cpus = count_of(lookup("SLURM_JOB_CPUS_PER_NODE"));
    }
    return env;
}

fork_environment current_fork_environment()
{
    return read_fork_environment([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

// Slurm with an unknown node count plans for one node; only ssh uses the count passed in.
std::int32_t planned_nodes(const fork_environment& env, std::int32_t cluster_node_count)
{
    switch (env.mode) {
    case fork_mode::local: return 1;
    case fork_mode::slurm: return env.allocation_nodes > 0 ? env.allocation_nodes : 1;
    case fork_mode::ssh: break;
    }
    return cluster_node_count;
}

std::int32_t planned_processors(const fork_environment& env, std::int32_t processors)
{
    // The cap of 99 applies to the allocation's count alone: 128 CPUs give 99, while an unknown
    // count returns `processors` unchanged.
    if (env.mode == fork_mode::slurm && env.allocation_cpus > 0) return std::min(env.allocation_cpus, 99);
    return processors;
}

}  // namespace qem::control
