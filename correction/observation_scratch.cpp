// Writing and reading VODIDAZ.tmp.
#include "correction/observation_scratch.hpp"

#include "toolkit/file_access.hpp"

namespace qem::correction {

// Moves observation records byte for byte between memory and a file through buffered C streams.
// The writer remembers its first failure and refuses further records, while the reader hands out
// one whole record per call.
observation_scratch_writer::observation_scratch_writer(const std::string& path)
    : file_(toolkit::open_fresh(path, "wb"))
{
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

observation_scratch_writer::~observation_scratch_writer() { close(); }

bool observation_scratch_writer::append(const correct_observation_record& r)
{
    if (!ok()) return false;
    if (std::fwrite(&r, sizeof r, 1, file_) != 1) failed_ = true;
    return !failed_;
}

bool observation_scratch_writer::close()
{
    // The destructor closes again after an explicit close, which then does nothing.
    if (!file_) return !failed_;
    // Buffered records may reach the disk only here, so a write failure can first show at closing.
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

observation_scratch_reader::observation_scratch_reader(const std::string& path)
    : file_(toolkit::open_regular_file(path, "rb"))
{
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

observation_scratch_reader::~observation_scratch_reader()
{
    if (file_) std::fclose(file_);
}

bool observation_scratch_reader::next(correct_observation_record& r)
{
    return file_ && std::fread(&r, sizeof r, 1, file_) == 1;
}

}  // namespace qem::correction
