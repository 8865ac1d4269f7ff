// The text of a synthetic VIVOVADOD.HKL in the layout of the integration step: line 1
// "!OUTPUT_FILE=VIVOVADOD.HKL    DATE=01-Jan-2025" (a fixed date, so that the file depends on
// the settings alone), a writer line holding "BUILT=", keyword lines "!KEY=value" (each keyword
// preceded by "!" or a blank), NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=, column titles without "=",
// "!END_OF_HEADER", one record per observation and "!END_OF_DATA".
//
// Records with 21, 20 or 19 items are blank-separated: a leading blank, each item followed by
// one blank, reals as ES11.3 (IOBS, SIGMA), F10.1 (positions), F10.5 (RLP, PEAK) and F8.2
// (angles), written without their leading blanks. The fixed form has 128 columns:
// 3I6 h k l, 2F10.3 IOBS SIGMA, 3F7.1 XCAL YCAL ZCAL, F8.5 RLP, 2I3 PEAK CORR, I7 MAXC,
// 3F7.1 XOBS YOBS ZOBS, F7.2 F6.2 F7.2 F6.2 ALF0 BET0 ALF1 BET1, "&"; its header says 19 items.
#pragma once

#include <span>
#include <string>

#include "tests/generator/reflection_file_model.hpp"

namespace qem::generator {

std::string vivovadod_header(const experiment& e, const reflection_file_options& o);

// One data record without its line end. A value too wide for its field is a fatal error.
std::string vivovadod_record(const synthetic_observation& b, record_form form);

std::string vivovadod_text(const experiment& e, const reflection_file_options& o,
                           std::span<const synthetic_observation> observations);

// XCAL, YCAL, ZCAL as a reader finds them in the record (rounded to the one decimal written).
vec3 written_position(const synthetic_observation& b);

}  // namespace qem::generator
