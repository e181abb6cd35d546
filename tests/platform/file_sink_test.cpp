// Tests of the streaming file writer: exact bytes whatever the pieces' sizes, and failures reported.
#include "platform/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

TEST(FileSink, small_and_large_pieces_reach_the_file_in_order) {
    platform::FileHandle fd(::memfd_create("file-sink-test", MFD_CLOEXEC));
    ASSERT_TRUE(fd);
    bytes expected;
    platform::FileSink sink(fd);
    const auto put = [&](const bytes& piece) {
        sink.put(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
    };
    // Around the direct-write threshold, past the gathering buffer, past the
    // stretch after which the disk is asked to start, and many small pieces
    // that fill the buffer several times.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 5u, 3u << 20, 7u, 40u << 20}) put(pattern(size, 1));
    for (int i = 0; i < 3000; ++i) put(pattern(1000 + static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i)));
    sink.put_zeros(10000);
    expected.resize(expected.size() + 10000, 0);
    put(pattern(100, 9));
    ASSERT_TRUE(sink.finish());

    bytes got(expected.size() + 1);
    ASSERT_EQ(::pread(static_cast<int>(fd.get()), got.data(), got.size(), 0), static_cast<ssize_t>(expected.size()));
    got.pop_back();
    EXPECT_EQ(got, expected);
}

TEST(FileSink, failing_writes_are_reported_at_the_end) {
    platform::FileHandle full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) GTEST_SKIP() << "/dev/full is missing";
    for (std::size_t size : {10u, 1u << 20}) {
        platform::FileSink sink(full);
        sink.put(pattern(size, 3));
        sink.put(pattern(100, 4));
        EXPECT_FALSE(sink.finish()) << size;
    }
}

}  // namespace
