// qem_fuzz: a fixed-seed mutation driver for the parsers that read what users hand the suite,
// the frame readers (CBF, MAR345, MAR, CCP4 packed, R-AXIS, STOE, HARVARD, TIFF, SMV, BRUKER),
// the QEM.INP reader, and the reflection files: VIVOVADOD.HKL through the whole correction
// step, QEM_ASCII.HKL through the whole export and multi-data-set scaling programs;
// SECOND_LATTICE.QEM through what the integration takes from it; the stored chunks of HDF5
// stacks through the bitshuffle-LZ4 decoder, whole, by frame and by block index; and HDF5
// master files, written from a text that describes their items, through the data-set reader,
// its geometry, rotation angles and frames. It mutates
// the files of a small corpus (bit flips, interesting values, deleted, repeated and spliced
// pieces, for the text files also whole lines), writes each case to a scratch file and reads
// it; run it on the sanitizer build, where any memory or undefined-behaviour fault ends it with
// a report. A read may fail in every way the reader reports; any other exception is a finding,
// and the case that raised it is kept as "crash-<n>" in the working directory. The reflection
// targets run under the programs' floating-point traps: a trap ends the driver with the
// program's message in "programs.out", and the case is left as the input file, in the scratch
// directory named on standard error.
//
//   qem_fuzz cbf|inp|mar345|mar|ccp4|raxis|stoe|harvard|tiff|smv|bruker|vivovadod|export|blend|
//            second_lattice|bitshuffle_chunk|hdf5_master <corpus directory> <seconds> [seed]
//
// CTest runs every target for 10 or 20 s on the sanitizer build. Before a change to a reader is
// merged, run its target longer there, with a few seeds, e.g.
//   for s in 1 2 3; do build/asan/bin/qem_fuzz mar345 tests/fuzz/corpus/mar345 600 $s; done
// The corpora of the frame formats are written by tools/gen_frame_reader_fixtures2.py.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "blend/qemblend.hpp"
#include "control/parser.hpp"
#include "correction/correct.hpp"
#include "export/qemexport.hpp"
#include "frames/bruker_reader.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/frame_image.hpp"
#include "frames/generic_data_plugin.hpp"
#include "frames/harvard_reader.hpp"
#include "frames/hdf5/bitshuffle_lz4.hpp"
#include "frames/hdf5/hdf5_data_set.hpp"
#include "frames/image_plate_readers.hpp"
#include "frames/raxis_reader.hpp"
#include "frames/smv_reader.hpp"
#include "frames/stoe_reader.hpp"
#include "frames/tiff_reader.hpp"
#include "integration/second_lattice_overlaps.hpp"
#include "tests/fuzz/hdf5_master_case.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class mutator {
public:
    mutator(std::uint64_t seed, std::vector<std::string> corpus, bool text)
        : rng_(seed), corpus_(std::move(corpus)), text_(text) {}

    std::string next()
    {
        std::string s = pick();
        const int rounds = 1 + static_cast<int>(below(4));
        for (int r = 0; r < rounds; ++r) mutate(s);
        if (s.size() > max_size) s.resize(max_size);
        return s;
    }

private:
    static constexpr std::size_t max_size = 1 << 20;

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    const std::string& pick() { return corpus_[below(corpus_.size())]; }

    void mutate(std::string& s)
    {
        if (s.empty()) {
            s = pick();
            return;
        }
        static const std::int64_t interesting[] = {0, 1, -1, 127, 128, 255, 32767, -32768, 65535, 2147483647,
                                                   -2147483647 - 1};
        static const char* const words[] = {"=",          " ",  "\n",         "!",           "-1",       "1e38",
                                            "nan",        "99", "2147483648", "NX= 100000", "SEGMENT=", "JOB= ",
                                            "--CIF-BINARY-FORMAT-SECTION--", "X-Binary-Size:",
                                            "X-Binary-Size-Fastest-Dimension:", "\x0C\x1A\x04\xD5",
                                            "conversions=\"x-CBF_BYTE_OFFSET\"", "X-Binary-Element-Byte-Order: ",
                                            "CCP4 packed image, X:", "COMPRESSION_RATIO=", "R-AXIS", "  2.69  ",
                                            "/entry/instrument/detector/", " stack u2 3x6x8 2 gzip ", ",inf,-inf",
                                            "4294967295", " link data1 /entry/data/data"};
        const std::size_t at = below(s.size());
        switch (below(text_ ? 8 : 7)) {
        case 0:  // flip a bit
            s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
            break;
        case 1: {  // an interesting value of 1, 2 or 4 bytes
            const std::int64_t v = interesting[below(std::size(interesting))];
            const std::size_t n = std::min<std::size_t>(std::size_t{1} << below(3), s.size() - at);
            for (std::size_t k = 0; k < n; ++k) s[at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
            break;
        }
        case 2:  // delete a piece
            s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 256)));
            break;
        case 3: {  // repeat a piece
            const std::string piece = s.substr(at, 1 + below(64));
            s.insert(below(s.size() + 1), piece);
            break;
        }
        case 4: {  // splice in a piece of another corpus file
            const std::string& o = pick();
            if (o.empty()) break;
            const std::size_t from = below(o.size());
            s.insert(at, o.substr(from, 1 + below(512)));
            break;
        }
        case 5:  // a word the readers look for, or a number at a bound
            s.insert(at, words[below(std::size(words))]);
            break;
        case 6:  // cut the file short
            s.resize(at);
            break;
        default: {  // QEM.INP: repeat, drop or move a whole line
            const std::size_t a = s.rfind('\n', at), start = a == std::string::npos ? 0 : a + 1;
            const std::size_t b = s.find('\n', at), end = b == std::string::npos ? s.size() : b + 1;
            const std::string line = s.substr(start, end - start);
            if (below(2) == 0) s.erase(start, end - start);
            s.insert(below(s.size() + 1), line);
            break;
        }
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> corpus_;
    bool text_;
};

// Keywords the fuzzer must not obey: LIB= would load libraries of the system as a data
// plug-in, SECONDS= would wait for frames that never come.
void neutralise(std::string& s)
{
    for (const std::string_view key : {"LIB=", "SECONDS="})
        for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) s[at + key.size() - 2] = 'X';
}

using frame_reader = std::int32_t (*)(std::int32_t, std::string_view, std::span<std::int32_t>,
                                      qem::frames::frame_header&);

// The frame targets: the reader and the name of the case file (MAR and CCP4 need ".pck").
struct frame_target {
    std::string_view name;
    frame_reader read;
    const char* case_file;
};

const frame_target frame_targets[] = {
    {"cbf", qem::frames::read_cbf_frame, "case.cbf"},
    {"mar345", qem::frames::mar345, "case.mar3450"},
    {"mar", qem::frames::mar, "case.pck"},
    {"ccp4", qem::frames::ccp4, "case.pck"},
    {"raxis", qem::frames::raxis, "case.img"},
    {"stoe", qem::frames::stoe, "case.ipf"},
    {"harvard", qem::frames::xengen, "case.img"},
    {"tiff", qem::frames::tiff_read, "case.tif"},
    {"smv", qem::frames::smv, "case.img"},
    {"bruker", qem::frames::bruker, "case.sfrm"},
};

// The reflection-file targets: the file each case becomes, and the run that reads it.
struct text_target {
    std::string_view name;
    const char* case_file;
    void (*run)();
};

// The correction step on the case as VIVOVADOD.HKL, with the selections of a 30-frame data set.
void run_correction()
{
    qem::correction::correct_arguments a;
    a.version = qem::fixed("fuzz", 40);
    a.data_range_first = 1;
    a.data_range_last = 30;
    a.overload = 1048500;
    a.include_resolution_range = {30.0f, 1.0f};
    a.corrections = qem::fixed(" DECAY MODULATION ABSORPTION ", 80);
    a.refine = qem::fixed(" POSITION BEAM ORIENTATION CELL", 80);
    a.rotation_axis = {1, 0, 0};
    a.detector_distance = 100.0f;
    a.segment_count = 1;
    a.refine_segment = {std::string(80, ' ')};
    try {
        qem::correction::correct(a);
    } catch (const qem::fatal_error&) {
        // Every input error ends the step this way.
    }
}

// A companion program on the case as its QEM_ASCII.HKL input; its input file names it.
template <int (*program)(int, char**, std::string_view, std::string_view)>
void run_program()
{
    char name[] = "program";
    char* argv[] = {name, nullptr};
    program(1, argv, "", "");
}

// What an integration task takes from the case as SECOND_LATTICE.QEM beside an XPARM.QEM of the
// main lattice of the corpus, and the second lattice's reciprocal basis from a batch's.
void run_second_lattice()
{
    static const qem::toolkit::cell_basis main_axes = {19.235f, 29.619f,  23.822f, -45.774f, 22.545f,
                                                       8.929f,  -7.894f, -36.549f, 51.818f};
    const qem::integration::second_lattice_use use = qem::integration::second_lattice_of(
        qem::formats::read_second_lattice_file(std::string(qem::formats::second_lattice_file_name)), main_axes);
    for (const std::string& l : use.lines) std::fputs(l.c_str(), stdout);
    if (!use.transform) return;
    qem::toolkit::matrix3 rows{};
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t i = 0; i < 3; ++i) rows[3 * i + v] = main_axes[3 * v + i];
    const qem::toolkit::matrix3 basis = qem::toolkit::mat_mul(qem::toolkit::invert_matrix(rows).inverse, *use.transform);
    std::printf("%g\n", static_cast<double>(basis[0]));
}

// A stored bitshuffle-LZ4 chunk of four int32 frames of 64 x 40 pixels: the chunk whole, each
// frame on its own, and each frame through the block index of a chunk too large to be held.
void run_bitshuffle_chunk()
{
    const std::string text = read_all("case.chunk");
    const std::span<const unsigned char> stored(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    constexpr std::size_t element = 4, frame_bytes = 64 * 40 * element, frames = 4;
    std::vector<unsigned char> scratch, chunk(frames * frame_bytes), frame(frame_bytes);
    qem::frames::hdf5::decode_bitshuffle_lz4(stored, element, chunk, scratch);
    for (std::size_t f = 0; f < frames; ++f)
        qem::frames::hdf5::decode_bitshuffle_lz4_part(stored, element, f * frame_bytes, frame, scratch);
    qem::frames::hdf5::bitshuffle_index index;
    const auto read = [&](std::uint64_t offset, std::span<unsigned char> bytes) {
        if (offset > stored.size() || bytes.size() > stored.size() - offset) return false;
        std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(), bytes.begin());
        return true;
    };
    if (!qem::frames::hdf5::index_bitshuffle_lz4(stored.size(), element, frame_bytes, 4096, read, index)) return;
    for (std::size_t f = 0; f < frames; ++f) {
        qem::frames::hdf5::block_mark from, to;
        if (!qem::frames::hdf5::stored_range(index, element, f * frame_bytes, frame_bytes, from, to)) continue;
        if (from.offset > to.offset || to.offset > stored.size()) continue;
        qem::frames::hdf5::decode_bitshuffle_lz4_blocks(stored.subspan(from.offset, to.offset - from.offset), index,
                                                        element, from, f * frame_bytes, frame, scratch);
    }
}

// The master file the case describes, opened as the frame lookup and the plug-in open it, with
// what they take from it: the geometry, each frame's presence, start angle and counts, and
// frames before the first and after the last.
void run_hdf5_master()
{
    qem::fuzz::write_hdf5_case(read_all("case.master"));
    std::string why;
    const auto d = qem::frames::hdf5::data_set::open(qem::fuzz::hdf5_master_name, why, std::size_t{1} << 20);
    if (!d) return;
    const qem::frames::hdf5::scan_geometry& g = d->geometry();
    double sum = 0;
    for (const auto& v : {g.pixel_x_m, g.pixel_y_m, g.wavelength_a, g.distance_m, g.beam_x, g.beam_y, g.count_cutoff,
                          g.exposure_s, g.omega_increment})
        if (v) sum += *v;
    const std::int64_t npix = std::int64_t{d->nx()} * d->ny();
    if (npix <= 0 || npix > (std::int64_t{1} << 20)) return;
    std::vector<std::int32_t> image(static_cast<std::size_t>(npix));
    for (std::int32_t f = 0; f <= std::min(d->frames(), 6) + 1; ++f) {
        if (const auto a = d->start_angle(f)) sum += *a;
        if (!d->has_frame(f)) continue;
        std::int64_t above = 0;
        if (d->read_frame(f, image, &above) == qem::frames::hdf5::read_status::ok) sum += double(above + image[0]);
    }
    std::printf("%d %g\n", d->frames(), sum);
}

const text_target text_targets[] = {
    {"vivovadod", "VIVOVADOD.HKL", run_correction},
    {"export", "QEM_ASCII.HKL", run_program<qem::exporter::main_qemexport>},
    {"blend", "QEM_ASCII.HKL", run_program<qem::blend::main_qemblend>},
    {"second_lattice", "SECOND_LATTICE.QEM", run_second_lattice},
    {"bitshuffle_chunk", "case.chunk", run_bitshuffle_chunk},
    {"hdf5_master", "case.master", run_hdf5_master},
};

// The control files of the reflection targets.
void write_control_files()
{
    std::ofstream("QEMEXPORT.INP") << "INPUT_FILE=QEM_ASCII.HKL\nOUTPUT_FILE=export.hkl SHELX\n";
    std::ofstream("QEMBLEND.INP") << "OUTPUT_FILE=blend.hkl\n INPUT_FILE=QEM_ASCII.HKL\n";
}

void read_frame(frame_reader read, const std::string& path, std::vector<std::int32_t>& image)
{
    qem::frames::frame_header header;
    // The header alone, then the whole frame when its size is modest.
    if (read(0, path, {}, header) != qem::frames::frame_status::ok) return;
    const std::int64_t npix = std::int64_t{header.nx} * header.ny;
    if (npix <= 0 || npix > (std::int64_t{1} << 22)) return;
    image.assign(static_cast<std::size_t>(npix), 0);
    read(0, path, image, header);
}

void read_input(const std::string& path)
{
    qem::control::keyword_counts counts;
    if (qem::control::count_repeatable_keywords(path, counts) != 0) return;
    for (std::int32_t* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                            &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                            &counts.spot_range, &counts.exclude_data_range})
        *c = std::max(*c, 1);
    qem::control::job_parameter_set set;
    qem::frames::data_plugin plugin;
    try {
        qem::control::parser(path, counts, set, plugin);
    } catch (const qem::fatal_error&) {
        // Every input error ends a run this way.
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const frame_target* frame = nullptr;
    const text_target* text = nullptr;
    for (const frame_target& t : frame_targets)
        if (argc > 1 && t.name == argv[1]) frame = &t;
    for (const text_target& t : text_targets)
        if (argc > 1 && t.name == argv[1]) text = &t;
    if (argc < 4 || (!frame && !text && std::string(argv[1]) != "inp")) {
        std::fputs("usage: qem_fuzz cbf|inp|mar345|mar|ccp4|raxis|stoe|harvard|tiff|smv|bruker|vivovadod|export|blend|"
                   "second_lattice|bitshuffle_chunk|hdf5_master <corpus directory> <seconds> [seed]\n",
                   stderr);
        return 2;
    }
    const bool is_frame = frame != nullptr;  // every corpus file is a case
    const fs::path corpus_dir = fs::absolute(argv[2]);
    const double seconds = std::atof(argv[3]);
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20261215;

    std::vector<std::string> corpus;
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(corpus_dir))
        if (e.is_regular_file()) names.push_back(e.path());
    std::sort(names.begin(), names.end());  // the same order, and so the same cases, every time
    // For QEM.INP the frames of the corpus directory are no inputs to mutate but the frames
    // that the inputs name.
    for (const auto& n : names)
        if (is_frame || n.extension() != ".cbf") corpus.push_back(read_all(n));
    if (corpus.empty()) {
        std::fprintf(stderr, "qem_fuzz: no corpus files in %s\n", corpus_dir.c_str());
        return 2;
    }

    // The cases are read in a scratch directory of their own; the QEM.INP cases find the
    // frames of the corpus there (copied as they are), so that their completion reads frames.
    std::string work = (fs::temp_directory_path() / "qem-fuzz-XXXXXX").string();
    if (!mkdtemp(work.data())) return 2;
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    for (const auto& n : names)
        if (n.extension() == ".cbf") fs::copy_file(n, n.filename());
    if (text) {
        write_control_files();
        // The programs' reports would flood the terminal: each case's output replaces the last
        // in "programs.out", where a trap leaves its message. The driver's lines go to stderr.
        std::fprintf(stderr, "qem_fuzz %s: cases in %s\n", argv[1], work.c_str());
        qem::toolkit::set_processing_fp_mode();
    }

    mutator m(seed, corpus, !is_frame);
    std::vector<std::int32_t> image;
    const std::string path = is_frame ? frame->case_file : text ? text->case_file : "QEM.INP";
    const auto start = std::chrono::steady_clock::now();
    long cases = 0;
    int status = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        std::string bytes = m.next();
        if (!is_frame) neutralise(bytes);
        write_all(path, bytes);
        ++cases;
        try {
            if (is_frame)
                read_frame(frame->read, path, image);
            else if (text) {
                if (!std::freopen("programs.out", "w", stdout)) return 2;
                text->run();
            }
            else
                read_input(path);
        } catch (const std::exception& e) {
            const std::string keep = (previous / ("crash-" + std::to_string(cases))).string();
            write_all(keep, bytes);
            std::fprintf(stderr, "qem_fuzz: case %ld raised \"%s\"; kept as %s\n", cases, e.what(), keep.c_str());
            status = 1;
            break;
        }
    }
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(work, ec);
    std::fprintf(stderr, "qem_fuzz %s: %ld cases in %.0f s, seed %llu\n", argv[1], cases, seconds,
                 static_cast<unsigned long long>(seed));
    return status;
}
