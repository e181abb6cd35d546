// In-process tests of the per-file work: a fatal condition comes back in the outcome, with the file untouched.
#include "driver/file_work.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "../cli/fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileWork, corrupt_package_is_fatal_and_leaves_the_file_untouched) {
    const fs::path dir = fs::temp_directory_path() / ("compressify-test-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir));
    const fs::path file = dir / "bad.package";
    const bytes corrupt = fixtures::corrupt_package();
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(corrupt.data()), static_cast<std::streamsize>(corrupt.size()));
    }
    driver::FileOutcome outcome = driver::prepare_file(file.string().c_str(), driver::Options{}, false);
    EXPECT_EQ(outcome.fatal, "FATAL: Couldn't decompress data at 0x60: Probably corrupt file\n");
    EXPECT_EQ(driver::finish_file(outcome), driver::FinishStatus::nothing_to_do);
    EXPECT_EQ(read_bytes(file), corrupt);
    fs::remove_all(dir);
}

}  // namespace
