// Traps on invalid operations, division by zero and overflow for the extent of a scope, as
// the processing programs run: a test that trips one dies with SIGFPE.
#pragma once

#include <cfenv>

namespace qem::toolkit::testing {

class fp_traps {
public:
    fp_traps()
    {
        std::feclearexcept(FE_ALL_EXCEPT);
        feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    }
    ~fp_traps() { fedisableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW); }
    fp_traps(const fp_traps&) = delete;
    fp_traps& operator=(const fp_traps&) = delete;
};

}  // namespace qem::toolkit::testing
