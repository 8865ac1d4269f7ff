// qem_par's VODIDAZ step: the values of the run handed to the correction step.
#include "correction/vodidaz_step.hpp"

#include "correction/correct.hpp"

namespace qem::correction {

void run_vodidaz_step(const control::run_context& ctx)
{
    correct(correct_arguments_from(ctx.set, ctx.threads, ctx.full_version));
}

}  // namespace qem::correction
