// Version and build texts.
#include "control/version.hpp"

#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::control {

std::string version_field() { return fixed(version_text, 40); }

std::string built() { return toolkit::fmt_i(build_date, 8); }

std::string full_version()
{
    // The field's 28 trailing blanks go first, so BUILT= follows the text directly; 12 + 8 + 8
    // characters then leave 12 blanks.
    std::string s(rtrim(version_field()));
    s += "  BUILT=";
    s += built();
    return fixed(s, 40);
}

}  // namespace qem::control
