// The keyed hash of the loader's tables: SipHash-2-4 as published, and a key that differs between processes.
#include "dbpf/keyed_hash.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// The published test values: key 00 01 .. 0f, messages 00 01 .. of length 0, 1 and 15.
TEST(KeyedHash, siphash_gives_the_published_values) {
    const dbpf::SipKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    EXPECT_EQ(dbpf::siphash24(key, counting(0)), 0x726FDB47DD0E0E31ull);
    EXPECT_EQ(dbpf::siphash24(key, counting(1)), 0x74F839C593DC67FDull);
    EXPECT_EQ(dbpf::siphash24(key, counting(15)), 0xA129CA6149BE45E5ull);
}

// A fixed key would let a file be crafted against it; each process draws its own.
TEST(KeyedHash, each_process_draws_its_own_key) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const dbpf::SipKey key = dbpf::process_key();
        const bool written = ::write(fds[1], &key, sizeof key) == static_cast<ssize_t>(sizeof key);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    dbpf::SipKey theirs{};
    ASSERT_EQ(::read(fds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const dbpf::SipKey& ours = dbpf::process_key();
    EXPECT_FALSE(ours.k0 == theirs.k0 && ours.k1 == theirs.k1);
}

}  // namespace
