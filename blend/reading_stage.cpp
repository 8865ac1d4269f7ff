// The input stage: the shared data of the block readers, the parallel reading and its table,
// the loading of the scratch files, the per-set sort and the reference set's collapse.
#include "blend/reading_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "control/input_reader.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/threads.hpp"

namespace qem::blend {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

const std::string rule = " " + std::string(78, '*');

// Removes the block scratch files when the stage ends, whether it completes (the files are
// already gone then) or the run stops.
class scratch_files {
public:
    // Keeps only a view of the blocks, so the caller's vector must outlive this object.
    explicit scratch_files(std::span<const set_block> blocks) : blocks_(blocks) {}
    ~scratch_files()
    {
        // The result is ignored on purpose: load_block_scratch may have removed the file already,
        // and a missing file is no error here.
        for (const set_block& b : blocks_) std::remove(b.scratch_name.c_str());
    }
    // Not copyable, because the destruction of a copy would delete the files while the stage still
    // needs them.
    scratch_files(const scratch_files&) = delete;
    scratch_files& operator=(const scratch_files&) = delete;

private:
    std::span<const set_block> blocks_;
};

// For an empty or all-blank string find_last_not_of returns npos, and npos + 1 wraps to 0, so the
// result is empty.
std::string rtrimmed(std::string_view s) { return std::string(s.substr(0, s.find_last_not_of(' ') + 1)); }

void report_remove_list(report_sink& lp, std::int32_t count, std::int32_t ignored)
{
    static const fortran_format count_line("(' NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"',I8)");
    static const fortran_format ignored_line("('THE TABLE OF \"REMOVE.HKL\" IS FULL;',I8,' FURTHER REFLECTIONS ARE NOT REMOVED')");
    if (count > 0) {
        lp.both("");
        lp.both(count_line(count));
        lp.both("");
    }
    if (ignored > 0) {
        lp.warning(ignored_line(ignored));
        lp.both("");
    }
}

// Runs after the parallel reading, so the rows appear in set order whichever thread finished
// first. The row of a set is printed before its status is examined; the first set with a fatal
// status therefore ends the table with its own row and message.
void report_table(report_sink& lp, const blend_setup& run, std::span<const set_result> sets)
{
    static const fortran_format row("(I4,G12.4,I9,I7,2X,A)");
    lp.both("");
    lp.both(" DATA    MEAN       REFLECTIONS        INPUT FILE NAME");
    lp.both(" SET# INTENSITY  ACCEPTED REJECTED");
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const set_result& s = sets[k];
        lp.both(row(static_cast<long long>(k + 1), static_cast<double>(s.mean_intensity), s.accepted, s.rejected,
                    std::string_view(rtrimmed(run.inputs[k].inname))));
        std::string message;
        // Status 0 and 1 leave the message empty and the loop goes on; status 1 only warns. Any
        // value without a case of its own is reported as a scratch file failure.
        switch (s.status) {
        case 0: break;
        case 1: {
            // Which set disagrees, and that its indices are taken as the output's.
            static const fortran_format has("('   HAS SPACE_GROUP_NUMBER=',I4,' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
            static const fortran_format taken("('   ITS DATA ARE MERGED UNDER SPACE_GROUP_NUMBER=',I4,"
                                              "' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
            const toolkit::cell_constants& c = s.cell;
            const toolkit::cell_constants& r = run.cell;
            lp.both("");
            lp.warning("INCONSISTENT SPACE GROUP OR CELL CONSTANTS");
            lp.both(" INPUT_FILE= " + rtrimmed(run.inputs[k].inname));
            lp.both(has(s.space_group, c[0], c[1], c[2], c[3], c[4], c[5]));
            // With a reindexing of its own, the cell in the file header cannot be compared
            // directly with that of the output, so the cell after reindexing is shown as well.
            if (run.inputs[k].reidxset != identity_reindex) {
                static const fortran_format indexed("('   AFTER ITS REIDX_ISET=       UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
                const toolkit::cell_constants& x = s.indexed_cell;
                lp.both(indexed(x[0], x[1], x[2], x[3], x[4], x[5]));
            }
            lp.both(taken(run.space_group, r[0], r[1], r[2], r[3], r[4], r[5]));
            lp.both("");
            break;
        }
        case -2: message = " !!! ERROR !!! CANNOT OPEN OR READ INPUT DATA FILE"; break;
        case -3: message = " !!! ERROR !!! USELESS DATA ON INPUT REFLECTION FILE"; break;
        case incomplete_file: message = " !!! ERROR !!! INCOMPLETE INPUT REFLECTION FILE (NO !END_OF_DATA LINE)"; break;
        case illegal_value: message = " !!! ERROR !!! ILLEGAL VALUE IN INPUT REFLECTION FILE: " + s.problem; break;
        default: message = " !!! ERROR !!! CANNOT COPY INPUT DATA TO SCRATCH FILE"; break;
        }
        if (!message.empty()) {
            const std::string lines[] = {"", message, ""};
            lp.fatal_lines(lines);
        }
    }
}

// The anomalous differences of data recorded at other wavelengths are other differences: an
// output that keeps Friedel mates apart and takes sets of different header wavelengths is
// named with every set's wavelength. Sets without a wavelength do not count.
void warn_mixed_wavelengths(report_sink& lp, const blend_setup& run, std::span<const set_result> sets)
{
    // Beyond the rounding of a wavelength written to five decimals.
    constexpr float tolerance = 5.0e-5f;
    static const fortran_format set_line("(F18.5,' A  INPUT_FILE= ',A)");
    for (std::size_t o = 0; o < run.outputs.size(); ++o) {
        const blend_output_set& out = run.outputs[o];
        // Only outputs with a name and an outcode of 2 or -2 are examined.
        if (std::abs(out.outcode) != 2 || rtrimmed(out.outname).empty()) continue;
        std::vector<std::size_t> members;
        float low = 0.0f, high = 0.0f;
        for (std::size_t k = 0; k < sets.size() && k < run.inputs.size(); ++k) {
            const float lambda = sets[k].wavelength;
            // outidx counts from 1, hence the subtraction. The negated comparison also drops a
            // wavelength that is not a number, which a plain test for zero or less would let
            // through.
            if (static_cast<std::size_t>(run.inputs[k].outidx - 1) != o || !(lambda > 0.0f)) continue;
            // The first member sets both limits; starting from the initial 0 would make low stay
            // at 0 and report every output that has a member.
            low = members.empty() ? lambda : std::min(low, lambda);
            high = members.empty() ? lambda : std::max(high, lambda);
            members.push_back(k);
        }
        // With no member or a single one the difference is 0 and nothing is reported. Wavelengths
        // of 0.97950 and 0.97970 differ by 0.0002 and give the warning; 0.97950 and 0.97953 do
        // not.
        if (!(high - low > tolerance)) continue;
        lp.both("");
        lp.warning("OUTPUT_FILE= " + rtrimmed(out.outname) + " WITH FRIEDEL'S_LAW=FALSE MERGES DATA OF DIFFERENT");
        lp.both(" WAVELENGTHS, WHOSE ANOMALOUS DIFFERENCES DIFFER:");
        for (const std::size_t k : members)
            lp.both(set_line(sets[k].wavelength, std::string_view(rtrimmed(run.inputs[k].inname))));
        lp.both(" GIVE EACH WAVELENGTH ITS OWN OUTPUT_FILE= TO KEEP THEM APART.");
        lp.both("");
    }
}

// Keeps the parallel arrays at one length, so that one record number is valid in all of them;
// companions holds geometry_words values for each record. It is called once to make room for the
// loaded data and again to shorten the arrays after the reference set is merged.
void resize_records(blend_observations& d, std::size_t records)
{
    d.obs.keys.resize(records);
    d.obs.intensities.resize(records);
    d.obs.sigmas.resize(records);
    d.obs.companions.resize(records * geometry_words);
    d.factor.resize(records);
    d.dcy.resize(records);
    d.misfit.resize(records);
}

}  // namespace

void stop_unreadable(report_sink& lp, const std::string& name)
{
    const std::string lines[] = {"", " !!! ERROR !!! CANNOT OPEN OR READ FILE  " + rtrimmed(name)};
    lp.fatal_lines(lines);
}

// Prepares what all block readers share: the basis of the reciprocal cell with its inverse, and
// the output's reindexing. It stops the run for an impossible cell or reindexing before any
// reflection file is read.
reading_geometry output_geometry(report_sink& lp, const blend_setup& run)
{
    reading_geometry g;
    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(run.cell);
    toolkit::cell_constants rc = reciprocal.cell;
    for (std::size_t i = 3; i < 6; ++i) {
        // Inverting the cell leaves small rounding errors in the angles. One within 0.0009 of a
        // whole degree is set to it, so 89.9996 becomes exactly 90, while 89.99 is kept.
        const float n = std::round(rc[i]);
        if (std::fabs(rc[i] - n) < 0.0009f) rc[i] = n;
    }
    g.a = toolkit::standard_basis(rc);
    const toolkit::inverted_matrix inv = toolkit::invert_matrix(g.a);
    // Written as negated comparisons so that a volume or determinant that is not a number also
    // stops the run.
    if (!(reciprocal.volume > 0) || !(inv.determinant > 0)) lp.fatal_free_format("UNIT CELL VOLUME MUST BE POSITIVE");
    g.a_inverse = inv.inverse;

    const reindex_matrix& r = run.reidx;
    // 0 means that the indices stay as they are, 1 that the transformation includes an index
    // offset, and -1 that it has a matrix part only.
    g.reidx_class = r == identity_reindex ? 0 : toolkit::has_index_offset(r) ? 1 : -1;
    // The reindexing is stored in rows of four; only the first three of each row go into m, with
    // the places of rows and columns exchanged. The fourth element stays out of the inversion.
    toolkit::matrix3 m{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) m[3 * j + i] = static_cast<float>(r[4 * i + j]);
    const toolkit::inverted_matrix mi = toolkit::invert_matrix(m);
    // A determinant that rounds to 0 means the transformation maps different reflections onto one
    // another and has no usable inverse.
    if (std::lround(mi.determinant) == 0) lp.fatal("ILLEGAL REINDEXING TRANSFORMATION");
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) g.t[3 * j + i] = mi.inverse[3 * i + j];
    return g;
}

// Builds a hash table of unique reflections from the file. A file that cannot be opened gives an
// empty list, not an error, because the file is optional. Every index is reduced by the symmetry
// operators first, so equivalent reflections in the file take one entry.
remove_list read_remove_list(const std::string& path, std::span<const toolkit::symmetry_operator_record> operators,
                             std::int32_t& ignored)
{
    remove_list list;
    ignored = 0;
    list.keys.assign(remove_slots, 0);
    list.slots.assign(remove_slots, 0);
    // Must precede the first lookup: it prepares the slots so that a free one holds the negative
    // number of the key position reserved for it.
    toolkit::rebuild_hash_slots(list.keys, list.slots);
    const file_ptr f(toolkit::open_regular_file(path, "rb"));
    if (!f) return list;
    std::string line;
    std::unordered_set<std::int64_t> overflow;
    while (formats::read_text_record(f.get(), line) == formats::record_status::ok) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        toolkit::miller_index hkl{};
        // A line without three readable numbers ends the list, as does a first index of 32767;
        // blank lines were skipped above and do not end it.
        if (formats::read_free_values(line, hkl.data(), 3) != formats::number_status::ok || hkl[0] == 32767) break;
        const toolkit::unique_reflection_key key = toolkit::unique_reflection_of(hkl, operators);
        // Indices beyond 16 bits name no observation, and their packed key would name another.
        const auto fits = [](std::int32_t v) { return v >= -32768 && v <= 32767; };
        if (!fits(key.h) || !fits(key.k) || !fits(key.l)) continue;
        const std::int64_t x = remove_key(key);
        const std::int32_t s = toolkit::hash_lookup(list.keys, list.slots, x);
        if (s == 0) break;
        std::int32_t& slot = list.slots[static_cast<std::size_t>(s - 1)];
        // A positive slot means that the reflection is already listed, so duplicates are neither
        // stored nor counted as ignored.
        if (slot > 0) continue;
        if (list.count >= remove_capacity) {
            // Reading goes on only to count the reflections that the table cannot hold.
            overflow.insert(x);
            continue;
        }
        // Turning the sign marks the slot as used and yields the key position, counted from 1. A
        // slot of -5 becomes 5 and the key goes to element 4.
        slot = -slot;
        list.keys[static_cast<std::size_t>(slot - 1)] = x;
        ++list.count;
    }
    // The set holds each key once, so a reflection repeated beyond the capacity counts as one.
    ignored = static_cast<std::int32_t>(overflow.size());
    return list;
}

// Reads all sets in parallel, one task per block, and reports only when every task has finished,
// which keeps the report independent of thread timing.
std::vector<set_result> read_all_blocks(report_sink& lp, const blend_setup& run, std::span<const set_block> blocks)
{
    lp.both("");
    lp.both(rule);
    lp.both(std::string(20, ' ') + "READING INPUT REFLECTION DATA FILES");
    lp.both(rule);
    // Sized before the threads start. Each block fills only the elements of its own sets and the
    // blocks do not overlap, so no locking is needed; the vector must not grow during the reading.
    std::vector<set_result> sets(run.inputs.size());
    const reading_geometry geometry = output_geometry(lp, run);
    std::int32_t ignored = 0;
    const remove_list removes = read_remove_list(std::string(remove_file_name), run.operators, ignored);
    report_remove_list(lp, removes.count, ignored);

    // char and not bool, because vector<bool> packs several flags into one byte and threads
    // writing neighbouring flags would disturb each other.
    std::vector<char> lookup_ok(blocks.size(), 1);
    threads::parallel_for(blocks.size(),
                 [&](std::size_t b) { lookup_ok[b] = read_block_sets(blocks[b], run, geometry, removes, sets); });
    for (char ok : lookup_ok)
        if (!ok) throw fatal_error(" !!! ERROR !!! ASSERT VIOLATION IN \"READHKL\"");
    report_table(lp, run, sets);
    warn_mixed_wavelengths(lp, run, sets);
    return sets;
}

// Copies the records of one block to their final places in the shared arrays. start gives the
// first position of each set, so several blocks can load at once without touching each other's
// ranges. Returns 0, or -1 when the file cannot be opened or ends too early.
std::int32_t load_block_scratch(const set_block& block, std::span<const std::int32_t> start,
                                std::span<const set_result> sets, scaling::observation_arrays& obs)
{
    file_ptr f(toolkit::open_regular_file(block.scratch_name, "rb"));
    if (!f) return -1;
    std::int32_t status = 0;
    for (std::int32_t k = block.first; k <= block.last && status == 0; ++k) {
        const auto i = static_cast<std::size_t>(k - 1);
        // A set with a negative count has no records in the file, not even an end record.
        if (sets[i].accepted < 0) continue;
        // The bound is inclusive because the accepted observations of a set are followed by one
        // end record.
        for (std::int32_t j = 0; j <= sets[i].accepted; ++j) {
            scratch_record r;
            if (std::fread(&r, sizeof r, 1, f.get()) != 1) {
                status = -1;
                break;
            }
            const auto p = static_cast<std::size_t>(start[i] + j);
            obs.keys[p] = r.key;
            obs.intensities[p] = r.values[0];
            obs.sigmas[p] = r.values[1];
            // The first two values are intensity and sigma; the rest are the geometry words,
            // stored in one block per record starting at p * geometry_words.
            std::copy(r.values.begin() + 2, r.values.end(), obs.companions.begin() + static_cast<std::ptrdiff_t>(p * geometry_words));
        }
    }
    // Closed before the removal, since some systems refuse to delete an open file. Both happen
    // after a failed read too.
    f.reset();
    std::remove(block.scratch_name.c_str());
    return status;
}

reading_result read_reflections(report_sink& lp, const blend_setup& run, std::span<const set_block> blocks)
{
    const scratch_files cleanup(blocks);
    reading_result r;
    r.sets = read_all_blocks(lp, run, blocks);

    const std::size_t n = r.sets.size();
    r.start.resize(n);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each set takes its accepted observations plus an end record: counts of 100 and 50 give
        // starts 0 and 101 and a total of 152.
        r.start[i] = static_cast<std::int32_t>(total);
        total += r.sets[i].accepted + 1;
    }
    // The sum is kept in 64 bits so that this test sees its true size; the limit lies below the
    // 32-bit maximum of 2147483647 used for record numbers.
    QEM_CHECK(total <= std::int64_t{2000000000}, "TOO MANY OBSERVATIONS");
    r.nobs = static_cast<std::int32_t>(total);
    if (r.nobs < 2) {
        r.quiet_end = true;
        return r;
    }
    const auto records = static_cast<std::size_t>(r.nobs);
    scaling::observation_arrays& obs = r.data.obs;
    obs.companion_words = geometry_words;
    resize_records(r.data, records);

    // Starts as failed, so a block counts as loaded only when its task has stored 0.
    std::vector<std::int32_t> status(blocks.size(), -1);
    threads::parallel_for(blocks.size(),
                 [&](std::size_t b) { status[b] = load_block_scratch(blocks[b], r.start, r.sets, obs); });
    for (std::size_t b = 0; b < blocks.size(); ++b)
        if (status[b] != 0) stop_unreadable(lp, blocks[b].scratch_name);

    // The count passed leaves out the end record, which therefore stays behind the sorted
    // observations of its set.
    threads::parallel_for(n, [&](std::size_t i) { scaling::sort_observation_range(obs, r.start[i], r.sets[i].accepted); });
    const std::string& first_scratch = blocks.front().scratch_name;
    // The last record of all must be an end record; anything else means that the files did not
    // hold what the counts promised.
    if (obs.keys[records - 1][0] != scaling::end_record_h) stop_unreadable(lp, first_scratch);

    // The reference data set enters the scaling as one record per reflection.
    if (run.outputs[static_cast<std::size_t>(run.inputs.back().outidx - 1)].outname.empty()) {
        // Only the last input set is merged, so the starts of all sets remain valid when its range
        // shrinks. The range passed stops before the end record, and the + 1 counts that record
        // again.
        r.nobs = scaling::merge_observation_runs(obs, r.start.back(), r.nobs - 1) + 1;
        resize_records(r.data, static_cast<std::size_t>(r.nobs));
    }
    // Taken after the merging, so that the counts describe the records the scaling will actually
    // see.
    const scaling::list_census census = scaling::census_of_lists(obs.keys, r.start);
    r.nuniq = census.unique_reflections;
    r.maxobs = census.max_observations;
    return r;
}

}  // namespace qem::blend
