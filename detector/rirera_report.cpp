// Fatal ends and table output of the RIRERA methods.
#include "detector/rirera_report.hpp"

#include <string>

#include "toolkit/error.hpp"

namespace qem::detector {

void put_correction_tables(toolkit::report_sink& report, const spatial_correction_tables& tables)
{
    switch (write_correction_tables(tables)) {
    case table_write_failure::none:
        return;
    case table_write_failure::x_table:
        report.fatal("CANNOT WRITE \"" + std::string(x_corrections_name) + "\"");
    case table_write_failure::y_table:
        report.fatal("CANNOT WRITE \"" + std::string(y_corrections_name) + "\"");
    }
}

}  // namespace qem::detector
