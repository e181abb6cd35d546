// In-process tests of the per-file work: a fatal condition comes back in the outcome, with the file untouched.
#include "driver/file_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "../cli/fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

// Reads the raw bytes: binary mode stops newline translation, and stream buffer iterators do not
// skip whitespace as formatted reading would. A file that cannot be opened gives an empty result.
bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileWork, corrupt_package_is_fatal_and_leaves_the_file_untouched) {
    // The random suffix keeps test runs apart. create_directory returns false for a folder that
    // already exists, so the ASSERT also rules out working in somebody else's.
    const fs::path dir = fs::temp_directory_path() / ("compressify-test-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir));
    const fs::path file = dir / "bad.package";
    const bytes corrupt = fixtures::corrupt_package();
    {
        // The inner scope closes the stream, so all bytes are in the file before prepare_file
        // opens it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(corrupt.data()), static_cast<std::streamsize>(corrupt.size()));
    }
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    driver::FileOutcome outcome = driver::prepare_file(file.string().c_str(), driver::Options{}, false, context);
    EXPECT_EQ(outcome.fatal, "FATAL: Couldn't decompress data at 0x60: Probably corrupt file\n");
    // Finishing an outcome that holds a fatal message must write nothing. The bytes are compared
    // after this call, so the check covers both steps.
    EXPECT_EQ(driver::finish_file(outcome), driver::FinishStatus::nothing_to_do);
    EXPECT_EQ(read_bytes(file), corrupt);
    fs::remove_all(dir);
}

// A file whose streams decode to far more than its size on disk asks for that
// memory before its pass decodes them, whether it is a package or a Sims3Pack
// holding one.
TEST(FileWork, file_claims_what_its_streams_decode_to) {
    const fs::path dir = fs::temp_directory_path() / ("compressify-test-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir));
    // 8 << 20 is 8388608 bytes, or 8 MiB.
    constexpr std::size_t decoded = 8 << 20;
    const bytes package = fixtures::package({{.data = fixtures::compressible(decoded, 3), .compressed = true}});
    const struct {
        const char* name;
        bytes contents;
    } rows[] = {
        {"a.package", package},
        {"a.Sims3Pack", fixtures::s3pack({{"inner.package", package}}, true)},
    };
    dbpf::PassWorkers workers(common::WorkerPool::shared());
    dbpf::PassContext context(workers);
    driver::Options options;
    options.mode = driver::Mode::decompress;
    options.dry_run = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The premise of the test: the file is under 1 MiB, so a claim based on its size on disk
        // would fall far short of the 8 MiB expected below.
        ASSERT_LT(row.contents.size(), decoded / 8);
        const fs::path file = dir / row.name;
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(row.contents.data()),
                      static_cast<std::streamsize>(row.contents.size()));
        }
        std::uint64_t claimed = 0;
        // Keeps the largest amount asked for, however many times it is called, and returns true to
        // grant each request. It holds claimed by reference, so that variable has to outlive the
        // prepare_file call.
        const driver::MemoryClaim claim = [&claimed](std::uint64_t bytes) {
            claimed = std::max(claimed, bytes);
            return true;
        };
        const driver::FileOutcome outcome =
            driver::prepare_file(file.string().c_str(), options, false, context, {}, claim);
        // The streamed text is evaluated only when the check fails, which is when fatal holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(outcome.fatal) << *outcome.fatal;
        EXPECT_GE(claimed, decoded);
    }
    fs::remove_all(dir);
}

}  // namespace
