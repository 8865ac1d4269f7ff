// The bundled example data set converted into SMV frames runs through the calibration, spot
// finding and indexing steps of qem_par and indexes as its CBF original does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "frames/cbf_reader.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/tests/reader_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::frames {
namespace {

// A big-endian SMV frame of 32-bit pixels, as detector software writes them.
void write_smv(const std::string& path, const std::vector<std::int32_t>& pixels, std::int32_t nx, std::int32_t ny)
{
    std::string h = "{\nHEADER_BYTES=  512;\nDIM=2;\nBYTE_ORDER=big_endian;\nData_type=long int;\nSIZE1=" +
                    std::to_string(nx) + ";\nSIZE2=" + std::to_string(ny) + ";\nPIXEL_SIZE=0.172;\n}\f\n";
    // The blanks bring the header to the 512 bytes that HEADER_BYTES states, so that the pixels
    // start where the reader looks for them. The text is far shorter than 512, so the resize cuts
    // nothing.
    h.resize(512, ' ');
    std::string data(4 * pixels.size(), '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) testing::put_u32(data, 4 * i, static_cast<std::uint32_t>(pixels[i]), true);
    testing::write_file(path, h + data);
}

std::string with_jobs(std::string inp, const std::string& from, const std::string& to)
{
    // `from` must occur in the input: a failed find gives npos, and replace then throws
    // std::out_of_range. The first occurrence is the one replaced, and equal `from` and `to` leave
    // the template as it is.
    inp.replace(inp.find(from), from.size(), to);
    return inp + "\nJOB= RIRERA INIT ZUZOVIR VAZADU\nMAXIMUM_NUMBER_OF_JOBS= 1\n";
}

TEST(SmvFrames, ExampleIndexesAsItsCbfOriginal)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "two whole runs of qem_par take minutes under the sanitizers; the reader tests run there";
#endif
    const std::string qem_par = qem::testing::built_program("qem_par");
    if (!std::filesystem::exists(qem_par)) GTEST_SKIP() << "qem_par is not built";
    const std::filesystem::path example = std::filesystem::path(QEM_SOURCE_DIR) / "example";
    const std::string inp = testing::read_file((example / "QEM.INP").string());
    const std::string cbf_template = "frame_?????.cbf CBF";

    const qem::testing::temp_dir cbf_dir, smv_dir;
    data_plugin plugin;
    for (const auto& e : std::filesystem::directory_iterator(example)) {
        const std::string name = e.path().filename().string();
        // Matches ".cbf" anywhere in the name, so a name with a further suffix after it is taken
        // too.
        if (name.find(".cbf") == std::string::npos) continue;
        std::filesystem::copy_file(e.path(), cbf_dir / name);
        std::string found;
        // Further reads go through `found`, the path that the lookup gives back, with frame.tmp as
        // its scratch file.
        ASSERT_EQ(locate_frame_file(plugin, 0, e.path().string(), (smv_dir / "frame.tmp").string(), found), 0) << name;
        frame_header header;
        // The empty span makes this a header-only read, which gives the size for the pixel buffer
        // of the second read.
        ASSERT_EQ(read_cbf_frame(0, found, {}, header), 0) << name;
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(header.nx) * static_cast<std::size_t>(header.ny));
        ASSERT_EQ(read_cbf_frame(0, found, pixels, header), 0) << name;
        write_smv((smv_dir / name.substr(0, name.find(".cbf"))).string() + ".img", pixels, header.nx, header.ny);
    }
    std::filesystem::remove(smv_dir / "frame.tmp");
    cbf_dir.write("QEM.INP", with_jobs(inp, cbf_template, cbf_template));
    // The two inputs differ in the frame template alone, so a difference in the results comes from
    // the frame format.
    smv_dir.write("QEM.INP", with_jobs(inp, cbf_template, "frame_?????.img SMV"));

    // Both runs must succeed and leave an XPARM.QEM before the files are compared.
    for (const qem::testing::temp_dir* dir : {&cbf_dir, &smv_dir}) {
        const qem::testing::run_result run = qem::testing::run_program(dir->path(), qem_par);
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_TRUE(std::filesystem::exists(dir->path() / "XPARM.QEM")) << run.output;
    }
    // The same pixels give the same spots, the same lattice and the same refined geometry.
    EXPECT_EQ(smv_dir.read("SPOT.QEM"), cbf_dir.read("SPOT.QEM"));
    EXPECT_EQ(smv_dir.read("XPARM.QEM"), cbf_dir.read("XPARM.QEM"));
    const std::string report = smv_dir.read("VAZADU.LP");
    const std::size_t cell = report.find("UNIT CELL PARAMETERS");
    ASSERT_NE(cell, std::string::npos);
    // Takes the text from the key to the end of its line; this one line, not the whole report,
    // must occur in the CBF run's report.
    const std::string cell_line = report.substr(cell, report.find('\n', cell) - cell);
    EXPECT_NE(cbf_dir.read("VAZADU.LP").find(cell_line), std::string::npos) << cell_line;
    std::printf(" SMV frames: %s\n", cell_line.c_str());
}

}  // namespace
}  // namespace qem::frames
