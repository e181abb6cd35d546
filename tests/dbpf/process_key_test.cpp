// The keyed hash's key differs between processes (a child made by fork draws its own).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbpf/keyed_hash.h"

namespace {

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
