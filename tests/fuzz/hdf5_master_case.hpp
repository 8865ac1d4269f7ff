// A fuzz case for the HDF5 data-set reader: a text that describes a master file (and its data
// files) item by item, so that the mutations land on the values, types, shapes and links the
// reader takes from a master rather than on the library's own structures.
//
// One item a line, blank lines and lines from '#' ignored, malformed lines skipped:
//   FILE PATH array TYPE DIMS VALUES      a data set; DIMS "0" (a scalar) or "AxB..." (up to 3)
//   FILE PATH stack TYPE FxYxX CHUNK FILTER VALUES
//                                         a frame stack in chunks of CHUNK frames (0: contiguous),
//                                         FILTER none, gzip or shuffle
//   FILE PATH attr NAME TEXT              a text attribute of the data set just written
//   FILE PATH link DFILE DPATH            an external link to DPATH in the file DFILE
// FILE is "master" (case_master.h5) or "data1" ... "data9" (case_data_000001.h5, ...); TYPE is
// one of i1 u1 i2 u2 i4 u4 i8 f4 f8 str; VALUES are comma-separated and repeat to fill the data
// set. A data set is kept to a bounded size.
#pragma once

#include <string>

namespace qem::fuzz {

inline constexpr const char* hdf5_master_name = "case_master.h5";

// Writes the files the text describes in the working directory, replacing earlier ones.
void write_hdf5_case(const std::string& text);

}  // namespace qem::fuzz
