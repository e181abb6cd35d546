// The keyed hash's key differs between processes: two fresh processes draw two keys.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// What the key printer writes: its process's key.
std::string key_of_a_fresh_process() {
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("'" PRINT_PROCESS_KEY "'", "r"), ::pclose);
    if (!pipe) return {};
    std::array<char, 64> line{};
    if (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get()) == nullptr) return {};
    return line.data();
}

// A fixed key would let a file be crafted against it. Neither process is this
// one, so what this process has drawn already (or not) plays no part.
TEST(KeyedHash, each_process_draws_its_own_key) {
    const std::string first = key_of_a_fresh_process();
    const std::string second = key_of_a_fresh_process();
    ASSERT_EQ(first.size(), 34u) << first;
    ASSERT_EQ(second.size(), 34u) << second;
    EXPECT_NE(first, second);
}

}  // namespace
