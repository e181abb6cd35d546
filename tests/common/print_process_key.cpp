// Prints this process's hash key as two hexadecimal words, for the test that compares two fresh processes.
#include <cinttypes>
#include <cstdio>

#include "common/keyed_hash.h"

int main() {
    const common::SipKey& key = common::process_key();
    std::printf("%016" PRIx64 " %016" PRIx64 "\n", key.k0, key.k1);
    return 0;
}
