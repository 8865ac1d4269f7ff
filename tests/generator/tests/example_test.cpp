// The bundled example data set is what the generator makes from the example's option file.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "tests/generator/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::generator::testing {
namespace {

TEST(GeneratorExample, ExampleDataSetIsReproducedFromItsOptions)
{
    const std::filesystem::path example = std::filesystem::path(QEM_SOURCE_DIR) / "example";
    qem::testing::temp_dir dir;
    const auto run = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"),
                                               "'@" + (example / "simulate.opt").string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(dir.read("QEM.INP"), file_bytes((example / "QEM.INP").string()));
    EXPECT_EQ(dir.read("TRUTH.TXT"), file_bytes((example / "TRUTH.TXT").string()));
    int frames = 0;
    for (const auto& entry : std::filesystem::directory_iterator(example)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".cbf") == std::string::npos) continue;
        ++frames;
        // Compare the CBF contents: the compressed bytes may depend on the zlib version.
        EXPECT_EQ(file_bytes((dir / name).string()), file_bytes(entry.path().string())) << name;
    }
    EXPECT_EQ(frames, 30);
}

}  // namespace
}  // namespace qem::generator::testing
