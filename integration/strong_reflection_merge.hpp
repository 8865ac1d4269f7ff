// The merge of the strong-spot scratch files of a batch's image groups: the pieces of each
// reflection on consecutive images combined into one three-dimensional centroid, and the file
// of the batch's strong reflections that the geometry refinement reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "integration/image_groups.hpp"

namespace qem::integration {

// One strong reflection of the batch (32 bytes in the merged file).
struct strong_reflection_record {
    std::int32_t segment = 1;
    std::int32_t h = 0, k = 0, l = 0;
    std::int32_t maximum = 0;  // largest pixel value of all its pieces
    float x = 0, y = 0;        // centroid, corrected pixels
    float z = 0;               // centroid in image units of the batch, image j at z = j
};
static_assert(sizeof(strong_reflection_record) == 32);

struct strong_merge_group {
    std::string file;  // the group's strong-spot file
    image_group images;
};

// Reads the group files (deleting each once read), merges them by (h, k, l) over the images and
// writes the strong reflections whose centroid lies inside the batch to groups[0].file, created
// anew. Images with scale <= 0 take no part. `overloaded` (one per image) counts the pieces read
// whose maximum exceeds `overload`. Returns -1, and touches no file, when the batch has no strong
// spot at all; otherwise the number of records written. `nsegments` bounds the segment numbers
// that a group file may hold. A group file that cannot be opened or read, or whose size or
// records are not those the statistics and the detector allow, and an output that cannot be
// written, are fatal errors (fatal_error, exit status 1); the output is then removed.
std::int32_t merge_strong_reflections(std::span<const strong_merge_group> groups, std::span<const float> scale,
                                      std::span<const std::int32_t> nstrong, std::int32_t overload,
                                      std::int32_t nsegments, std::span<std::int32_t> overloaded);

// The records of a merged file (`count` of them), in file order. Fails (false) when the file
// cannot be opened or holds fewer records.
bool read_strong_reflections(const std::string& file, std::int32_t count, std::vector<strong_reflection_record>& out);

}  // namespace qem::integration
